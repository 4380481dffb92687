#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace xterm {

/// A wait that ends only when someone wakes it: a timer that never expires,
/// whose cancel is the wake-up. Everything that sleeps and wakes on it runs
/// on one event loop, so a flag that the sleeper checks around Sleep, set
/// before Wake, takes the place of a lock and a condition variable.
class WakeUpTimer {
 public:
  explicit WakeUpTimer(const boost::asio::any_io_executor& executor);

  /// Waits until the next Wake, or until the timer is destroyed.
  boost::asio::awaitable<void> Sleep();
  /// Sleep, but for at most `limit`.
  boost::asio::awaitable<void> SleepFor(std::chrono::steady_clock::duration limit);
  /// Ends every Sleep in progress; a later Sleep waits for the next Wake.
  void Wake() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace xterm
