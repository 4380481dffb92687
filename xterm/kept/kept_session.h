#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "xterm/access/session_cap.h"
#include "xterm/base/unique_fd.h"
#include "xterm/events/events.h"
#include "xterm/protocol/session_token.h"
#include "xterm/pty/shell_process.h"
#include "xterm/record/recording.h"
#include "xterm/protocol/utf8_output.h"
#include "xterm/screen/memory_budget.h"
#include "xterm/screen/screen_model.h"

namespace xterm {

/// What outlives a connection when sessions are kept: the shell, the model of
/// its screen, and who may take it back. Exactly one coroutine holds it at a
/// time, on the event loop its master is registered with.
struct KeptSession {
  ShellProcess shell;
  ScreenModel screen;
  /// Keeps an incomplete character across connections.
  Utf8Output output;
  SessionToken token;
  std::string key;   ///< token.Key(), to find it by
  std::string user;  ///< the login that started it; empty without one
  SessionCap::Place place;
  /// Follows the session across its connections and while it is detached;
  /// null when sessions are not recorded.
  std::unique_ptr<Recording> recording;
  /// What its events tell, kept across connections.
  SessionRecord record;
  /// Where they are reported; null: nowhere.
  const Events* events = nullptr;
};

/// Starts `command` (by default a shell) on `executor`'s loop with a fresh
/// token, its screen model drawing on `memory`, for `record.user`, through
/// `launcher` when it is set, with the shell noted in `record`; null, and
/// no shell, when `memory` has no room for one more model.
boost::asio::awaitable<std::unique_ptr<KeptSession>> StartKeptSession(
    const boost::asio::any_io_executor& executor, SessionCap::Place& place, SessionRecord record,
    const Events* events, MemoryBudget& memory, const Command& command = {}, const ShellLauncher& launcher = {});

/// A kept session on its way to the loop of a connection that claimed it, or
/// the news that there is none. Made on the claimant's loop; delivered
/// exactly once, from any loop.
class Handover : public std::enable_shared_from_this<Handover> {
 public:
  /// What becomes of a session that arrives after the claimant stopped
  /// waiting; called on the claimant's loop.
  using Unclaimed = std::function<void(std::unique_ptr<KeptSession>)>;
  Handover(const boost::asio::any_io_executor& claimant, Unclaimed unclaimed);

  /// On the claimant's loop: the session, registered there, or null; nullopt
  /// when nothing came within `limit`, and then the session goes to
  /// `unclaimed` when it comes.
  boost::asio::awaitable<std::optional<std::unique_ptr<KeptSession>>> Received(
      std::chrono::steady_clock::duration limit);

 private:
  friend void Deliver(std::shared_ptr<Handover> claimant, std::unique_ptr<KeptSession> session);

  boost::asio::any_io_executor claimant_;
  Unclaimed unclaimed_;
  /// Expires at the claimant's limit; a delivery cancels it.
  boost::asio::steady_timer arrived_;
  std::unique_ptr<KeptSession> session_;
  bool done_ = false;
  bool waiting_ = true;  ///< false once the claimant has given up
};

/// Takes the session's master off the current loop (call on the loop that
/// holds it) and sends the session to the claimant's loop; a null session
/// says there is none to give. The claimant's own loop drops the last
/// reference, as its timer wants.
void Deliver(std::shared_ptr<Handover> claimant, std::unique_ptr<KeptSession> session);

}  // namespace xterm
