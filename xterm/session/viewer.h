#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string_view>

#include "xterm/base/wake_up_timer.h"
#include "xterm/http/connection.h"
#include "xterm/protocol/client_request.h"
#include "xterm/session/flow_control.h"
#include "xterm/session/session.h"
#include "xterm/websocket/frame_writer.h"
#include "xterm/websocket/message_reader.h"

namespace xterm {

/// How a viewer treats its client: what the client asked for and what the
/// server was told to do with every client.
struct ViewerTerms {
  /// Flow control, the size of output messages and their kind, as asked.
  OutputTerms output;
  /// The client's control messages come in binary frames ("control=binary").
  bool binaryControl = false;
  /// The client sees the output and resizes, but types nothing.
  bool readonly = false;
  /// The client asked to be told how a program given in place of the shell
  /// ended.
  bool notices = false;
  /// How often the client is pinged; 0: never.
  std::chrono::milliseconds pingInterval{0};
};

/// One WebSocket client of a session, on the client's connection: its
/// frames both ways, its output window, its pings. It hands the session the
/// client's input, resizes and interrupts, and never touches the pty.
class Viewer final : public SessionViewer {
 public:
  Viewer(Connection& connection, ViewerTerms terms);
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  /// One of the server's own messages: a binary frame, or a text one for a
  /// client whose output comes in binary frames.
  boost::asio::awaitable<void> Tell(std::string_view message);
  /// Output that was not read from the terminal now, such as a screen drawn
  /// anew, sent as output and counted in the window.
  boost::asio::awaitable<void> Draw(std::string_view text);
  /// Waits up to `limit` for the client's first message and acts on it as
  /// Run would: a client that tells its size first has it taken before
  /// anything is drawn at a size.
  boost::asio::awaitable<void> TakeFirstMessage(Session& session, std::chrono::steady_clock::duration limit);
  /// Joins `session` (see Session::Join): its output comes here from now on.
  bool Join(Session& session);
  /// Hands the client's messages to `session`, and pings it when asked,
  /// until the client goes away or is cut off.
  boost::asio::awaitable<void> Run(Session& session);
  /// Tells a client that asked for notices how the program ended, if it
  /// has, and then closes the connection normally (1000).
  boost::asio::awaitable<void> SayProgramEnded(const std::optional<ProcessEnd>& end);
  /// Closes the connection with `code` and `reason`.
  boost::asio::awaitable<void> SayClosing(std::uint16_t code, std::string_view reason);
  /// Takes no more output from `session`: nothing waits for its window.
  void Leave(Session& session);
  /// Leaves, stops sending, closes the socket and waits until the session
  /// and the last write have let go. Must be awaited before the viewer goes.
  boost::asio::awaitable<void> Close(Session& session);

  std::size_t Room() const override { return window_.Room(); }
  boost::asio::awaitable<bool> WaitForRoom() override { return window_.WaitForRoom(); }
  boost::asio::awaitable<void> Send(OutputPiece piece) override;
  void Offer(std::shared_ptr<const OutputChunk> chunk) override;
  void ProgramEnded() override;

 private:
  /// Acts on one message, or one piece of a long one; false when the client
  /// went away while its input waited for the terminal.
  boost::asio::awaitable<bool> ActOn(const MessagePart& part, Session& session);
  /// Writes `data` as output frames, counted in the window.
  boost::asio::awaitable<void> SendOutput(std::string_view data);
  /// Writes the queue of a viewer among several, and brings it level from
  /// the screen once it has fallen behind.
  boost::asio::awaitable<void> WriteQueue(Session& session);

  Connection& connection_;
  ViewerTerms terms_;
  FrameWriter writer_;
  MessageReader reader_;
  OutputWindow window_;

  Session* session_ = nullptr;
  // A list, which takes no memory until the viewer is one of several.
  std::list<std::shared_ptr<const OutputChunk>> queue_;
  std::size_t queuedBytes_ = 0;
  /// The queue overflowed and was dropped: the screen is drawn anew next.
  bool behind_ = false;
  bool writingQueue_ = false;
  /// Made once the viewer is one of several.
  std::unique_ptr<WakeUpTimer> queueWritten_;
};

}  // namespace xterm
