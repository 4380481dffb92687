#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/websocket/frame_writer.h"

namespace xterm {

/// Reads whole client messages from a WebSocket connection. Text and binary
/// messages are alike, fragments are joined, nothing is checked for UTF-8,
/// and there is no size limit. Pings are answered with pongs on the way; a
/// close frame is echoed and a framing violation answered with 1002, and
/// either ends the reading.
class MessageReader {
 public:
  MessageReader(Connection& connection, FrameWriter& writer);

  /// The next data message, valid until the next call; nullopt when the
  /// connection closed, failed or broke the framing rules, and from then on
  /// without reading again.
  boost::asio::awaitable<std::optional<std::string_view>> Read();

  /// Counts the reads that brought bytes from the client, of any frame or
  /// part of one: what a keep-alive takes as a sign of life.
  std::uint64_t Heard() const { return heard_; }
  /// Read is waiting for the client; false while its caller holds the
  /// reading back, so that what the client sends waits unread.
  bool Reading() const { return reading_; }

 private:
  /// Read() until the reading has ended.
  boost::asio::awaitable<std::optional<std::string_view>> ReadMessage();
  /// Reads until at least `need` bytes are buffered; false when the
  /// connection ended first.
  boost::asio::awaitable<bool> Fill(std::size_t need);
  /// Moves the payload of the current data frame into message_.
  boost::asio::awaitable<bool> ReadPayload(std::uint64_t length, const std::array<std::uint8_t, 4>& mask);
  boost::asio::awaitable<void> Fail(const char* reason);

  Connection& connection_;
  FrameWriter& writer_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  ///< first unread byte in buffer_
  std::size_t end_ = 0;    ///< end of the bytes read into buffer_
  std::string message_;
  std::uint64_t heard_ = 0;
  bool reading_ = false;
  /// The reading has ended. The socket is not read again: past its end
  /// the reactor would never report the end a second time, and past a close
  /// or a violation the bytes mean nothing.
  bool ended_ = false;
};

}  // namespace xterm
