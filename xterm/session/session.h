#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/access/session_cap.h"
#include "xterm/base/wake_up_timer.h"
#include "xterm/events/events.h"
#include "xterm/protocol/session_token.h"
#include "xterm/protocol/utf8_output.h"
#include "xterm/pty/shell_process.h"
#include "xterm/record/recording.h"
#include "xterm/screen/memory_budget.h"
#include "xterm/screen/screen_model.h"

namespace xterm {

/// One read of the terminal as its viewers get it: the bytes as they came,
/// and the same made valid UTF-8 (an incomplete character held back for the
/// next read). Views into the session's read buffer, good until its next read.
struct OutputPiece {
  std::string_view raw;
  std::string_view text;
};

/// An OutputPiece that owns its bytes, shared by every viewer it is queued for.
struct OutputChunk {
  std::string raw;
  std::string text;
};

/// What a session sees of one of its clients. The session calls it on the
/// session's own loop only.
class SessionViewer {
 public:
  /// Output frames of at most kMaxFramePayload the viewer takes now: as the
  /// only viewer, how much the pump may read.
  virtual std::size_t Room() const = 0;
  /// Waits until there is room; false once the viewer is going.
  virtual boost::asio::awaitable<bool> WaitForRoom() = 0;
  /// The only viewer's output: the pump waits until it has been written.
  virtual boost::asio::awaitable<void> Send(OutputPiece piece) = 0;
  /// One of several viewers' output, queued behind what it is still writing;
  /// a viewer a window behind drops its queue and, once it has written what
  /// it was writing, is brought level from Screen().
  virtual void Offer(std::shared_ptr<const OutputChunk> chunk) = 0;
  /// The program given in place of the shell has ended and its last output
  /// has been handed on: the viewer stops reading its client.
  virtual void ProgramEnded() = 0;

 protected:
  ~SessionViewer() = default;
};

/// What starts a session: what it runs and for whom, where it is reported
/// and recorded, its place under the cap, and, for one that is kept, the
/// memory its screen model draws on.
struct SessionStart {
  Command command;
  ShellLauncher launcher;
  /// Its user and address; the shell is noted in it.
  SessionRecord record;
  const Events* events = nullptr;
  /// Recorded on these terms; not when null.
  const RecordingTerms* recording = nullptr;
  SessionCap::Place place;
  /// Kept (a token, and a screen model drawing on it) when set.
  MemoryBudget* keptMemory = nullptr;
};

/// One program on its own pty and what the server keeps of it: its output
/// decoder, its screen model when it is kept, its recording and its record.
/// It lives on one event loop at a time, the one its master is registered
/// with, where every call must be made; it never touches a socket. One pump
/// reads the terminal, feeds the screen model and the recording, and hands
/// each read to the viewers: the only one is written to before the next read
/// (so a single viewer keeps the flow control and the speed of a direct
/// relay), several get shared chunks, and with none the pump goes on feeding
/// the model.
class Session {
 public:
  /// Starts `start.command` on `loop`. A session to be kept is not when
  /// `start.keptMemory` has no room for one more model.
  static boost::asio::awaitable<std::unique_ptr<Session>> Start(const boost::asio::any_io_executor& loop,
                                                                SessionStart start);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  /// Kept: it has a token and a screen model and may outlive its viewers.
  bool Kept() const { return screen_.has_value(); }
  const SessionToken& Token() const { return token_; }
  /// Token().Key(), to find it by.
  const std::string& Key() const { return key_; }
  /// Gives it a fresh token, as each claim does; the old key is returned.
  std::string Renew();
  SessionRecord& Record() { return record_; }
  const Events* EventsTo() const { return events_; }
  boost::asio::any_io_executor Loop() { return shell_.master.get_executor(); }

  /// Starts the pump, and the watch of a program given in place of the
  /// shell, on the session's loop.
  void Run();
  /// Run, and not paused since.
  bool Running() const { return running_; }
  /// Stops both and waits for them, but for a pump held up writing to a
  /// viewer, which returns once that viewer has closed: before the session
  /// moves to another loop, or ends. The terminal stays open.
  boost::asio::awaitable<void> Pause();
  /// Waits until the pump and the watch have returned; the session must not
  /// be destroyed before.
  boost::asio::awaitable<void> Finished();
  /// Calls `changed` whenever the pump has returned or the program has
  /// ended, so that whoever holds the session can look again.
  void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }

  /// Adds a viewer; the pump hands it what it reads from now on. A session
  /// without a screen model takes one viewer only, as none could be brought
  /// level: false then.
  bool Join(SessionViewer& viewer);
  /// Hands `viewer` nothing more; it must not be waiting for room any more
  /// (its window closed) by the time Released is awaited.
  void Drop(SessionViewer& viewer);
  /// Waits until the pump has let go of `viewer`, which it may still be
  /// writing to; the viewer may go then.
  boost::asio::awaitable<void> Released(SessionViewer& viewer);
  std::size_t Viewers() const { return viewers_.size(); }

  /// Writes a client's input to the terminal; `more` when the rest of the
  /// same message follows. While the terminal takes nothing the client is
  /// not read, which pushes back on it; false when the client's socket
  /// (`clientFd`, only watched for its hangup) went away meanwhile.
  boost::asio::awaitable<bool> Write(std::string_view input, bool more, int clientFd);
  void Resize(std::int64_t cols, std::int64_t rows);
  void Interrupt();
  /// What makes a freshly reset terminal show the screen; empty without a
  /// screen model.
  std::string Screen();

  /// The pump has returned by itself: the terminal is gone.
  bool ShellGone() const { return gone_; }
  /// How the program given in place of the shell ended, once it has.
  const std::optional<ProcessEnd>& ProgramEnd() const { return programEnd_; }

  /// Pauses, hangs up the program and reaps it, and reports the end; then
  /// Finished, once the viewers have closed.
  boost::asio::awaitable<void> End();

  /// The master, bare, for a move to another loop (Pause first), and back.
  UniqueFd ReleaseMaster();
  void AdoptMaster(const boost::asio::any_io_executor& loop, UniqueFd master);

 private:
  Session(ShellProcess shell, SessionStart& start, std::optional<ScreenModel> screen);

  boost::asio::awaitable<void> Pump();
  boost::asio::awaitable<void> WatchProgram(EndWatch& watch);
  void Changed();

  ShellProcess shell_;
  Utf8Output output_;
  std::optional<ScreenModel> screen_;
  std::unique_ptr<Recording> recording_;
  SessionRecord record_;
  const Events* events_;
  SessionCap::Place place_;
  SessionToken token_;
  std::string key_;

  /// Room for two without an allocation: most sessions have one.
  boost::container::small_vector<SessionViewer*, 2> viewers_;
  /// The viewer the pump is writing to or waiting for, if any.
  SessionViewer* inViewer_ = nullptr;
  std::function<void()> changed_;

  /// Wakes whoever waits for the pump or the watch to return, for a viewer
  /// to be let go, or for its turn to write; made again on each loop.
  std::optional<WakeUpTimer> wake_;
  bool running_ = false;
  bool pumping_ = false;
  bool watching_ = false;
  bool pausing_ = false;
  bool gone_ = false;
  /// Only for a program given in place of the shell.
  std::unique_ptr<EndWatch> watch_;
  std::optional<ProcessEnd> programEnd_;
  /// One client's input is written at a time, whole.
  bool writing_ = false;
};

}  // namespace xterm
