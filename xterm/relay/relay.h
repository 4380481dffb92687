#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <optional>

#include "xterm/base/wake_up_timer.h"
#include "xterm/http/connection.h"
#include "xterm/pty/shell_process.h"
#include "xterm/relay/flow_control.h"
#include "xterm/relay/live_sessions.h"
#include "xterm/relay/utf8_output.h"
#include "xterm/screen/screen_model.h"
#include "xterm/websocket/frame_writer.h"
#include "xterm/websocket/message_reader.h"

namespace xterm {

/// Sends what the pty master gives as text frames of at most the writer's
/// message limit, kept valid UTF-8 by `output`, as soon as it is read: one
/// read of up to 1024 bytes, or while the terminal has more, several reads
/// of up to 32 KiB in all whose frames go out in one gather write. What is sent is also fed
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
  WakeUpTimer ended_;
};

/// Relays the client's messages to the shell until the client goes away or
/// breaks off: input to the terminal, resizes (to `screen` too, when there
/// is one), interrupts, and acknowledgements into `window` when the client
/// asked for flow control (`acks`).
boost::asio::awaitable<void> RelayInput(MessageReader& reader, ShellProcess& shell,
                                        boost::asio::ip::tcp::socket& socket, OutputWindow& window, bool acks,
                                        ScreenModel* screen);

/// One connection's relay to a shell, set up and torn down the same way for
/// every kind of session: listed among its loop's live sessions, with one
/// FrameWriter for its frames and an OutputWindow for its output, on the
/// terms the client asked for.
class Relay {
 public:
  Relay(Connection& connection, ShellProcess& shell, Utf8Output& output, ScreenModel* screen, OutputTerms terms);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  /// For what goes out before the shell's output, and for the teardown.
  FrameWriter& Writer() { return writer_; }
  OutputWindow& Window() { return window_; }

  /// Waits up to `limit` for the client's first message and acts on it as
  /// Run would: a client that tells its size first has it taken before
  /// anything is drawn at a size.
  boost::asio::awaitable<void> TakeFirstMessage(std::chrono::steady_clock::duration limit);
  /// Runs the pump beside the input loop until the client goes away.
  boost::asio::awaitable<void> Run();
  /// The pump has returned, for instance because the shell has gone.
  bool ShellGone() const { return pump_ && pump_->Done(); }
  /// Stops sending, closes the socket and waits until the pump has returned
  /// and its last write has ended. Must be awaited before the relay goes.
  boost::asio::awaitable<void> Close();

 private:
  Connection& connection_;
  ShellProcess& shell_;
  Utf8Output& output_;
  ScreenModel* screen_;
  OutputTerms terms_;
  LiveSessions::Entry listed_;
  FrameWriter writer_;
  MessageReader reader_;
  OutputWindow window_;
  std::optional<PumpTask> pump_;
};

}  // namespace xterm
