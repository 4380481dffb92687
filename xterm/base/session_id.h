#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace xterm {

/// A short name for one session, made once where it starts and kept across
/// detaching and taking back, for file names and records an operator reads.
/// It is not secret and grants nothing: it is drawn apart from a kept
/// session's token, which never leaves the server's memory and the
/// client's tab, and is never reported.
struct SessionId {
  std::array<std::uint8_t, 8> bytes{};

  /// Sixteen lowercase hex digits.
  std::string Text() const;
};

/// A fresh random id.
SessionId NewSessionId();

}  // namespace xterm
