#include "xterm/kept/kept_session_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "xterm/base/wake_up_timer.h"
#include "xterm/kept/kept_sessions.h"
#include "xterm/protocol/server_messages.h"
#include "xterm/relay/relay.h"
#include "xterm/relay/session_report.h"

namespace xterm {
namespace {

namespace net = boost::asio;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// How long a takeover lets the connection it ends take its close frame
// before shutting it altogether: one that reads nothing must not hold the
// session.
constexpr auto kCloseGrace = std::chrono::seconds(1);
// How long a connection that takes a session back is given to tell its size
// before the screen is drawn at the size it had.
constexpr auto kFirstMessageLimit = std::chrono::seconds(1);

// Hangs up and reaps the shell, as the end of a connection does for a
// session that is not kept.
net::awaitable<void> EndKeptSession(std::unique_ptr<KeptSession> session, SessionDirectory& directory) {
  session->shell.Close();
  co_await session->shell.Wait();
  ReportEnded(session->events, session->record, session->shell);
  directory.Ended(session->key);
}

// Feeds the shell's output into the screen model, and the recording, until
// `stop` is set and the master cancelled, or the shell has gone. A flood
// completes every read at once, so a cancel alone would never be seen.
net::awaitable<void> FeedScreen(KeptSession& session, const bool& stop) {
  while (!stop) {
    const std::span<char> buffer = session.output.ReadBuffer();
    auto [ec, n] = co_await session.shell.master.async_read_some(net::buffer(buffer.data(), buffer.size()), kTuple);
    if (n > 0) {
      const std::string_view text = session.output.Complete(n);
      session.screen.Feed(text);
      if (session.recording && !text.empty()) session.recording->Output(text);
    }
    // A short read says the terminal is drained: the model catches up.
    if (n < buffer.size()) session.screen.Settle();
    if (ec) co_return;
  }
}

// Sets `ended` once the program given in place of the shell has ended;
// returns without setting it after a cancel.
net::awaitable<void> NoteProgramEnd(EndWatch& watch, bool& ended) { ended = (co_await watch.Ended()).has_value(); }

// A detached session and what wakes its keeper. It is listed on its loop as
// soon as it is made, so a claim finds it even before its keeper runs.
struct Keeper {
  Keeper(std::unique_ptr<KeptSession> kept, SessionDirectory& directory)
      : session(std::move(kept)),
        deadline(session->shell.master.get_executor(), directory.Timeout()),
        holder(*session, [this] { deadline.cancel(); }, true),
        listed(std::in_place, KeptSessions::Of(deadline.get_executor()), holder) {}

  std::unique_ptr<KeptSession> session;
  net::steady_timer deadline;
  KeptSessions::Holder holder;
  std::optional<KeptSessions::Entry> listed;
};

net::awaitable<void> KeepDetached(std::unique_ptr<Keeper> keeper, SessionDirectory& directory) {
  // Plain references: lambdas may not capture structured bindings in every
  // compiler this builds with.
  std::unique_ptr<KeptSession>& session = keeper->session;
  net::steady_timer& deadline = keeper->deadline;
  KeptSessions::Holder& holder = keeper->holder;
  std::optional<KeptSessions::Entry>& listed = keeper->listed;
  const auto executor = deadline.get_executor();
  KeptSessions& here = KeptSessions::Of(executor);
  directory.Detached(session->key, executor, session->user);

  bool fed = false, stopFeeding = false;
  WakeUpTimer feedEnded(executor);
  net::co_spawn(executor, FeedScreen(*session, stopFeeding), [&](std::exception_ptr) {
    fed = true;
    feedEnded.Wake();
    deadline.cancel();
  });
  // A program given in place of the shell ends the session, detached too.
  std::optional<EndWatch> watch;
  bool programEnded = false, watching = session->shell.endsSession;
  WakeUpTimer watchEnded(executor);
  if (watching) {
    watch.emplace(session->shell);
    net::co_spawn(executor, NoteProgramEnd(*watch, programEnded), [&](std::exception_ptr) {
      watching = false;
      watchEnded.Wake();
      deadline.cancel();
    });
  }
  while (!holder.claimant && !holder.end && !fed && !programEnded && !here.Stopping()) {
    auto [ec] = co_await deadline.async_wait(kTuple);
    if (!ec) break;  // the timeout has passed
  }
  const bool shellGone = fed || programEnded;
  stopFeeding = true;
  session->shell.master.cancel();
  if (watch) watch->Cancel();
  while (!fed) co_await feedEnded.Sleep();
  while (watching) co_await watchEnded.Sleep();
  listed.reset();
  if (holder.claimant && !holder.end && !shellGone && !here.Stopping()) {
    Deliver(std::move(holder.claimant), std::move(session));
    co_return;
  }
  if (holder.claimant) Deliver(std::move(holder.claimant), nullptr);
  co_await EndKeptSession(std::move(session), directory);
}

}  // namespace

net::awaitable<ClaimOutcome> ClaimKeptSession(SessionDirectory& directory, const SessionToken& token,
                                              const std::string& user) {
  auto handover = std::make_shared<Handover>(co_await net::this_coro::executor, [&directory](auto session) {
    DetachKeptSession(std::move(session), directory);
  });
  directory.Claim(token, user, handover);
  std::optional<std::unique_ptr<KeptSession>> received = co_await handover->Received(kClaimLimit);
  if (!received) co_return ClaimOutcome{.session = nullptr, .busy = true};
  co_return ClaimOutcome{.session = std::move(*received), .busy = false};
}

void DetachKeptSession(std::unique_ptr<KeptSession> session, SessionDirectory& directory) {
  // One that was kept without a connection already (a claimant that gave
  // up on it) is no news.
  if (!session->record.detached) {
    session->record.detached = true;
    Report(session->events, SessionEvent{.kind = SessionEvent::Kind::kDetached, .session = session->record});
  }
  const auto executor = session->shell.master.get_executor();
  net::co_spawn(executor, KeepDetached(std::make_unique<Keeper>(std::move(session), directory), directory),
                [](std::exception_ptr) {});
}

net::awaitable<void> ServeKeptSession(Connection connection, std::unique_ptr<KeptSession> session, bool resumed,
                                      RelayTerms terms, SessionDirectory& directory, std::string_view notice) {
  StreamSocket& socket = connection.Socket();
  const auto executor = socket.get_executor();
  KeptSessions& here = KeptSessions::Of(executor);
  // Each claim retires the token it came with.
  if (resumed) {
    std::string previous = std::move(session->key);
    session->token = NewSessionToken();
    session->key = session->token.Key();
    directory.Renamed(std::move(previous), session->key);
  }
  // Waking ends the reading at once, so that a takeover can still send its
  // close frame, and shuts the connection altogether a moment later, which
  // ends a write that a client reading nothing holds up.
  net::steady_timer cutOff(executor);
  KeptSessions::Holder holder(*session, [&socket, &cutOff] {
    boost::system::error_code ignored;
    socket.shutdown(StreamSocket::shutdown_receive, ignored);
    cutOff.expires_after(kCloseGrace);
    cutOff.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) socket.shutdown(StreamSocket::shutdown_both, ec);
    });
  });
  std::optional<KeptSessions::Entry> listed(std::in_place, here, holder);
  directory.Attached(session->key, executor);

  Relay relay(connection, session->shell, session->output,
              {&session->screen, session->recording.get(), &session->record.bytes}, terms);
  if (!notice.empty()) co_await relay.Writer().SendControl(Opcode::kBinary, notice);
  co_await relay.Writer().SendControl(Opcode::kBinary, SessionMessage(session->token, directory.Instance(), resumed));
  if (resumed) {
    // The page tells its size first; a screen drawn at the old one would
    // wrap wrongly in a window that has changed meanwhile.
    co_await relay.TakeFirstMessage(kFirstMessageLimit);
    const std::string screen = session->screen.Serialize();
    relay.Window().Sent(co_await relay.Writer().SendText(screen), screen.size());
  }
  co_await relay.Run();

  // The pump stops; the terminal stays open.
  const bool shellGone = relay.ShellGone() || relay.ProgramEnd();
  relay.Window().Close();
  session->shell.master.cancel();
  const auto handingOver = [&] { return holder.claimant && !holder.end && !shellGone && !here.Stopping(); };
  if (handingOver()) {
    std::array<char, 125> storage;
    co_await relay.Writer().SendControl(Opcode::kClose, ClosePayload(kCloseTakenOver, "taken over", storage));
  }
  co_await relay.SayProgramEnded();
  co_await relay.Close();
  listed.reset();

  // A claim may also have come while the connection was winding down.
  if (handingOver()) {
    Report(session->events, SessionEvent{.kind = SessionEvent::Kind::kTakenOver, .session = session->record});
    Deliver(std::move(holder.claimant), std::move(session));
    co_return;
  }
  if (holder.claimant) Deliver(std::move(holder.claimant), nullptr);
  if (holder.end || shellGone || here.Stopping()) {
    co_await EndKeptSession(std::move(session), directory);
  } else {
    DetachKeptSession(std::move(session), directory);
  }
}

}  // namespace xterm
