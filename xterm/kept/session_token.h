#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// What the query of a /ws request asks about kept sessions: nothing (the
/// client does not know the extension), a new session ("session=new", or a
/// value that is not a token), or the session of a token.
struct SessionRequest {
  bool asked = false;
  std::optional<SessionToken> token;
};
SessionRequest AskedSession(std::string_view query);

}  // namespace xterm
