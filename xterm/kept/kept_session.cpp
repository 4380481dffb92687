#include "xterm/kept/kept_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "xterm/relay/session_report.h"

namespace xterm {

namespace net = boost::asio;

namespace {
// The size a terminal has until its client says otherwise.
constexpr int kDefaultCols = 80, kDefaultRows = 24;
}  // namespace

net::awaitable<std::unique_ptr<KeptSession>> StartKeptSession(const net::any_io_executor& executor,
                                                              SessionCap::Place& place, SessionRecord record,
                                                              const Events* events, MemoryBudget& memory,
                                                              const Command& command, const ShellLauncher& launcher) {
  std::optional<MemoryBudget::Share> share = memory.Open(ScreenModel::StartingBytes(kDefaultCols, kDefaultRows));
  if (!share) co_return nullptr;
  const SessionToken token = NewSessionToken();
  ShellProcess shell = co_await LaunchFor(launcher, executor, command, record.user, record.address);
  NoteShell(record, shell);
  std::string user = record.user;
  co_return std::unique_ptr<KeptSession>(new KeptSession{.shell = std::move(shell),
                                                      .screen = ScreenModel(kDefaultCols, kDefaultRows,
                                                                            ScreenModel::kScrollbackLines,
                                                                            std::move(*share)),
                                                      .output = {},
                                                      .token = token,
                                                      .key = token.Key(),
                                                      .user = std::move(user),
                                                      .place = std::move(place),
                                                      .recording = nullptr,
                                                      .record = std::move(record),
                                                      .events = events});
}

Handover::Handover(const net::any_io_executor& claimant, Unclaimed unclaimed)
    : claimant_(claimant), unclaimed_(std::move(unclaimed)), arrived_(claimant) {}

void Deliver(std::shared_ptr<Handover> claimant, std::unique_ptr<KeptSession> session) {
  // The descriptor travels bare: each loop registers only what it owns.
  UniqueFd master;
  if (session && session->shell.master.is_open()) master.Reset(session->shell.master.release());
  // Copied first, because the same call that needs the executor also moves `claimant` into the
  // handler.
  const net::any_io_executor loop = claimant->claimant_;
  net::post(loop, [self = std::move(claimant), session = std::move(session), master = std::move(master)]() mutable {
    if (session && master.Valid()) {
      session->shell.master = net::posix::stream_descriptor(self->claimant_);
      boost::system::error_code ec;
      session->shell.master.assign(master.Release(), ec);
      if (!ec) session->shell.master.non_blocking(true, ec);
    }
    // The claimant has given up and nobody will read session_, so a session goes to the callback
    // instead; a null one needs nothing.
    if (!self->waiting_) {
      if (session) self->unclaimed_(std::move(session));
      return;
    }
    // A cancel leaves no trace when nobody is waiting yet, so done_ must record the delivery for a
    // later Received.
    self->session_ = std::move(session);
    self->done_ = true;
    self->arrived_.cancel();
  });
}

net::awaitable<std::optional<std::unique_ptr<KeptSession>>> Handover::Received(
    std::chrono::steady_clock::duration limit) {
  arrived_.expires_after(limit);
  while (!done_) {
    auto [ec] = co_await arrived_.async_wait(net::as_tuple(net::use_awaitable));
    if (!ec) break;  // the limit has passed
  }
  // Checked again even after the limit: a delivery may have run between the timer's expiry and
  // this coroutine's resumption, and its session must be returned. No suspension separates this
  // check from clearing waiting_, so no delivery can slip in between.
  if (!done_) {
    waiting_ = false;
    co_return std::nullopt;
  }
  co_return std::move(session_);
}

}  // namespace xterm
