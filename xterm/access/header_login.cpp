#include "xterm/access/header_login.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "xterm/base/utf8.h"

namespace xterm {
namespace {

bool IsTokenCharacter(char c) {
  const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alphanumeric || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A name fit for the shell's environment and for a log line.
bool IsUserName(std::string_view name) {
  const bool controls = std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  return !controls && name.size() <= kMostHeaderUserBytes &&
         IsValidUtf8({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
}

}  // namespace

bool IsFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenCharacter);
}

HeaderLogin LoginByHeader(const Request& request, std::string_view field, bool trusted) {
  if (!trusted) return {http::status::forbidden, {}};
  const auto [first, last] = request.equal_range(field);
  if (first == last) return {http::status::unauthorized, {}};
  // Two fields mean a proxy that adds its own beside the client's instead
  // of overwriting it: which one is the proxy's cannot be told.
  if (std::next(first) != last) return {http::status::forbidden, {}};
  if (first->value().empty()) return {http::status::unauthorized, {}};
  if (!IsUserName(first->value())) return {http::status::forbidden, {}};
  return {std::nullopt, std::string(first->value())};
}

}  // namespace xterm
