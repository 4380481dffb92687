#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

#include "xterm/base/wake_up_timer.h"
#include "xterm/http/connection.h"
#include "xterm/websocket/frame_writer.h"
#include "xterm/websocket/message_reader.h"

namespace xterm {

/// The close code of a connection that answered no ping.
inline constexpr std::uint16_t kCloseGoingAway = 1001;

/// Pings a client every `interval` through its writer, beside the reading.
/// Anything read from the client counts as an answer: a pong, or any other
/// frame. One that was heard from in neither of the last two intervals gets
/// a close with kCloseGoingAway and its reading is shut, which ends its
/// session as a client's leaving does. While the reading is held back (the
/// terminal takes no input, so answers wait unread) the client counts as
/// heard. Runs on the connection's loop from construction until Stop.
class KeepAlive {
 public:
  KeepAlive(Connection& connection, FrameWriter& writer, const MessageReader& reader,
            std::chrono::milliseconds interval);
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  /// Stops the pings and waits until the pinging has returned; must be
  /// awaited before the keep-alive goes.
  boost::asio::awaitable<void> Stop();

 private:
  boost::asio::awaitable<void> Run(Connection& connection, FrameWriter& writer, const MessageReader& reader,
                                   std::chrono::milliseconds interval);

  boost::asio::steady_timer tick_;
  bool stopping_ = false;
  bool finished_ = false;
  WakeUpTimer ended_;
};

}  // namespace xterm
