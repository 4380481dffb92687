#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "xterm/http/http_types.h"

namespace xterm {

/// The longest user name a proxy's header may give, in bytes.
inline constexpr std::size_t kMostHeaderUserBytes = 256;

/// Whether `name` can name an HTTP header field: one or more token
/// characters.
bool IsFieldName(std::string_view name);

/// What a login by a proxy's header came to: the refusal's status, or none
/// and the user.
struct HeaderLogin {
  std::optional<http::status> refusal;
  std::string user;
};

/// The user that the `field` of `request` names, believed only from a
/// trusted peer: 403 from any other, whatever it sends; 401 when the field
/// is missing or empty; 403 for a name that is not one field of well-formed
/// UTF-8 without control characters, of at most kMostHeaderUserBytes.
HeaderLogin LoginByHeader(const Request& request, std::string_view field, bool trusted);

}  // namespace xterm
