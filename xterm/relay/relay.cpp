#include "xterm/relay/relay.h"

#include <sys/epoll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "xterm/protocol/control_message.h"
#include "xterm/protocol/server_messages.h"
#include "xterm/websocket/keep_alive.h"

namespace xterm {
namespace {

namespace net = boost::asio;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Terminal reads a busy session makes before it lets other sessions on its
// thread run.
constexpr int kPumpBurst = 16;
// How long the terminal stays quiet before a screen model catches up.
constexpr auto kSettleAfter = std::chrono::milliseconds(20);
// How long a program's last output may take to be read once it has ended:
// what it left running may hold the terminal open, and then its end never
// shows on the master.
constexpr auto kLastOutputLimit = std::chrono::seconds(1);

// Waits until the master takes input again, or the client is gone. The
// connection is not read meanwhile, so a client's FIN may sit behind unread
// data; only EPOLLRDHUP reports it then, and Asio's reactor does not ask for
// that event, so a private epoll set watches the socket for it. False when
// the client is gone.
net::awaitable<bool> MasterWritable(net::posix::stream_descriptor& master, StreamSocket& socket) {
  net::posix::stream_descriptor hangup(socket.get_executor());
  if (const int watch = ::epoll_create1(EPOLL_CLOEXEC); watch >= 0) {
    boost::system::error_code ec;
    hangup.assign(watch, ec);
    epoll_event event{};
    event.events = EPOLLRDHUP;  // EPOLLERR and EPOLLHUP come unasked
    ::epoll_ctl(watch, EPOLL_CTL_ADD, socket.native_handle(), &event);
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

// Writes one input message to the terminal. While the terminal's input
// queue is full the connection is not read, which pushes back on the client;
// a client that leaves meanwhile still ends the session. False then.
net::awaitable<bool> WriteInput(net::posix::stream_descriptor& master, StreamSocket& socket, std::string_view input) {
  while (!input.empty()) {
    boost::system::error_code ec;
    const std::size_t n = master.write_some(net::buffer(input), ec);
    input.remove_prefix(n);
    if (ec == net::error::would_block) {
      const bool clientThere = co_await MasterWritable(master, socket);
      if (!clientThere) co_return false;
    } else if (ec) {
      co_return true;  // a failed write to the terminal is ignored
    }
  }
  co_return true;
}

// Acts on one message of the client, or on a piece of one too long to be a
// control message, which is input as it comes; false when the client went
// away while its input waited for the terminal.
net::awaitable<bool> ActOn(MessagePart part, ShellProcess& shell, StreamSocket& socket,
                           OutputWindow& window, bool acks, bool readonly, SessionTaps taps) {
  const std::string_view message = part.bytes;
  // A long message that ended with an empty frame brings nothing more.
  if (!part.whole && message.empty()) co_return true;
  const ControlAction action = part.whole ? ClassifyMessage(message, acks, readonly) : ClassifyPiece(readonly);
  if (action.kind == ControlAction::Kind::kAck) {
    window.Acknowledged(action.frames);
  } else if (action.kind == ControlAction::Kind::kResize) {
    shell.Resize(action.cols, action.rows);
    // The taps take the size the terminal got, cut to 16 bits.
    const auto cols = static_cast<unsigned short>(action.cols), rows = static_cast<unsigned short>(action.rows);
    if (taps.screen) taps.screen->Resize(cols, rows);
    if (taps.recording) taps.recording->Resize(cols, rows);
  } else if (action.kind == ControlAction::Kind::kInterrupt) {
    shell.Interrupt();
  } else if (action.kind == ControlAction::Kind::kInput) {
    if (taps.recording) taps.recording->Input(message, !part.last);
    if (taps.bytes) taps.bytes->in += message.size();
    co_return co_await WriteInput(shell.master, socket, message);
  }
  co_return true;
}

// The part of a read buffer that the window lets the next reads fill: valid
// text becomes at most one frame for each kMaxFramePayload bytes.
std::span<char> Allowed(std::span<char> buffer, const OutputWindow& window) {
  return buffer.first(std::min(window.Room(), buffer.size() / kMaxFramePayload) * kMaxFramePayload);
}

}  // namespace

net::awaitable<void> PumpOutput(net::posix::stream_descriptor& master, FrameWriter& writer, OutputWindow& window,
                                Utf8Output& output, SessionTaps taps) {
  ScreenModel* const screen = taps.screen;
  net::steady_timer settle(master.get_executor());
  for (int reads = 0;;) {
    // Read at once while output is there; wait on the event loop only when
    // the terminal has nothing, and let other sessions run between bursts.
    if (reads >= kPumpBurst) {
      reads = 0;
      co_await net::post(master.get_executor(), net::use_awaitable);
    }
    if (window.Room() == 0) {
      output.Narrow();
      if (!co_await window.WaitForRoom()) co_return;
    }
    // Gather what the terminal holds now, read after read until it is empty
    // or the buffer full, and never wait for more. A program that writes
    // line by line leaves one small piece per line on a cooked terminal,
    // and one message per piece would cost the client far more than the
    // reads that join them.
    std::span<char> buffer = Allowed(output.ReadBuffer(), window);
    std::size_t got = 0;
    boost::system::error_code ec;
    while (got < buffer.size()) {
      const std::size_t n = master.read_some(net::buffer(buffer.data() + got, buffer.size() - got), ec);
      ++reads;
      got += n;
      if (ec || n == 0) break;
    }
    if (ec == net::error::would_block && got == 0) {
      // A read, not a readiness wait: it tries again before it waits, so
      // output that arrived just now is not missed. A quiet terminal keeps
      // only the small buffer.
      output.Narrow();
      // The model catches up once the terminal has been quiet for a moment:
      // in a flood, whose reads often find the terminal empty for an
      // instant, it takes the output in large pieces, most of which it
      // can skip.
      if (screen && !screen->Settled()) {
        settle.expires_after(kSettleAfter);
        auto [order, readyEc, timerEc] =
            co_await net::experimental::make_parallel_group(
                master.async_wait(net::posix::descriptor_base::wait_read, net::deferred),
                settle.async_wait(net::deferred))
                .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
        (void)readyEc;
        (void)timerEc;
        if (order[0] == 1) screen->Settle();
        continue;
      }
      buffer = Allowed(output.ReadBuffer(), window);
      std::tie(ec, got) = co_await master.async_read_some(net::buffer(buffer.data(), buffer.size()), kTuple);
    } else if (ec == net::error::would_block) {
      ec = {};
    }
    if (got > 0) {
      const std::string_view text = output.Complete(got);
      if (screen) screen->Feed(text);
      if (taps.recording && !text.empty()) taps.recording->Output(text);
      if (!text.empty()) window.Sent(co_await writer.SendText(text), text.size());
      if (taps.bytes) taps.bytes->out += text.size();
      // A full small read says the terminal has more: read it in gulps.
      if (got == buffer.size()) output.Widen();
    }
    if (ec || got == 0) co_return;
  }
}

PumpTask::PumpTask(ShellProcess& shell, FrameWriter& writer, OutputWindow& window, Utf8Output& output,
                   SessionTaps taps)
    : ended_(shell.master.get_executor()) {
  net::co_spawn(shell.master.get_executor(), Run(shell, writer, window, output, taps), [this](std::exception_ptr) {
    finished_ = true;
    ended_.Wake();
  });
}

// A write the pump started may still be going on when it returns; the
// writer's buffer and the writer itself must last until it ends.
net::awaitable<void> PumpTask::Run(ShellProcess& shell, FrameWriter& writer, OutputWindow& window,
                                   Utf8Output& output, SessionTaps taps) {
  try {
    co_await PumpOutput(shell.master, writer, window, output, taps);
  } catch (const std::exception&) {
    // Out of memory, say: this session's output ends.
  }
  done_ = true;
  ended_.Wake();
  co_await writer.Drain();
}

net::awaitable<void> PumpTask::Finished() {
  while (!finished_) co_await ended_.Sleep();
}

net::awaitable<void> PumpTask::Returned(std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); !done_ && now < end; now = std::chrono::steady_clock::now()) {
    co_await ended_.SleepFor(end - now);
  }
}

net::awaitable<void> RelayInput(MessageReader& reader, ShellProcess& shell, StreamSocket& socket,
                                OutputWindow& window, bool acks, bool readonly, SessionTaps taps) {
  try {
    while (true) {
      const std::optional<MessagePart> message = co_await reader.Read();
      if (!message || !co_await ActOn(*message, shell, socket, window, acks, readonly, taps)) break;
    }
  } catch (const std::exception&) {
    // Out of memory, say: end this session only.
  }
}

Relay::Relay(Connection& connection, ShellProcess& shell, Utf8Output& output, SessionTaps taps, RelayTerms terms)
    : connection_(connection),
      shell_(shell),
      output_(output),
      taps_(taps),
      terms_(terms),
      listed_(LiveSessions::Of(connection.Socket().get_executor()), connection.Socket()),
      writer_(connection, terms.output.messageLimit),
      reader_(connection, writer_, kLongestControlMessage),
      window_(connection.Socket().get_executor(), terms.output.acks) {}

net::awaitable<void> Relay::TakeFirstMessage(std::chrono::steady_clock::duration limit) {
  StreamSocket& socket = connection_.Socket();
  // Waiting for the socket, not for a message, so that the limit cuts no
  // frame in half.
  net::steady_timer timer(socket.get_executor(), limit);
  auto [order, readyEc, timerEc] =
      co_await net::experimental::make_parallel_group(socket.async_wait(StreamSocket::wait_read, net::deferred),
                                                      timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)timerEc;
  if (order[0] != 0 || readyEc) co_return;
  try {
    const std::optional<MessagePart> message = co_await reader_.Read();
    if (message) co_await ActOn(*message, shell_, socket, window_, terms_.output.acks, terms_.readonly, taps_);
  } catch (const std::exception&) {
    // As in RelayInput: the reading ends, and with it the session.
    boost::system::error_code ignored;
    socket.shutdown(StreamSocket::shutdown_receive, ignored);
  }
}

net::awaitable<void> Relay::Run() {
  pump_.emplace(shell_, writer_, window_, output_, taps_);
  std::optional<KeepAlive> keepAlive;
  if (terms_.pingInterval.count() > 0) keepAlive.emplace(connection_, writer_, reader_, terms_.pingInterval);
  if (!shell_.endsSession) {
    co_await RelayInput(reader_, shell_, connection_.Socket(), window_, terms_.output.acks, terms_.readonly, taps_);
  } else {
    EndWatch watch(shell_);
    bool watching = true;
    WakeUpTimer watched(connection_.Socket().get_executor());
    net::co_spawn(connection_.Socket().get_executor(), WatchProgram(watch), [&](std::exception_ptr) {
      watching = false;
      watched.Wake();
    });
    co_await RelayInput(reader_, shell_, connection_.Socket(), window_, terms_.output.acks, terms_.readonly, taps_);
    watch.Cancel();
    while (watching) co_await watched.Sleep();
  }
  if (keepAlive) co_await keepAlive->Stop();
}

net::awaitable<void> Relay::WatchProgram(EndWatch& watch) {
  programEnd_ = co_await watch.Ended();
  if (!programEnd_) co_return;
  // The server's own handle on the terminal side kept the master's reads
  // from failing; without it they fail once the last output has been read,
  // which ends the pump.
  shell_.terminal.Reset();
  co_await pump_->Returned(kLastOutputLimit);
  // Ends the input loop as a client's leaving would.
  boost::system::error_code ignored;
  connection_.Socket().shutdown(StreamSocket::shutdown_receive, ignored);
}

net::awaitable<void> Relay::SayProgramEnded() {
  if (!programEnd_) co_return;
  if (terms_.notices) co_await writer_.SendControl(Opcode::kBinary, ExitNotice(*programEnd_));
  std::array<char, 125> storage;
  co_await writer_.SendControl(Opcode::kClose, ClosePayload(kCloseNormal, "", storage));
}

net::awaitable<void> Relay::Close() {
  writer_.Shutdown();
  window_.Close();
  boost::system::error_code ignored;
  connection_.Socket().close(ignored);
  if (pump_) co_await pump_->Finished();
  // A ping may still be on its way.
  co_await writer_.Drain();
}

}  // namespace xterm
