#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "xterm/http/connection.h"
#include "xterm/server/connection_limits.h"
#include "xterm/server/waiting_heads.h"

namespace xterm {

/// One connection's deadlines until it is served (see ConnectionLimits),
/// and its place among those waiting for a head. A deadline that passes
/// closes the socket, so that whatever waits on it ends at once with an
/// error and the descriptor is free whatever the connection was doing.
/// With no limits it makes no timer. Lives on the connection's loop.
class ConnectionDeadlines {
 public:
  /// The first head's deadline starts: the TLS handshake is part of it.
  ConnectionDeadlines(StreamSocket& socket, const ConnectionLimits& limits, WaitingPlace place);
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;
  ~ConnectionDeadlines();

  /// The head is complete: the gate takes the server's own time.
  void HeadRead();
  /// The gate let a request with a body through: it gets a head's time.
  void BodyFollows();
  /// An answer is being written: it must be taken within the idle time.
  void Answering();
  /// The answer is taken: the connection waits for a head again, idle.
  void Answered();
  /// The next request has begun: its head's deadline starts.
  void NextRequest();
  /// Whether an idle connection has a deadline of its own, so the wait for
  /// the next request's first byte must be told from the wait for its head.
  bool IdleHasDeadline() const { return limits_.idle.count() > 0; }
  /// The connection leaves HTTP (an upgrade): no deadline from now on.
  void Served();

 private:
  /// The timer and the socket it closes, shared with the pending wait,
  /// which may complete after the connection is gone.
  struct Watch {
    boost::asio::steady_timer timer;
    StreamSocket* socket;
  };
  /// Closes the socket `limit` from now; no deadline for zero.
  void Arm(std::chrono::milliseconds limit);

  StreamSocket& socket_;
  ConnectionLimits limits_;
  WaitingPlace place_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace xterm
