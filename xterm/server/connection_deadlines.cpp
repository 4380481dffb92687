/*
 * Closes a connection's socket when a phase outlasts its limit. The phase calls go through Arm,
 * which moves the one timer's expiry and so cancels the wait before it; some also leave or retake
 * the place among waiting connections.
 */
#include "xterm/server/connection_deadlines.h"

#include <utility>

namespace xterm {

namespace net = boost::asio;

ConnectionDeadlines::ConnectionDeadlines(StreamSocket& socket, const ConnectionLimits& limits,
                                         WaitingPlace place)
    : socket_(socket), limits_(limits), place_(std::move(place)) {
  Arm(limits_.head);
}

ConnectionDeadlines::~ConnectionDeadlines() {
  if (!watch_) return;
  // A completion already queued does not see the cancel as an error, so the null socket is what
  // stops it.
  watch_->socket = nullptr;
  watch_->timer.cancel();
}

void ConnectionDeadlines::HeadRead() {
  place_.Leave();
  Arm({});
}

void ConnectionDeadlines::BodyFollows() { Arm(limits_.head); }

void ConnectionDeadlines::Answering() { Arm(limits_.idle); }

void ConnectionDeadlines::Answered() {
  place_.Return();
  Arm(limits_.idle);
}

void ConnectionDeadlines::NextRequest() { Arm(limits_.head); }

void ConnectionDeadlines::Served() {
  place_.Leave();
  Arm({});
}

void ConnectionDeadlines::Arm(std::chrono::milliseconds limit) {
  if (limit.count() == 0) {
    // Moving the expiry cancels the pending wait, and the far time also stops a completion already
    // queued.
    if (watch_) watch_->timer.expires_at(net::steady_timer::time_point::max());
    return;
  }
  if (!watch_) watch_ = std::make_shared<Watch>(Watch{net::steady_timer(socket_.get_executor()), &socket_});
  watch_->timer.expires_after(limit);
  // The captured copy keeps the timer alive until the wait completes, even past the destructor.
  watch_->timer.async_wait([watch = watch_](const boost::system::error_code& ec) {
    // A wait that ended on time may have been queued just before the
    // deadline moved; only the deadline in force closes.
    if (ec || !watch->socket || watch->timer.expiry() > net::steady_timer::clock_type::now()) return;
    boost::system::error_code ignored;
    watch->socket->close(ignored);
  });
}

}  // namespace xterm
