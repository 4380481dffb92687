#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xterm/http/http_types.h"

namespace xterm {

/// The secret that lets a client take back a kept session: 128 random bits,
/// shown to the client as 32 lowercase hex digits.
struct SessionToken {
  std::array<std::uint8_t, 16> bytes{};

  std::string Hex() const;
  /// A digest to find the session by, so that a lookup's timing tells
  /// nothing about the token itself.
  std::string Key() const;
};

/// A fresh token from the kernel's random source.
SessionToken NewSessionToken();

/// Compares in constant time.
bool SameToken(const SessionToken& a, const SessionToken& b);

/// Whether `name` may name a server among several (--instance): 1 to 16
/// lowercase letters and digits, so that it stays a valid subprotocol token
/// and a proxy matches it with a plain pattern.
bool IsInstanceName(std::string_view name);

/// The text a client is given and offers back: the token's hex digits,
/// after "NAME-" when the server has an instance name, so that a proxy in
/// front of several servers can tell which one issued it.
std::string TokenText(const SessionToken& token, std::string_view instance);

/// The subprotocol a client offers to ask for a kept session, which the 101
/// then names; a token rides in a second one, "xterm-session.TOKEN".
inline constexpr std::string_view kSessionProtocol = "xterm-session";

/// What a /ws request asks about kept sessions: nothing (the client does not
/// know the extension), a new session ("session=" with any value in the
/// query, or kSessionProtocol offered without a token), or the session of a
/// token offered as "xterm-session.TOKEN". A token is never read from the
/// query, so that none rides in a URL, which proxies and browsers log. With
/// an `instance`, only a TokenText of that instance is a token; any other,
/// like a malformed one, asks for a new session.
struct SessionRequest {
  bool asked = false;
  std::optional<SessionToken> token;
};
SessionRequest AskedSession(const Request& req, std::string_view instance = {});

}  // namespace xterm
