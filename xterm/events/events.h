#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "xterm/events/session_id.h"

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

/// A request or connection turned away before it was served: its status
/// (403, 429, 503) and why.
struct RefusalEvent {
  unsigned status = 0;
  std::string_view reason;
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

using Event = std::variant<LoginEvent, RefusalEvent, SessionEvent>;

class AuditLog;

/// Where the server's events go: the audit log, when there is one. Made
/// once at start and only read afterwards, by every loop at once.
class Events {
 public:
  explicit Events(const AuditLog* audit) : audit_(audit) {}

  /// Writes the event's line to the audit log.
  void Note(const Event& event) const;

 private:
  const AuditLog* audit_;
};

/// The one call through which session and access code report: nothing
/// happens without `events`, which is null unless an option asked for them.
inline void Report(const Events* events, const Event& event) {
  if (events) events->Note(event);
}

}  // namespace xterm
