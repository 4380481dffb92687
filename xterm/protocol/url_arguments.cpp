/*
 * Decides which query values may become program arguments, and whether a request was opened
 * directly. UrlArguments refuses the whole query on one bad value instead of dropping that value,
 * so the caller gets all of them or nullopt.
 */
#include "xterm/protocol/url_arguments.h"

#include <algorithm>

#include "xterm/http/url.h"

namespace xterm {
namespace {

bool HoldsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The whole value matches; a match the library gives up on refuses it.
bool Allowed(const std::string& value, const std::regex* allowed) {
  if (!allowed) return true;
  try {
    return std::regex_match(value, *allowed);
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

std::optional<std::vector<std::string>> UrlArguments(std::string_view query, const std::regex* allowed) {
  std::vector<std::string> arguments;
  bool refused = false;
  ForEachParameter(query, [&](std::string_view parameter) {
    if (refused) return;
    if (parameter != "arg" && !parameter.starts_with("arg=")) return;
    // A bare "arg" has 3 characters, and substr(4) would throw; the minimum makes it an empty
    // value.
    std::optional<std::string> value = DecodePercent(parameter.substr(std::min<std::size_t>(parameter.size(), 4)));
    // The order matters: the null test guards each use of *value, and the expression runs last, on
    // at most 256 bytes. The count is tested before the push, so a 17th value refuses.
    refused = !value || value->size() > kLongestUrlArgument || HoldsControlCharacter(*value) ||
              arguments.size() == kMostUrlArguments || !Allowed(*value, allowed);
    if (!refused) arguments.push_back(std::move(*value));
  });
  if (refused) return std::nullopt;
  return arguments;
}

bool OpenedDirectly(const Request& request) {
  const auto site = request.find("Sec-Fetch-Site");
  const auto destination = request.find("Sec-Fetch-Dest");
  // Both headers must be there; either one missing counts as not direct.
  if (site == request.end() || destination == request.end()) return false;
  const std::string_view from(site->value().data(), site->value().size());
  const std::string_view as(destination->value().data(), destination->value().size());
  return (from == "none" || from == "same-origin") && as == "document";
}

}  // namespace xterm
