#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "xterm/base/session_id.h"

namespace xterm {

/// A login that was checked: with the server's own credentials ("basic")
/// or by a proxy's header ("header"). `user` is the name the client gave,
/// empty when none could be read; `reason` says why a login failed. A
/// password is never part of one.
struct LoginEvent {
  bool succeeded = false;
  std::string_view user;
  boost::asio::ip::address address;
  std::string_view method;
  std::string_view reason;
};

/// Why a request or connection was turned away before it was served.
enum class Refusal {
  kHost,                    ///< 403: a Host that is not allowed
  kFailedLogins,            ///< 429: the login throttle
  kLoginsWaiting,           ///< 503: too many checks wait for the hashing thread
  kConnectionsFromAddress,  ///< 503: the bound on connections waiting for a head from one address
  kConnectionsWaiting,      ///< 503: the bound on connections waiting for a head from all together
  kSessionCap,              ///< 503: --max-sessions
  kSessionBusy,             ///< 503: a kept session's holder did not let it go in time
};

/// The status a refusal answers with.
unsigned RefusalStatus(Refusal refusal);
/// Its name in the audit log and the metrics, as "session_cap".
std::string_view RefusalName(Refusal refusal);

/// A request or connection turned away, and the client's address.
struct RefusalEvent {
  Refusal refusal;
  boost::asio::ip::address address;
};

/// A TLS handshake that failed, from the peer at `address`.
struct TlsFailureEvent {
  boost::asio::ip::address address;
};

/// Bytes relayed for one session: from its clients to its terminal, and
/// from its terminal to its clients. Counted by the one loop that holds the
/// session at a time.
struct ByteCounts {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

/// What the events of one session tell about it; made where the session
/// starts and kept with it across detaching and taking back. `address` is
/// the client that holds it, or held it last.
struct SessionRecord {
  SessionId id = NewSessionId();
  std::string user;
  boost::asio::ip::address address;
  int pid = -1;
  std::string program;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  ByteCounts bytes;
  /// Kept without a connection: set before its kDetached is reported,
  /// cleared after its kReattached.
  bool detached = false;
};

/// A step in a session's life. For kEnded, how its program ended: killed
/// by `signal` when that is not 0, else exited with `status`. For
/// kTakenOver, `session.address` is still the connection that lost it; a
/// kReattached with the claimant's follows.
struct SessionEvent {
  enum class Kind { kStarted, kDetached, kReattached, kTakenOver, kEnded };
  Kind kind;
  const SessionRecord& session;
  int status = 0;
  int signal = 0;
};

using Event = std::variant<LoginEvent, RefusalEvent, SessionEvent, TlsFailureEvent>;

class AuditLog;
struct Metrics;

/// Where the server's events go: the audit log and the metrics, each when
/// there is one. Made once at start; every loop reports at once.
class Events {
 public:
  Events(const AuditLog* audit, Metrics* metrics) : audit_(audit), metrics_(metrics) {}

  /// Writes the event's line to the audit log and counts it.
  void Note(const Event& event) const;

 private:
  const AuditLog* audit_;
  Metrics* metrics_;
};

/// The one call through which session and access code report: nothing
/// happens without `events`, which is null unless an option asked for them.
inline void Report(const Events* events, const Event& event) {
  if (events) events->Note(event);
}

}  // namespace xterm
