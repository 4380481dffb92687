#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "xterm/events/events.h"

namespace xterm {

/// The server's counters (--metrics), moved by the events of every loop at
/// once: each one atomic, with no order between them.
struct Metrics {
  std::atomic<std::int64_t> sessionsOpen{0};
  std::atomic<std::int64_t> sessionsDetached{0};
  std::atomic<std::uint64_t> sessionsStarted{0};
  std::atomic<std::uint64_t> loginsSucceeded{0};
  std::atomic<std::uint64_t> loginsFailed{0};
  /// Of the sessions that have ended.
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint64_t> bytesOut{0};
  std::atomic<std::uint64_t> tlsHandshakeFailures{0};
  /// By Refusal, in its order.
  std::array<std::atomic<std::uint64_t>, 7> refusals{};
};

/// Moves the counters that `event` moves.
void Count(Metrics& metrics, const Event& event);

/// The metrics in Prometheus's text format (version 0.0.4), with
/// `pendingChecks`, the logins waiting for the hashing thread.
std::string MetricsText(const Metrics& metrics, std::size_t pendingChecks);

}  // namespace xterm
