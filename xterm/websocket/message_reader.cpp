#include "xterm/websocket/message_reader.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace xterm {
namespace {

namespace net = boost::asio;
// Errors come back as values, so a lost connection ends the reading without an exception.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Small: keystrokes and control messages fit; large payloads bypass it.
constexpr std::size_t kBufferSize = 512;
// The most a large payload is read at a time.
constexpr std::size_t kPayloadChunk = 64 * 1024;
// A message buffer that grew this large is given back once the message is
// done; a long message's pieces reuse it.
constexpr std::size_t kKeptCapacity = 64 * 1024;

}  // namespace

MessageReader::MessageReader(Connection& connection, FrameWriter& writer, std::size_t assembled)
    : connection_(connection), writer_(writer), assembled_(assembled), buffer_(kBufferSize) {}

// `need` must not exceed the 512 bytes of the buffer. With begin_ 500, end_ 510 and a need of 14,
// the 10 unread bytes move to the front and up to 502 more are read behind them.
net::awaitable<bool> MessageReader::Fill(std::size_t need) {
  if (end_ - begin_ >= need) co_return true;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < need) {
    auto [ec, n] = co_await connection_.AsyncReadSome(net::buffer(buffer_.data() + end_, buffer_.size() - end_), kTuple);
    if (ec) co_return false;
    end_ += n;
    ++heard_;
  }
  co_return true;
}

net::awaitable<void> MessageReader::Fail(const char* reason) {
  std::array<char, 125> storage;
  co_await writer_.SendControl(Opcode::kClose, ClosePayload(1002, reason, storage));
}

net::awaitable<bool> MessageReader::ReadPayload() {
  const std::size_t start = message_.size();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPayloadChunk, left_));
  const std::size_t buffered = end_ - begin_;
  if (buffered > 0) {
    const std::size_t n = std::min(buffered, want);
    message_.append(reinterpret_cast<const char*>(buffer_.data() + begin_), n);
    begin_ += n;
  } else {
    // The message grows by what arrives, not by what the header claims.
    message_.resize(start + want);
    auto [ec, read] = co_await connection_.AsyncReadSome(net::buffer(message_.data() + start, want), kTuple);
    message_.resize(start + read);
    if (ec) co_return false;
    ++heard_;
  }
  const std::size_t n = message_.size() - start;
  Unmask({reinterpret_cast<std::uint8_t*>(message_.data() + start), n}, mask_, offset_);
  offset_ += n;
  left_ -= n;
  co_return true;
}

net::awaitable<std::optional<MessagePart>> MessageReader::Read() {
  if (ended_) co_return std::nullopt;
  reading_ = true;
  const std::optional<MessagePart> part = co_await ReadPart();
  reading_ = false;
  ended_ = !part;
  co_return part;
}

net::awaitable<std::optional<MessagePart>> MessageReader::ReadPart() {
  // What the last call gave is done with: a whole message, or a piece.
  if (!streaming_ && message_.capacity() > kKeptCapacity) std::string().swap(message_);
  message_.clear();
  while (true) {
    // A piece goes on before the reader would wait for more of it, or once
    // it is large: what has arrived is written before more is read.
    const bool holding = streaming_ && !message_.empty();
    if (inFrame_ && left_ > 0) {
      if (holding && (end_ == begin_ || message_.size() >= kPayloadChunk)) {
        co_return MessagePart{.bytes = message_, .whole = false, .last = false, .binary = binary_};
      }
      const bool read = co_await ReadPayload();
      if (!read) co_return std::nullopt;
      // Past what a whole message may be, the rest streams.
      streaming_ = streaming_ || message_.size() > assembled_;
      continue;
    }
    if (inFrame_) {
      inFrame_ = false;
      if (final_) {
        const bool whole = !streaming_;
        streaming_ = false;
        co_return MessagePart{.bytes = message_, .whole = whole, .last = true, .binary = binary_};
      }
    }

    FrameHeader header;
    std::size_t headerSize = 0;
    while (true) {
      headerSize = ParseFrameHeader({buffer_.data() + begin_, end_ - begin_}, header);
      if (headerSize > 0) break;
      if (holding) co_return MessagePart{.bytes = message_, .whole = false, .last = false, .binary = binary_};
      const bool more = co_await Fill(end_ - begin_ + 1);
      if (!more) co_return std::nullopt;
    }
    begin_ += headerSize;
    if (const char* violation = FrameViolation(header, open_)) {
      co_await Fail(violation);
      co_return std::nullopt;
    }

    const auto opcode = static_cast<Opcode>(header.opcode);
    if (opcode == Opcode::kContinuation || opcode == Opcode::kText || opcode == Opcode::kBinary) {
      inFrame_ = true;
      // A message's kind is its first frame's; continuations carry none.
      if (opcode != Opcode::kContinuation) binary_ = opcode == Opcode::kBinary;
      final_ = header.fin;
      left_ = header.length;
      offset_ = 0;
      mask_ = header.mask;
      open_ = !header.fin;
      continue;
    }

    // Control frames are at most 125 bytes, so they fit the buffer.
    const std::size_t length = static_cast<std::size_t>(header.length);
    const bool filled = co_await Fill(length);
    if (!filled) co_return std::nullopt;
    std::uint8_t* payload = buffer_.data() + begin_;
    begin_ += length;
    Unmask({payload, length}, header.mask, 0);
    const std::string_view text(reinterpret_cast<const char*>(payload), length);
    if (opcode == Opcode::kPing) {
      co_await writer_.SendControl(Opcode::kPong, text);
    } else if (opcode == Opcode::kClose) {
      if (const char* violation = CloseViolation({payload, length})) {
        co_await Fail(violation);
      } else {
        co_await writer_.SendControl(Opcode::kClose, text.substr(0, std::min<std::size_t>(length, 2)));
      }
      co_return std::nullopt;
    }
  }
}

}  // namespace xterm
