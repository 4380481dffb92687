/*
 * Bounds the frames sent but not yet acknowledged: Sent raises the count, Acknowledged lowers it,
 * and WaitForRoom suspends on a timer that is cancelled when room appears or the window closes.
 */
#include "xterm/session/flow_control.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

namespace xterm {

namespace net = boost::asio;

bool AsksForFlowControl(std::string_view query) {
  while (true) {
    const std::size_t end = query.find('&');
    // The whole parameter must match: "a=2&flow=1" does, "flow=10" does not.
    if (query.substr(0, end) == "flow=1") return true;
    if (end == std::string_view::npos) return false;
    query.remove_prefix(end + 1);
  }
}

OutputWindow::OutputWindow(const net::any_io_executor& executor, bool limited)
    : wake_(executor, net::steady_timer::time_point::max()), limited_(limited) {}

std::size_t OutputWindow::Room() const {
  if (closed_) return 0;
  if (!limited_) return std::numeric_limits<std::size_t>::max();
  // The min stops the unsigned subtraction wrapping when more than kFrames are outstanding.
  return kFrames - std::min(outstanding_, kFrames);
}

void OutputWindow::Sent(std::size_t frames) { outstanding_ += frames; }

void OutputWindow::Acknowledged(std::int64_t frames) {
  if (frames < 1) return;
  // Acknowledging 5 with 3 outstanding leaves 0.
  outstanding_ -= std::min(outstanding_, static_cast<std::size_t>(frames));
  if (Room() > 0) wake_.cancel();
}

net::awaitable<bool> OutputWindow::WaitForRoom() {
  // A wake-up proves nothing by itself, so the state is checked again.
  while (Room() == 0 && !closed_) {
    wake_.expires_at(net::steady_timer::time_point::max());
    auto [ec] = co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
    (void)ec;
  }
  co_return !closed_;
}

void OutputWindow::Close() {
  closed_ = true;
  wake_.cancel();
}

}  // namespace xterm
