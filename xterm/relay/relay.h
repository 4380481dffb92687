#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <optional>

#include "xterm/base/wake_up_timer.h"
#include "xterm/events/events.h"
#include "xterm/http/connection.h"
#include "xterm/pty/shell_process.h"
#include "xterm/record/recording.h"
#include "xterm/protocol/client_request.h"
#include "xterm/session/flow_control.h"
#include "xterm/relay/live_sessions.h"
#include "xterm/protocol/utf8_output.h"
#include "xterm/screen/screen_model.h"
#include "xterm/websocket/frame_writer.h"
#include "xterm/websocket/message_reader.h"

namespace xterm {

/// What sees a session's traffic besides its client, each when there is
/// one: a kept session's screen model, the session's recording, and the
/// counts of its bytes each way that its events report.
struct SessionTaps {
  ScreenModel* screen = nullptr;
  Recording* recording = nullptr;
  ByteCounts* bytes = nullptr;
};

/// Sends what the pty master gives as text frames of at most the writer's
/// message limit, kept valid UTF-8 by `output`, as soon as it is read: one
/// read of up to 1024 bytes, or while the terminal has more, several reads
/// of up to 32 KiB in all whose frames go out in one gather write. What is sent is also fed
/// to the taps' screen model and recording, and counted in their bytes.
/// Reads only while `window` has room; ends
/// when a read fails or the window is closed.
boost::asio::awaitable<void> PumpOutput(boost::asio::posix::stream_descriptor& master, FrameWriter& writer,
                                        OutputWindow& window, Utf8Output& output, SessionTaps taps);

/// PumpOutput run beside a connection's input loop. The task must not be
/// destroyed before Finished() has returned.
class PumpTask {
 public:
  PumpTask(ShellProcess& shell, FrameWriter& writer, OutputWindow& window, Utf8Output& output, SessionTaps taps);
  PumpTask(const PumpTask&) = delete;
  PumpTask& operator=(const PumpTask&) = delete;

  /// The pump has returned, for instance because the shell has gone.
  bool Done() const { return done_; }
  /// Waits until the pump has returned and its last write has ended.
  boost::asio::awaitable<void> Finished();
  /// Waits until the pump has returned, or for at most `limit`.
  boost::asio::awaitable<void> Returned(std::chrono::steady_clock::duration limit);

 private:
  boost::asio::awaitable<void> Run(ShellProcess& shell, FrameWriter& writer, OutputWindow& window,
                                   Utf8Output& output, SessionTaps taps);

  bool done_ = false;
  bool finished_ = false;
  WakeUpTimer ended_;
};

/// Relays the client's messages to the shell until the client goes away or
/// breaks off: input to the terminal, resizes (to `screen` too, when there
/// is one), interrupts, and acknowledgements into `window` when the client
/// asked for flow control (`acks`). A `readonly` client's input and
/// interrupts are dropped. Counts the input it passes on in the taps' `bytes`.
boost::asio::awaitable<void> RelayInput(MessageReader& reader, ShellProcess& shell,
                                        StreamSocket& socket, OutputWindow& window, bool acks,
                                        bool readonly, SessionTaps taps);

/// How a relay treats its client: what the client asked for and what the
/// server was told to do with every client.
struct RelayTerms {
  /// Flow control and the size of output messages, as the client asked.
  OutputTerms output;
  /// The client sees the output and resizes, but types nothing.
  bool readonly = false;
  /// The client asked to be told how a program given in place of the shell
  /// ended.
  bool notices = false;
  /// How often the client is pinged; 0: never.
  std::chrono::milliseconds pingInterval{0};
};

/// One connection's relay to a shell, set up and torn down the same way for
/// every kind of session: listed among its loop's live sessions, with one
/// FrameWriter for its frames and an OutputWindow for its output, and with a
/// ping interval a KeepAlive while it runs.
class Relay {
 public:
  Relay(Connection& connection, ShellProcess& shell, Utf8Output& output, SessionTaps taps, RelayTerms terms);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  /// For what goes out before the shell's output, and for the teardown.
  FrameWriter& Writer() { return writer_; }
  OutputWindow& Window() { return window_; }

  /// Waits up to `limit` for the client's first message and acts on it as
  /// Run would: a client that tells its size first has it taken before
  /// anything is drawn at a size.
  boost::asio::awaitable<void> TakeFirstMessage(std::chrono::steady_clock::duration limit);
  /// Runs the pump, and the keep-alive if any, beside the input loop until
  /// the client goes away, or, for a program given in place of the shell,
  /// until the program has ended and its last output has been sent.
  boost::asio::awaitable<void> Run();
  /// The pump has returned, for instance because the shell has gone.
  bool ShellGone() const { return pump_ && pump_->Done(); }
  /// How the program given in place of the shell ended, once Run has seen
  /// it end; nullopt while it runs, and for a shell.
  const std::optional<ProcessEnd>& ProgramEnd() const { return programEnd_; }
  /// After a Run that saw the program end: tells the client how, when it
  /// asked for notices, and closes the connection normally (1000).
  boost::asio::awaitable<void> SayProgramEnded();
  /// Stops sending, closes the socket and waits until the pump has returned
  /// and its last write has ended. Must be awaited before the relay goes.
  boost::asio::awaitable<void> Close();

 private:
  /// Waits for the program's end; then lets the pump read the terminal to
  /// its end and ends the input loop.
  boost::asio::awaitable<void> WatchProgram(EndWatch& watch);

  Connection& connection_;
  ShellProcess& shell_;
  Utf8Output& output_;
  SessionTaps taps_;
  RelayTerms terms_;
  LiveSessions::Entry listed_;
  FrameWriter writer_;
  MessageReader reader_;
  OutputWindow window_;
  std::optional<PumpTask> pump_;
  std::optional<ProcessEnd> programEnd_;
};

}  // namespace xterm
