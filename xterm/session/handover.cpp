#include "xterm/session/handover.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace xterm {

namespace net = boost::asio;

Handover::Handover(const net::any_io_executor& claimant, Unclaimed unclaimed)
    : claimant_(claimant), unclaimed_(std::move(unclaimed)), arrived_(claimant) {}

void Deliver(std::shared_ptr<Handover> claimant, std::unique_ptr<Session> session) {
  // The descriptor travels bare: each loop registers only what it owns.
  UniqueFd master;
  if (session) master = session->ReleaseMaster();
  const net::any_io_executor loop = claimant->claimant_;
  net::post(loop, [self = std::move(claimant), session = std::move(session), master = std::move(master)]() mutable {
    if (session) session->AdoptMaster(self->claimant_, std::move(master));
    if (!self->waiting_) {
      if (session) self->unclaimed_(std::move(session));
      return;
    }
    self->session_ = std::move(session);
    self->done_ = true;
    self->arrived_.cancel();
  });
}

net::awaitable<std::optional<std::unique_ptr<Session>>> Handover::Received(std::chrono::steady_clock::duration limit) {
  arrived_.expires_after(limit);
  while (!done_) {
    auto [ec] = co_await arrived_.async_wait(net::as_tuple(net::use_awaitable));
    if (!ec) break;  // the limit has passed
  }
  if (!done_) {
    waiting_ = false;
    co_return std::nullopt;
  }
  co_return std::move(session_);
}

}  // namespace xterm
