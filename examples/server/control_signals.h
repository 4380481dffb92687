#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace xterm {

/// The signals an operator controls the server with (SIGTERM and SIGINT
/// stop it, SIGHUP reloads it), read by a loop from a signalfd instead of
/// caught by a handler. They are blocked from construction on, for the
/// whole process when no other thread runs yet (threads inherit the mask),
/// so one sent at any moment waits, in order, for the loop to read it.
class ControlSignals {
 public:
  /// Blocks the signals on this thread and opens the descriptor; `ok()`
  /// says whether that worked.
  explicit ControlSignals(boost::asio::io_context& loop);

  bool ok() const { return descriptor_.is_open(); }

  /// The next signal's number, or 0 once the descriptor fails.
  boost::asio::awaitable<int> Next();

 private:
  boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace xterm
