/*
 * Turns a Basic Authorization value into a user and password in one pass, giving up at the first
 * rule that is broken.
 */
#include "xterm/access/basic_auth.h"

#include <algorithm>

#include "xterm/base/ascii.h"
#include "xterm/base/base64.h"

namespace xterm {

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value) {
  constexpr std::string_view scheme = "basic";
  // The size check comes first so that the character after the scheme exists when it is read.
  if (value.size() <= scheme.size() || !EqualsIgnoringCase(value.substr(0, scheme.size()), scheme) ||
      value[scheme.size()] != ' ') {
    return std::nullopt;
  }
  // With nothing but spaces left, find gives npos; min caps it at the length.
  value.remove_prefix(std::min(value.find_first_not_of(' ', scheme.size()), value.size()));
  std::optional<std::string> decoded = DecodeBase64(value);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == 0 || colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace xterm
