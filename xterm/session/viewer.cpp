#include "xterm/session/viewer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "xterm/protocol/control_message.h"
#include "xterm/protocol/server_messages.h"
#include "xterm/websocket/keep_alive.h"

namespace xterm {
namespace {

namespace net = boost::asio;
// What puts a viewer's terminal back to its first state before the screen
// is drawn anew (RIS).
constexpr std::string_view kFullReset = "\x1b" "c";

}  // namespace

Viewer::Viewer(Connection& connection, ViewerTerms terms)
    : connection_(connection),
      terms_(terms),
      writer_(connection, terms.output.messageLimit),
      reader_(connection, writer_, kLongestControlMessage),
      window_(connection.Socket().get_executor(), terms.output.acks) {}

net::awaitable<void> Viewer::Tell(std::string_view message) {
  co_await writer_.SendControl(terms_.output.binary ? Opcode::kText : Opcode::kBinary, message);
}

net::awaitable<void> Viewer::SendOutput(std::string_view data) {
  if (data.empty()) co_return;
  window_.Sent(co_await writer_.Send(terms_.output.binary ? Opcode::kBinary : Opcode::kText, data), data.size());
}

net::awaitable<void> Viewer::Draw(std::string_view text) { co_await SendOutput(text); }

net::awaitable<void> Viewer::Send(OutputPiece piece) {
  // Output queued while there were several viewers goes first.
  while (writingQueue_) co_await queueWritten_->Sleep();
  co_await SendOutput(terms_.output.binary ? piece.raw : piece.text);
}

void Viewer::Offer(std::shared_ptr<const OutputChunk> chunk) {
  if (behind_) return;
  queuedBytes_ += chunk->raw.size();
  queue_.push_back(std::move(chunk));
  // A viewer a window behind would only fall further: it is drawn anew.
  if (queuedBytes_ > OutputWindow::kBytes) {
    queue_.clear();
    queuedBytes_ = 0;
    behind_ = true;
  }
  if (!writingQueue_ && session_) {
    writingQueue_ = true;
    if (!queueWritten_) queueWritten_ = std::make_unique<WakeUpTimer>(connection_.Socket().get_executor());
    net::co_spawn(connection_.Socket().get_executor(), WriteQueue(*session_), [this](std::exception_ptr) {
      writingQueue_ = false;
      queueWritten_->Wake();
    });
  }
}

net::awaitable<void> Viewer::WriteQueue(Session& session) {
  while (!queue_.empty() || behind_) {
    if (window_.Room() == 0 && !co_await window_.WaitForRoom()) break;
    if (!queue_.empty()) {
      const std::shared_ptr<const OutputChunk> chunk = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= chunk->raw.size();
      co_await SendOutput(terms_.output.binary ? chunk->raw : chunk->text);
      continue;
    }
    // The screen now holds everything offered so far, and what comes next
    // is queued behind it.
    behind_ = false;
    co_await SendOutput(std::string(kFullReset) + session.Screen());
  }
  queue_.clear();
  queuedBytes_ = 0;
}

void Viewer::ProgramEnded() {
  // Ends the input loop as a client's leaving would.
  boost::system::error_code ignored;
  connection_.Socket().shutdown(StreamSocket::shutdown_receive, ignored);
}

bool Viewer::Join(Session& session) {
  if (!session.Join(*this)) return false;
  session_ = &session;
  return true;
}

net::awaitable<bool> Viewer::ActOn(const MessagePart& part, Session& session) {
  // A long message that ended with an empty frame brings nothing more.
  if (!part.whole && part.bytes.empty()) co_return true;
  const ControlAction action =
      Classify(part.bytes, part.whole, part.binary,
               {.acks = terms_.output.acks, .readonly = terms_.readonly, .binary = terms_.binaryControl});
  if (action.kind == ControlAction::Kind::kAck) {
    window_.Acknowledged(action.frames);
  } else if (action.kind == ControlAction::Kind::kResize) {
    session.Resize(action.cols, action.rows);
  } else if (action.kind == ControlAction::Kind::kInterrupt) {
    session.Interrupt();
  } else if (action.kind == ControlAction::Kind::kInput) {
    co_return co_await session.Write(part.bytes, !part.last, connection_.Socket().native_handle());
  }
  co_return true;
}

net::awaitable<void> Viewer::TakeFirstMessage(Session& session, std::chrono::steady_clock::duration limit) {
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
    if (message) co_await ActOn(*message, session);
  } catch (const std::exception&) {
    // As in Run: the reading ends, and with it the session.
    boost::system::error_code ignored;
    socket.shutdown(StreamSocket::shutdown_receive, ignored);
  }
}

net::awaitable<void> Viewer::Run(Session& session) {
  std::optional<KeepAlive> keepAlive;
  if (terms_.pingInterval.count() > 0) keepAlive.emplace(connection_, writer_, reader_, terms_.pingInterval);
  try {
    while (true) {
      const std::optional<MessagePart> message = co_await reader_.Read();
      if (!message || !co_await ActOn(*message, session)) break;
    }
  } catch (const std::exception&) {
    // Out of memory, say: end this session only.
  }
  if (keepAlive) co_await keepAlive->Stop();
}

net::awaitable<void> Viewer::SayProgramEnded(const std::optional<ProcessEnd>& end) {
  if (!end) co_return;
  if (terms_.notices) co_await Tell(ExitNotice(*end));
  co_await SayClosing(kCloseNormal, "");
}

net::awaitable<void> Viewer::SayClosing(std::uint16_t code, std::string_view reason) {
  std::array<char, 125> storage;
  co_await writer_.SendControl(Opcode::kClose, ClosePayload(code, reason, storage));
}

void Viewer::Leave(Session& session) {
  // Dropped before the window closes, so that a pump waiting for room here
  // finds the viewer gone when it wakes.
  session.Drop(*this);
  window_.Close();
}

net::awaitable<void> Viewer::Close(Session& session) {
  Leave(session);
  writer_.Shutdown();
  boost::system::error_code ignored;
  connection_.Socket().close(ignored);
  co_await session.Released(*this);
  while (writingQueue_) co_await queueWritten_->Sleep();
  // A ping may still be on its way.
  co_await writer_.Drain();
}

}  // namespace xterm
