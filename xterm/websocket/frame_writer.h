#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "xterm/base/wake_up_timer.h"
#include "xterm/http/connection.h"
#include "xterm/websocket/frame.h"

namespace xterm {

/// Serializes the frames written on one connection, so that a control reply
/// never lands inside a data frame. All callers run on the connection's own
/// event loop: a flag and two wake-up timers take the place of a lock.
class FrameWriter {
 public:
  /// Output frames carry at most `messageLimit` bytes each.
  explicit FrameWriter(Connection& connection, std::size_t messageLimit = kMaxFramePayload);

  /// Sends valid UTF-8 `text` as text frames cut by FirstFrameSize at the
  /// writer's message limit, behind
  /// any write in progress: up to kBatchFrames frames, headers and payload
  /// slices, in one gather write. Over TLS all of it is copied into one
  /// buffer and written while the caller goes on (Drain waits for that
  /// write). After a failed write or a close frame it sends nothing. Gives
  /// the number of frames sent.
  boost::asio::awaitable<std::size_t> SendText(std::string_view text) { return Send(Opcode::kText, text); }
  /// SendText for kText; for kBinary, any bytes, cut only at the limit.
  boost::asio::awaitable<std::size_t> Send(Opcode opcode, std::string_view data);

  /// Waits until no write is in progress; the writer must outlive it.
  boost::asio::awaitable<void> Drain();

  /// The most frames one gather write takes: two buffers each, and Asio
  /// writes at most 64 buffers in one call.
  static constexpr std::size_t kBatchFrames = 32;

  /// Sends a pong or close reply, or drops it when it cannot be written
  /// within one second.
  boost::asio::awaitable<void> SendControl(Opcode opcode, std::string_view payload);

  /// Sends an empty ping without waiting: at once when nothing is being
  /// written, else as soon as the write in progress ends. A ping already
  /// waiting is not doubled. Unlike SendControl it has no deadline, so it
  /// never cancels a read that waits on the socket; Drain waits for it.
  void SendPing();

  /// Stops all sending and wakes any waiting sender; used at teardown.
  void Shutdown();

 private:
  void Release();
  void StartPing();
  boost::asio::awaitable<std::size_t> SendEncrypted(Opcode opcode, std::string_view text);
  /// Waits while a write is in progress or a control reply goes first;
  /// false once the writer has stopped.
  boost::asio::awaitable<bool> WaitForTurn();

  Connection& connection_;
  std::size_t messageLimit_;
  /// Wakes data senders when a write ends, a control reply is done, or at teardown.
  WakeUpTimer dataWake_;
  boost::asio::steady_timer controlWake_;
  boost::asio::steady_timer controlDeadline_;
  bool busy_ = false;            ///< a frame is being written
  bool controlWaiting_ = false;  ///< a control reply waits; data lets it go first
  bool stopped_ = false;         ///< a write failed, a close went out, or teardown
  bool pingWanted_ = false;      ///< a ping waits for the write in progress
  std::uint64_t controlWrite_ = 0;  ///< id of the control write in progress, 0 when none
  std::vector<std::uint8_t> encrypted_;  ///< the frames of the TLS write in progress
};

}  // namespace xterm
