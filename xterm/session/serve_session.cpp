#include "xterm/session/serve_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "xterm/protocol/server_messages.h"
#include "xterm/session/handover.h"
#include "xterm/session/loop_sessions.h"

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

// What wakes the holder of a session served on a connection. A kept
// session's holder is woken by a claim, an eviction or a stop: the reading
// ends at once, so that a takeover can still send its close frame, and the
// connection shuts altogether a moment later, which ends a write that a
// client reading nothing holds up. A stop, the only thing that wakes the
// holder of any other session, shuts the connection at once.
struct ConnectionCut {
  StreamSocket& socket;
  LoopSessions& here;
  bool kept;
  std::unique_ptr<net::steady_timer> timer;

  void operator()() {
    boost::system::error_code ignored;
    if (!kept || here.Stopping()) {
      socket.shutdown(StreamSocket::shutdown_both, ignored);
      return;
    }
    socket.shutdown(StreamSocket::shutdown_receive, ignored);
    timer = std::make_unique<net::steady_timer>(socket.get_executor(), kCloseGrace);
    timer->async_wait([this](boost::system::error_code ec) {
      if (!ec) socket.shutdown(StreamSocket::shutdown_both, ec);
    });
  }
};

// Ends a kept session and takes it out of the directory.
net::awaitable<void> EndKept(std::unique_ptr<Session> session, SessionDirectory& directory) {
  co_await session->End();
  co_await session->Finished();
  directory.Ended(session->Key());
}

// Gives a paused session to its claimant.
net::awaitable<void> HandOver(std::shared_ptr<Handover> claimant, std::unique_ptr<Session> session) {
  co_await session->Pause();
  co_await session->Finished();
  Deliver(std::move(claimant), std::move(session));
}

// A detached session and what wakes its keeper. It is listed on its loop as
// soon as it is made, so a claim finds it even before its keeper runs.
struct Keeper {
  Keeper(std::unique_ptr<Session> kept, SessionDirectory& directory)
      : session(std::move(kept)),
        deadline(session->Loop(), directory.Timeout()),
        holder(*session, [this] { deadline.cancel(); }, true),
        listed(std::in_place, LoopSessions::Of(deadline.get_executor()), holder) {}

  std::unique_ptr<Session> session;
  net::steady_timer deadline;
  LoopSessions::Holder holder;
  std::optional<LoopSessions::Entry> listed;
};

net::awaitable<void> KeepDetached(std::unique_ptr<Keeper> keeper, SessionDirectory& directory) {
  std::unique_ptr<Session>& session = keeper->session;
  net::steady_timer& deadline = keeper->deadline;
  LoopSessions::Holder& holder = keeper->holder;
  LoopSessions& here = LoopSessions::Of(deadline.get_executor());
  directory.Detached(session->Key(), deadline.get_executor(), session->Record().user);

  // The pump goes on feeding the screen model; it and a program given in
  // place of the shell say when they end.
  session->OnChange([&deadline] { deadline.cancel(); });
  if (!session->Running()) session->Run();
  const auto shellGone = [&] { return session->ShellGone() || session->ProgramEnd().has_value(); };
  while (!holder.claimant && !holder.end && !shellGone() && !here.Stopping()) {
    auto [ec] = co_await deadline.async_wait(kTuple);
    if (!ec) break;  // the timeout has passed
  }
  session->OnChange(nullptr);
  keeper->listed.reset();
  if (holder.claimant && !holder.end && !shellGone() && !here.Stopping()) {
    co_await HandOver(std::move(holder.claimant), std::move(session));
    co_return;
  }
  if (holder.claimant) Deliver(std::move(holder.claimant), nullptr);
  co_await EndKept(std::move(session), directory);
}

}  // namespace

void DetachSession(std::unique_ptr<Session> session, SessionDirectory& directory) {
  // One that was kept without a connection already (a claimant that gave
  // up on it) is no news.
  SessionRecord& record = session->Record();
  if (!record.detached) {
    record.detached = true;
    Report(session->EventsTo(), SessionEvent{.kind = SessionEvent::Kind::kDetached, .session = record});
  }
  const auto loop = session->Loop();
  net::co_spawn(loop, KeepDetached(std::make_unique<Keeper>(std::move(session), directory), directory),
                [](std::exception_ptr) {});
}

net::awaitable<void> ServeSession(Connection& connection, std::unique_ptr<Session> session, bool resumed,
                                  ViewerTerms terms, SessionDirectory* directory, std::string_view notice) {
  StreamSocket& socket = connection.Socket();
  const auto executor = socket.get_executor();
  LoopSessions& here = LoopSessions::Of(executor);
  const bool kept = session->Kept() && directory;
  // Each claim retires the token it came with.
  if (kept && resumed) {
    std::string previous = session->Renew();
    directory->Renamed(std::move(previous), session->Key());
  }
  ConnectionCut cut{.socket = socket, .here = here, .kept = kept, .timer = nullptr};
  LoopSessions::Holder holder(*session, std::ref(cut));
  std::optional<LoopSessions::Entry> listed(std::in_place, here, holder);
  if (kept) directory->Attached(session->Key(), executor);

  Viewer viewer(connection, terms);
  if (terms.binaryControl || terms.output.binary) {
    co_await viewer.Tell(ModesMessage(terms.binaryControl, terms.output.binary));
  }
  if (!notice.empty()) co_await viewer.Tell(notice);
  if (kept) co_await viewer.Tell(SessionMessage(session->Token(), directory->Instance(), resumed));
  if (resumed) {
    // The page tells its size first; a screen drawn at the old one would
    // wrap wrongly in a window that has changed meanwhile.
    co_await viewer.TakeFirstMessage(*session, kFirstMessageLimit);
    co_await viewer.Draw(session->Screen());
  }
  viewer.Join(*session);
  if (!session->Running()) session->Run();
  co_await viewer.Run(*session);

  const bool shellGone = session->ShellGone() || session->ProgramEnd();
  viewer.Leave(*session);
  const auto handingOver = [&] { return holder.claimant && !holder.end && !shellGone && !here.Stopping(); };
  if (handingOver()) co_await viewer.SayClosing(kCloseTakenOver, "taken over");
  co_await viewer.SayProgramEnded(session->ProgramEnd());
  if (!kept) {
    // The shell is reaped before the connection closes.
    co_await session->End();
    co_await viewer.Close(*session);
    co_await session->Finished();
    co_return;
  }
  co_await viewer.Close(*session);
  listed.reset();

  // A claim may also have come while the connection was winding down.
  if (handingOver()) {
    Report(session->EventsTo(), SessionEvent{.kind = SessionEvent::Kind::kTakenOver, .session = session->Record()});
    co_await HandOver(std::move(holder.claimant), std::move(session));
    co_return;
  }
  if (holder.claimant) Deliver(std::move(holder.claimant), nullptr);
  if (holder.end || shellGone || here.Stopping()) {
    co_await EndKept(std::move(session), *directory);
  } else {
    DetachSession(std::move(session), *directory);
  }
}

}  // namespace xterm
