#include "xterm/relay/flow_control.h"

#include <algorithm>
#include <limits>

#include "xterm/http/url.h"

namespace xterm {

namespace net = boost::asio;

bool AsksForFlowControl(std::string_view query) {
  bool asked = false;
  ForEachParameter(query, [&](std::string_view parameter) { asked = asked || parameter == "flow=1"; });
  return asked;
}

OutputWindow::OutputWindow(const net::any_io_executor& executor, bool limited)
    : wake_(executor), limited_(limited) {}

std::size_t OutputWindow::Room() const {
  if (closed_) return 0;
  if (!limited_) return std::numeric_limits<std::size_t>::max();
  return kFrames - std::min(outstanding_, kFrames);
}

void OutputWindow::Sent(std::size_t frames) { outstanding_ += frames; }

void OutputWindow::Acknowledged(std::int64_t frames) {
  if (frames < 1) return;
  outstanding_ -= std::min(outstanding_, static_cast<std::size_t>(frames));
  if (Room() > 0) wake_.Wake();
}

// Tests closed_ besides Room, because a closed window has no room and would sleep again.
net::awaitable<bool> OutputWindow::WaitForRoom() {
  while (Room() == 0 && !closed_) co_await wake_.Sleep();
  co_return !closed_;
}

void OutputWindow::Close() {
  closed_ = true;
  wake_.Wake();
}

}  // namespace xterm
