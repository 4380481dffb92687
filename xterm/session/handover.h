#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "xterm/session/session.h"

namespace xterm {

/// A kept session on its way to the loop of a connection that claimed it, or
/// the news that there is none. Made on the claimant's loop; delivered
/// exactly once, from any loop.
class Handover : public std::enable_shared_from_this<Handover> {
 public:
  /// What becomes of a session that arrives after the claimant stopped
  /// waiting; called on the claimant's loop.
  using Unclaimed = std::function<void(std::unique_ptr<Session>)>;
  Handover(const boost::asio::any_io_executor& claimant, Unclaimed unclaimed);

  /// On the claimant's loop: the session, registered there, or null; nullopt
  /// when nothing came within `limit`, and then the session goes to
  /// `unclaimed` when it comes.
  boost::asio::awaitable<std::optional<std::unique_ptr<Session>>> Received(
      std::chrono::steady_clock::duration limit);

 private:
  friend void Deliver(std::shared_ptr<Handover> claimant, std::unique_ptr<Session> session);

  boost::asio::any_io_executor claimant_;
  Unclaimed unclaimed_;
  /// Expires at the claimant's limit; a delivery cancels it.
  boost::asio::steady_timer arrived_;
  std::unique_ptr<Session> session_;
  bool done_ = false;
  bool waiting_ = true;  ///< false once the claimant has given up
};

/// Takes a paused session's master off the current loop (call on the loop
/// that holds it) and sends the session to the claimant's loop; a null
/// session says there is none to give. The claimant's own loop drops the
/// last reference, as its timer wants.
void Deliver(std::shared_ptr<Handover> claimant, std::unique_ptr<Session> session);

}  // namespace xterm
