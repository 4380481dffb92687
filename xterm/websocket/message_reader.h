#pragma once

#include <boost/asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/websocket/frame_writer.h"

namespace xterm {

/// What one read of a client's data messages gives: a whole message, or a
/// piece of one longer than the reader assembles, whose pieces come in
/// order as they arrive.
struct MessagePart {
  std::string_view bytes;
  /// The message entire; false for a piece of a longer one.
  bool whole = true;
  /// The message ends with these bytes; a last piece alone may be empty.
  bool last = true;
  /// A binary message; false for a text one.
  bool binary = false;
};

/// Reads client messages from a WebSocket connection. Text and binary
/// messages are alike but for their `binary` flag, fragments are joined,
/// and nothing is checked for UTF-8. A message is assembled only up to
/// `assembled` bytes: past that, what came is handed on as a piece and the
/// rest of the message follows in pieces of at most 64 KiB as it arrives,
/// so that no length a frame header announces sets what the reader holds. Pings are answered with pongs on
/// the way; a close frame is echoed and a framing violation answered with
/// 1002, and either ends the reading.
class MessageReader {
 public:
  MessageReader(Connection& connection, FrameWriter& writer, std::size_t assembled);

  /// The next whole message or piece of one, valid until the next call;
  /// nullopt when the connection closed, failed or broke the framing rules,
  /// and from then on without reading again.
  boost::asio::awaitable<std::optional<MessagePart>> Read();

  /// Counts the reads that brought bytes from the client, of any frame or
  /// part of one: what a keep-alive takes as a sign of life.
  std::uint64_t Heard() const { return heard_; }
  /// Read is waiting for the client; false while its caller holds the
  /// reading back, so that what the client sends waits unread.
  bool Reading() const { return reading_; }

 private:
  /// Read() until the reading has ended.
  boost::asio::awaitable<std::optional<MessagePart>> ReadPart();
  /// Reads until at least `need` bytes are buffered; false when the
  /// connection ended first.
  boost::asio::awaitable<bool> Fill(std::size_t need);
  /// Appends the next bytes of the current data frame's payload to
  /// message_, unmasked: at most 64 KiB, and what has arrived.
  boost::asio::awaitable<bool> ReadPayload();
  boost::asio::awaitable<void> Fail(const char* reason);

  Connection& connection_;
  FrameWriter& writer_;
  std::size_t assembled_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  ///< first unread byte in buffer_
  std::size_t end_ = 0;    ///< end of the bytes read into buffer_
  /// The message assembled so far, or the piece being handed on.
  std::string message_;
  /// A data frame's payload is being read: `left_` bytes of it are still
  /// unread, the next at `offset_` in the payload, under `mask_`; `final_`
  /// when the frame ends its message.
  bool inFrame_ = false;
  bool final_ = false;
  std::uint64_t left_ = 0;
  std::uint64_t offset_ = 0;
  std::array<std::uint8_t, 4> mask_{};
  /// A fragmented message is open: its last frame had no FIN.
  bool open_ = false;
  /// The current message is a binary one.
  bool binary_ = false;
  /// The current message grew past `assembled_` and goes on in pieces.
  bool streaming_ = false;
  std::uint64_t heard_ = 0;
  bool reading_ = false;
  /// The reading has ended. The socket is not read again: past its end
  /// the reactor would never report the end a second time, and past a close
  /// or a violation the bytes mean nothing.
  bool ended_ = false;
};

}  // namespace xterm
