#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "xterm/pty/shell_process.h"
#include "xterm/screen/screen_model.h"
#include "xterm/session/flow_control.h"
#include "xterm/session/frame_writer.h"
#include "xterm/session/message_reader.h"
#include "xterm/session/utf8_output.h"

namespace xterm {

/// Sends what the pty master gives as text frames of at most 1024 bytes,
/// kept valid UTF-8 by `output`, as soon as it is read: one read of up to
/// 1024 bytes, or while the terminal has more, several reads of up to 32 KiB
/// in all whose frames go out in one gather write. What is sent is also fed
/// to `screen` when there is one. Reads only while `window` has room; ends
/// when a read fails or the window is closed.
boost::asio::awaitable<void> PumpOutput(boost::asio::posix::stream_descriptor& master, FrameWriter& writer,
                                        OutputWindow& window, Utf8Output& output, ScreenModel* screen);

/// PumpOutput run beside a connection's input loop. The task must not be
/// destroyed before Finished() has returned.
class PumpTask {
 public:
  PumpTask(ShellProcess& shell, FrameWriter& writer, OutputWindow& window, Utf8Output& output,
           ScreenModel* screen);
  PumpTask(const PumpTask&) = delete;
  PumpTask& operator=(const PumpTask&) = delete;

  /// The pump has returned, for instance because the shell has gone.
  bool Done() const { return done_; }
  /// Waits until the pump has returned and its last write has ended.
  boost::asio::awaitable<void> Finished();

 private:
  boost::asio::awaitable<void> Run(ShellProcess& shell, FrameWriter& writer, OutputWindow& window,
                                   Utf8Output& output, ScreenModel* screen);

  bool done_ = false;
  bool finished_ = false;
  boost::asio::steady_timer ended_;
};

/// Relays the client's messages to the shell until the client goes away or
/// breaks off: input to the terminal, resizes (to `screen` too, when there
/// is one), interrupts, and acknowledgements into `window` when the client
/// asked for flow control (`acks`).
boost::asio::awaitable<void> RelayInput(MessageReader& reader, ShellProcess& shell,
                                        boost::asio::ip::tcp::socket& socket, OutputWindow& window, bool acks,
                                        ScreenModel* screen);

}  // namespace xterm
