#include "xterm/session/flow_control.h"

#include <algorithm>
#include <limits>

namespace xterm {

namespace net = boost::asio;

OutputWindow::OutputWindow(const net::any_io_executor& executor, bool limited)
    : wake_(executor), limited_(limited) {}

std::size_t OutputWindow::Room() const {
  if (closed_) return 0;
  if (!limited_) return std::numeric_limits<std::size_t>::max();
  const std::size_t frames = kFrames - std::min(outstanding_, kFrames);
  return std::min(frames, (kBytes - std::min(bytes_, kBytes)) / kMaxFramePayload);
}

void OutputWindow::Sent(std::size_t frames, std::size_t bytes) {
  if (!limited_ || frames == 0) return;
  batches_.push_back({frames, bytes});
  outstanding_ += frames;
  bytes_ += bytes;
}

void OutputWindow::Acknowledged(std::int64_t frames) {
  if (frames < 1) return;
  auto left = static_cast<std::uint64_t>(frames);
  auto done = batches_.begin();
  for (; done != batches_.end() && left >= done->frames; ++done) {
    left -= done->frames;
    outstanding_ -= done->frames;
    bytes_ -= done->bytes;
  }
  batches_.erase(batches_.begin(), done);
  if (batches_.empty()) {
    batches_ = {};  // an idle session keeps no list
  } else if (left > 0) {
    Batch& part = batches_.front();
    const std::size_t bytes = part.bytes * left / part.frames;
    part.frames -= left;
    part.bytes -= bytes;
    outstanding_ -= left;
    bytes_ -= bytes;
  }
  if (Room() > 0) wake_.Wake();
}

net::awaitable<bool> OutputWindow::WaitForRoom() {
  while (Room() == 0 && !closed_) co_await wake_.Sleep();
  co_return !closed_;
}

void OutputWindow::Close() {
  closed_ = true;
  wake_.Wake();
}

}  // namespace xterm
