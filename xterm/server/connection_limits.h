#pragma once

#include <chrono>
#include <cstddef>

namespace xterm {

/// How long, and how many at once, connections may wait before they are
/// served. Only a server that strangers can reach (with a login or TLS)
/// sets them; zero is "no limit", and the default sets none, so that a
/// server without either has no timer at all.
struct ConnectionLimits {
  /// The TLS handshake and a request head must complete within this of the
  /// connection, or of the previous answer (of the next request's first
  /// byte, when idling has its own deadline); a request body that passed
  /// the gate gets as long again.
  std::chrono::milliseconds head{0};
  /// An answer must be taken, and the next request begun, within this.
  std::chrono::milliseconds idle{0};
  /// The most connections from one client address (an IPv6 one by its
  /// /64) that may wait for a request head at once (from their accept or
  /// their previous answer); one more is turned away.
  std::size_t waitingPerAddress = 0;
  /// The most that may wait so from all addresses together.
  std::size_t waitingInAll = 0;
};

/// The bound on connections waiting for a head from one address that a
/// server with a login or TLS keeps.
inline constexpr std::size_t kWaitingPerAddress = 64;

/// The bound on those from all addresses together: well below the usual
/// limit of 1,024 open files, so that sessions (three descriptors each) and
/// the connections being served keep the rest.
inline constexpr std::size_t kWaitingInAll = 512;

}  // namespace xterm
