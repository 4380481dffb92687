#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace xterm {

/// What a client sent in an Authorization header of the Basic scheme.
struct BasicCredentials {
  std::string user;      ///< never empty and without ':'
  std::string password;  ///< may hold ':' and be empty
};

/// The longest user name and password checked: a longer one fails
/// unchecked, as a wrong password would.
inline constexpr std::size_t kMostUserBytes = 256;
inline constexpr std::size_t kMostPasswordBytes = 1024;

/// Whether `credentials` are short enough to be checked.
inline bool WithinBounds(const BasicCredentials& credentials) {
  return credentials.user.size() <= kMostUserBytes && credentials.password.size() <= kMostPasswordBytes;
}

/// Parses an Authorization header value of the Basic scheme: the scheme name
/// in any case, one or more spaces, strict Base64 with its padding, then
/// user:password split at the first colon. nullopt for anything else: another
/// scheme, malformed Base64, no colon, an empty user, NUL bytes.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value);

}  // namespace xterm
