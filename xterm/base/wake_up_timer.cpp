/*
 * Both sleeps suspend a coroutine on one shared timer whose expiry is the clock's maximum, so in
 * practice a cancel is what ends the wait. SleepFor races that wait against a second, local timer.
 */
#include "xterm/base/wake_up_timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace xterm {

namespace net = boost::asio;

WakeUpTimer::WakeUpTimer(const net::any_io_executor& executor)
    : timer_(executor, net::steady_timer::time_point::max()) {}

net::awaitable<void> WakeUpTimer::Sleep() {
  auto [ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
  (void)ec;  // a cancel is the wake-up
}

net::awaitable<void> WakeUpTimer::SleepFor(std::chrono::steady_clock::duration limit) {
  net::steady_timer late(timer_.get_executor(), limit);
  // The first wait to finish cancels the other, and the group completes only after both have.
  auto [order, wakeEc, lateEc] =
      co_await net::experimental::make_parallel_group(timer_.async_wait(net::deferred), late.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)order;
  (void)wakeEc;
  (void)lateEc;
}

}  // namespace xterm
