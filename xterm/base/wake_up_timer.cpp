#include "xterm/base/wake_up_timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace xterm {

namespace net = boost::asio;

WakeUpTimer::WakeUpTimer(const net::any_io_executor& executor)
    : timer_(executor, net::steady_timer::time_point::max()) {}

net::awaitable<void> WakeUpTimer::Sleep() {
  auto [ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
  (void)ec;  // a cancel is the wake-up
}

}  // namespace xterm
