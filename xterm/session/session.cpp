#include "xterm/session/session.h"

#include <sys/epoll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "xterm/websocket/frame.h"

namespace xterm {
namespace {

namespace net = boost::asio;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// The size a terminal has until its client says otherwise.
constexpr int kDefaultCols = 80, kDefaultRows = 24;
// Terminal reads a busy session makes before it lets other sessions on its
// thread run.
constexpr int kPumpBurst = 16;
// How long the terminal stays quiet before a screen model catches up.
constexpr auto kSettleAfter = std::chrono::milliseconds(20);
// How long a program's last output may take to be read once it has ended:
// what it left running may hold the terminal open, and then its end never
// shows on the master.
constexpr auto kLastOutputLimit = std::chrono::seconds(1);

// The recording of a session that has just started: its header names the
// terminal type the shell was given and what it runs.
std::unique_ptr<Recording> StartRecording(const SessionStart& start, const ShellProcess& shell) {
  if (!start.recording) return nullptr;
  RecordedTerminal terminal{.term = "", .shell = shell.programPath.empty() ? shell.program : shell.programPath};
  for (const std::string& entry : ShellEnvironment(nullptr, start.command.environment)) {
    if (entry.starts_with("TERM=")) terminal.term = entry.substr(5);
  }
  return Recording::Open(*start.recording, start.record.user, start.record.id, terminal);
}

// Waits until the master takes input again, or the client is gone. The
// client's connection is not read meanwhile, so its FIN may sit behind
// unread data; only EPOLLRDHUP reports it then, and Asio's reactor does not
// ask for that event, so a private epoll set watches the socket for it.
// False when the client is gone.
net::awaitable<bool> MasterWritable(net::posix::stream_descriptor& master, int clientFd) {
  net::posix::stream_descriptor hangup(master.get_executor());
  if (const int watch = ::epoll_create1(EPOLL_CLOEXEC); watch >= 0) {
    boost::system::error_code ec;
    hangup.assign(watch, ec);
    epoll_event event{};
    event.events = EPOLLRDHUP;  // EPOLLERR and EPOLLHUP come unasked
    ::epoll_ctl(watch, EPOLL_CTL_ADD, clientFd, &event);
  }
  if (hangup.is_open()) {
    auto [order, masterEc, hangupEc] =
        co_await net::experimental::make_parallel_group(
            master.async_wait(net::posix::descriptor_base::wait_write, net::deferred),
            hangup.async_wait(net::posix::descriptor_base::wait_read, net::deferred))
            .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    (void)masterEc;
    if (order[0] == 1 && !hangupEc) co_return false;
    if (order[0] == 0) co_return true;
  }
  // Without a watch the session still ends once the terminal takes input.
  auto [ec] = co_await master.async_wait(net::posix::descriptor_base::wait_write, kTuple);
  (void)ec;
  co_return true;
}

// The part of a read buffer that `frames` output frames of valid text can
// carry: at most one frame for each kMaxFramePayload bytes.
std::span<char> Allowed(std::span<char> buffer, std::size_t frames) {
  return buffer.first(std::min(frames, buffer.size() / kMaxFramePayload) * kMaxFramePayload);
}

}  // namespace

net::awaitable<std::unique_ptr<Session>> Session::Start(const net::any_io_executor& loop, SessionStart start) {
  std::optional<ScreenModel> screen;
  if (start.keptMemory) {
    std::optional<MemoryBudget::Share> share =
        start.keptMemory->Open(ScreenModel::StartingBytes(kDefaultCols, kDefaultRows));
    if (share) screen.emplace(kDefaultCols, kDefaultRows, ScreenModel::kScrollbackLines, std::move(*share));
  }
  ShellProcess shell =
      co_await LaunchFor(start.launcher, loop, start.command, start.record.user, start.record.address);
  start.record.pid = shell.pid;
  start.record.program = shell.programPath.empty() ? shell.program : shell.programPath;
  co_return std::unique_ptr<Session>(new Session(std::move(shell), start, std::move(screen)));
}

Session::Session(ShellProcess shell, SessionStart& start, std::optional<ScreenModel> screen)
    : shell_(std::move(shell)),
      screen_(std::move(screen)),
      recording_(StartRecording(start, shell_)),
      record_(std::move(start.record)),
      events_(start.events),
      place_(std::move(start.place)),
      wake_(std::in_place, shell_.master.get_executor()) {
  if (Kept()) Renew();
  Report(events_, SessionEvent{.kind = SessionEvent::Kind::kStarted, .session = record_});
}

Session::~Session() = default;

std::string Session::Renew() {
  token_ = NewSessionToken();
  return std::exchange(key_, token_.Key());
}

void Session::Changed() {
  wake_->Wake();
  if (changed_) changed_();
}

void Session::Run() {
  const auto loop = Loop();
  pausing_ = false;
  running_ = true;
  pumping_ = true;
  net::co_spawn(loop, Pump(), [this](std::exception_ptr) {
    pumping_ = false;
    Changed();
  });
  if (!shell_.endsSession || programEnd_) return;
  watch_ = std::make_unique<EndWatch>(shell_);
  watching_ = true;
  net::co_spawn(loop, WatchProgram(*watch_), [this](std::exception_ptr) {
    watching_ = false;
    Changed();
  });
}

net::awaitable<void> Session::Pause() {
  running_ = false;
  pausing_ = true;
  shell_.master.cancel();
  if (watch_) watch_->Cancel();
  while (watching_ || (pumping_ && !inViewer_)) co_await wake_->Sleep();
}

net::awaitable<void> Session::Finished() {
  while (pumping_ || watching_) co_await wake_->Sleep();
  watch_.reset();
}

bool Session::Join(SessionViewer& viewer) {
  if (!viewers_.empty() && !screen_) return false;
  viewers_.push_back(&viewer);
  return true;
}

void Session::Drop(SessionViewer& viewer) {
  viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), &viewer), viewers_.end());
}

net::awaitable<void> Session::Released(SessionViewer& viewer) {
  while (inViewer_ == &viewer) co_await wake_->Sleep();
}

net::awaitable<void> Session::Pump() {
  try {
    net::steady_timer settle(Loop());
    for (int reads = 0; !pausing_;) {
      // Read at once while output is there; wait on the event loop only
      // when the terminal has nothing, and let other sessions run between
      // bursts.
      if (reads >= kPumpBurst) {
        reads = 0;
        co_await net::post(Loop(), net::use_awaitable);
        continue;
      }
      // The only viewer's window says how much may be read; several
      // viewers each hold their own backlog, and none holds the pump.
      SessionViewer* const only = viewers_.size() == 1 ? viewers_.front() : nullptr;
      if (only && only->Room() == 0) {
        output_.Narrow();
        inViewer_ = only;
        co_await only->WaitForRoom();
        inViewer_ = nullptr;
        wake_->Wake();
        continue;
      }
      // Gather what the terminal holds now, read after read until it is
      // empty or the buffer full, and never wait for more. A program that
      // writes line by line leaves one small piece per line on a cooked
      // terminal, and one message per piece would cost the client far more
      // than the reads that join them.
      const std::size_t room = only ? only->Room() : std::numeric_limits<std::size_t>::max();
      std::span<char> buffer = Allowed(output_.ReadBuffer(), room);
      std::size_t got = 0;
      boost::system::error_code ec;
      while (got < buffer.size()) {
        const std::size_t n = shell_.master.read_some(net::buffer(buffer.data() + got, buffer.size() - got), ec);
        ++reads;
        got += n;
        if (ec || n == 0) break;
      }
      if (ec == net::error::would_block && got == 0) {
        // A read, not a readiness wait: it tries again before it waits, so
        // output that arrived just now is not missed. A quiet terminal
        // keeps only the small buffer.
        output_.Narrow();
        // The model catches up once the terminal has been quiet for a
        // moment: in a flood, whose reads often find the terminal empty for
        // an instant, it takes the output in large pieces, most of which it
        // can skip.
        if (screen_ && !screen_->Settled()) {
          settle.expires_after(kSettleAfter);
          auto [order, readyEc, timerEc] =
              co_await net::experimental::make_parallel_group(
                  shell_.master.async_wait(net::posix::descriptor_base::wait_read, net::deferred),
                  settle.async_wait(net::deferred))
                  .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
          (void)timerEc;
          if (order[0] == 1) screen_->Settle();
          if (order[0] == 0 && readyEc) break;  // paused
          continue;
        }
        buffer = Allowed(output_.ReadBuffer(), room);
        std::tie(ec, got) = co_await shell_.master.async_read_some(net::buffer(buffer.data(), buffer.size()), kTuple);
      } else if (ec == net::error::would_block) {
        ec = {};
      }
      if (got > 0) {
        const OutputPiece piece{.raw = {buffer.data(), got}, .text = output_.Complete(got)};
        if (screen_) screen_->Feed(piece.text);
        if (recording_ && !piece.text.empty()) recording_->Output(piece.text);
        if (only && viewers_.size() == 1 && viewers_.front() == only) {
          inViewer_ = only;
          co_await only->Send(piece);
          inViewer_ = nullptr;
          wake_->Wake();
        } else if (!viewers_.empty()) {
          const auto chunk =
              std::make_shared<const OutputChunk>(OutputChunk{std::string(piece.raw), std::string(piece.text)});
          for (SessionViewer* viewer : viewers_) viewer->Offer(chunk);
        }
        if (!viewers_.empty()) record_.bytes.out += piece.text.size();
        // A full small read says the terminal has more: read it in gulps.
        if (got == buffer.size()) output_.Widen();
      }
      if (ec || got == 0) {
        gone_ = !pausing_;
        break;
      }
    }
  } catch (const std::exception&) {
    // Out of memory, say: this session's output ends.
    gone_ = true;
  }
  inViewer_ = nullptr;
}

net::awaitable<void> Session::WatchProgram(EndWatch& watch) {
  std::optional<ProcessEnd> end = co_await watch.Ended();
  if (!end) co_return;
  programEnd_ = end;
  // The server's own handle on the terminal side kept the master's reads
  // from failing; without it they fail once the last output has been read,
  // which ends the pump.
  shell_.terminal.Reset();
  const auto limit = std::chrono::steady_clock::now() + kLastOutputLimit;
  for (auto now = std::chrono::steady_clock::now(); pumping_ && now < limit; now = std::chrono::steady_clock::now()) {
    co_await wake_->SleepFor(limit - now);
  }
  // A copy: a viewer told may leave at once.
  const auto viewers = viewers_;
  for (SessionViewer* viewer : viewers) viewer->ProgramEnded();
}

net::awaitable<bool> Session::Write(std::string_view input, bool more, int clientFd) {
  // One message at a time, whole, though several clients may type.
  while (writing_) co_await wake_->Sleep();
  writing_ = true;
  if (recording_) recording_->Input(input, more);
  record_.bytes.in += input.size();
  bool clientThere = true;
  while (!input.empty()) {
    boost::system::error_code ec;
    const std::size_t n = shell_.master.write_some(net::buffer(input), ec);
    input.remove_prefix(n);
    if (ec == net::error::would_block) {
      clientThere = co_await MasterWritable(shell_.master, clientFd);
      if (!clientThere) break;
    } else if (ec) {
      break;  // a failed write to the terminal is ignored
    }
  }
  writing_ = false;
  wake_->Wake();
  co_return clientThere;
}

void Session::Resize(std::int64_t cols, std::int64_t rows) {
  shell_.Resize(cols, rows);
  // The model and the recording take the size the terminal got, cut to 16
  // bits.
  const auto narrowCols = static_cast<unsigned short>(cols), narrowRows = static_cast<unsigned short>(rows);
  if (screen_) screen_->Resize(narrowCols, narrowRows);
  if (recording_) recording_->Resize(narrowCols, narrowRows);
}

void Session::Interrupt() { shell_.Interrupt(); }

std::string Session::Screen() { return screen_ ? screen_->Serialize() : std::string(); }

net::awaitable<void> Session::End() {
  co_await Pause();
  watch_.reset();
  shell_.Close();
  co_await shell_.Wait();
  Report(events_, SessionEvent{.kind = SessionEvent::Kind::kEnded,
                               .session = record_,
                               .status = shell_.ended.status,
                               .signal = shell_.ended.signal});
}

UniqueFd Session::ReleaseMaster() {
  UniqueFd master;
  if (shell_.master.is_open()) master.Reset(shell_.master.release());
  return master;
}

void Session::AdoptMaster(const net::any_io_executor& loop, UniqueFd master) {
  shell_.master = net::posix::stream_descriptor(loop);
  wake_.emplace(loop);
  if (!master.Valid()) return;
  boost::system::error_code ec;
  shell_.master.assign(master.Release(), ec);
  if (!ec) shell_.master.non_blocking(true, ec);
}

}  // namespace xterm
