#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace xterm {

/// Names one session in what the server reports about it, from its start
/// to its end, across detaching and taking back: 64 random bits, shown as
/// 16 lowercase hex digits. Not a secret, and nothing like the token that
/// takes a kept session back, which is never reported.
struct SessionId {
  std::array<std::uint8_t, 8> bytes{};

  std::string Hex() const;
};

/// A fresh id from the kernel's random source: made once, where a session
/// starts.
SessionId NewSessionId();

}  // namespace xterm
