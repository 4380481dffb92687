#include "xterm/websocket/frame_writer.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <chrono>
#include <span>

namespace xterm {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kControlLimit = std::chrono::seconds(1);
// A TLS write of at least this much says output is flooding.
constexpr std::size_t kKeptBuffer = 16 * 1024;
// A final ping frame with no payload.
constexpr std::array<std::uint8_t, 2> kPingFrame{0x80 | static_cast<std::uint8_t>(Opcode::kPing), 0};

// The next frame's payload: text is cut between characters, bytes anywhere.
std::size_t NextFrameSize(Opcode opcode, std::string_view data, std::size_t limit) {
  return opcode == Opcode::kText ? FirstFrameSize(data, limit) : std::min(data.size(), limit);
}

}  // namespace

FrameWriter::FrameWriter(Connection& connection, std::size_t messageLimit)
    : connection_(connection),
      messageLimit_(messageLimit),
      dataWake_(connection.Socket().get_executor()),
      controlWake_(connection.Socket().get_executor()),
      controlDeadline_(connection.Socket().get_executor()) {
  // Data frames are first tried as plain non-blocking writes.
  boost::system::error_code ignored;
  connection_.Socket().non_blocking(true, ignored);
}

void FrameWriter::Release() {
  busy_ = false;
  if (pingWanted_ && !stopped_) StartPing();
  dataWake_.Wake();
  controlWake_.cancel();
}

void FrameWriter::SendPing() {
  pingWanted_ = true;
  if (!busy_ && !stopped_) StartPing();
}

// The ping takes the turn as a data write does, so it never lands inside
// another frame; its own completion hands the turn on.
void FrameWriter::StartPing() {
  pingWanted_ = false;
  busy_ = true;
  connection_.Visit([this](auto& s) {
    net::async_write(s, net::buffer(kPingFrame), [this](boost::system::error_code ec, std::size_t) {
      if (ec) stopped_ = true;
      Release();
    });
  });
}

void FrameWriter::Shutdown() {
  stopped_ = true;
  dataWake_.Wake();
  controlWake_.cancel();
}

net::awaitable<bool> FrameWriter::WaitForTurn() {
  while ((busy_ || controlWaiting_) && !stopped_) co_await dataWake_.Sleep();
  co_return !stopped_;
}

net::awaitable<void> FrameWriter::Drain() {
  while (busy_) co_await dataWake_.Sleep();
}

// OpenSSL cannot take back part of a record, so there is no first try
// without waiting; instead the write goes on while the caller reads more.
net::awaitable<std::size_t> FrameWriter::SendEncrypted(Opcode opcode, std::string_view text) {
  if (text.empty() || !co_await WaitForTurn()) co_return 0;
  encrypted_.clear();
  std::size_t frames = 0;
  for (; !text.empty(); ++frames) {
    const std::size_t size = NextFrameSize(opcode, text, messageLimit_);
    std::array<std::uint8_t, kMaxFrameHeader> header;
    const std::size_t headerSize = EncodeFrameHeader(opcode, size, header.data());
    encrypted_.insert(encrypted_.end(), header.begin(), header.begin() + headerSize);
    encrypted_.insert(encrypted_.end(), text.begin(), text.begin() + size);
    text.remove_prefix(size);
  }
  busy_ = true;
  connection_.Visit([this](auto& s) {
    net::async_write(s, net::buffer(encrypted_), [this](boost::system::error_code ec, std::size_t) {
      if (ec) stopped_ = true;
      // A flood's batches reuse the buffer; after anything else it goes.
      if (encrypted_.size() < kKeptBuffer || encrypted_.capacity() > 4 * kKeptBuffer) {
        std::vector<std::uint8_t>().swap(encrypted_);
      }
      Release();
    });
  });
  co_return frames;
}

net::awaitable<std::size_t> FrameWriter::Send(Opcode opcode, std::string_view text) {
  if (connection_.Encrypted()) co_return co_await SendEncrypted(opcode, text);
  std::size_t frames = 0;
  while (!text.empty()) {
    // Each batch lets a waiting control reply go first.
    if (!co_await WaitForTurn()) co_return frames;
    std::array<std::array<std::uint8_t, kMaxFrameHeader>, kBatchFrames> headers;
    std::array<net::const_buffer, 2 * kBatchFrames> pieces;
    std::size_t count = 0;
    for (; count < kBatchFrames && !text.empty(); ++count) {
      const std::size_t size = NextFrameSize(opcode, text, messageLimit_);
      const std::size_t headerSize = EncodeFrameHeader(opcode, size, headers[count].data());
      pieces[2 * count] = net::buffer(headers[count].data(), headerSize);
      pieces[2 * count + 1] = net::buffer(text.data(), size);
      text.remove_prefix(size);
    }
    frames += count;
    beast::buffers_suffix<std::span<const net::const_buffer>> batch(std::span(pieces.data(), 2 * count));

    // Most batches fit the socket's send buffer at once: one sendmsg, and no
    // trip through the event loop.
    boost::system::error_code ec;
    const std::size_t sent = connection_.TryWrite(std::span(pieces.data(), 2 * count), ec);
    if (ec && ec != net::error::would_block) {
      stopped_ = true;
      co_return frames;
    }
    batch.consume(sent);
    if (net::buffer_size(batch) == 0) continue;

    busy_ = true;
    auto [writeEc, n] = co_await connection_.Visit([&](auto& s) { return net::async_write(s, batch, kTuple); });
    (void)n;
    if (writeEc) stopped_ = true;
    Release();
  }
  co_return frames;
}

net::awaitable<void> FrameWriter::SendControl(Opcode opcode, std::string_view payload) {
  const auto deadline = std::chrono::steady_clock::now() + kControlLimit;
  controlWaiting_ = true;
  while (busy_ && !stopped_ && std::chrono::steady_clock::now() < deadline) {
    controlWake_.expires_at(deadline);
    auto [ec] = co_await controlWake_.async_wait(kTuple);
    (void)ec;
  }
  controlWaiting_ = false;
  if (busy_ || stopped_) {
    dataWake_.Wake();
    co_return;
  }
  busy_ = true;
  // Only this write is pending on the socket now (the reader is the caller
  // and data waits), so cancelling the socket at the deadline stops just it.
  const std::uint64_t id = ++controlWrite_;
  controlDeadline_.expires_at(deadline);
  controlDeadline_.async_wait([this, id](boost::system::error_code ec) {
    if (!ec && controlWrite_ == id) connection_.Socket().cancel();
  });
  std::array<std::uint8_t, kMaxFrameHeader> header;
  const std::size_t headerSize = EncodeFrameHeader(opcode, payload.size(), header.data());
  const std::array<net::const_buffer, 2> frame{net::buffer(header.data(), headerSize), net::buffer(payload)};
  auto [ec, n] = co_await connection_.Visit([&](auto& s) { return net::async_write(s, frame, kTuple); });
  (void)n;
  ++controlWrite_;
  controlDeadline_.cancel();
  // A cut-off frame leaves the stream unusable; a close ends it on purpose.
  if (ec || opcode == Opcode::kClose) stopped_ = true;
  Release();
}

}  // namespace xterm
