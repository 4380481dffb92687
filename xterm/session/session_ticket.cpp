#include "xterm/session/session_ticket.h"

#include <optional>

#include "xterm/session/handover.h"
#include "xterm/session/serve_session.h"

namespace xterm {

namespace net = boost::asio;

net::awaitable<ClaimOutcome> ClaimSession(SessionDirectory& directory, const SessionToken& token,
                                          const std::string& user) {
  auto handover = std::make_shared<Handover>(co_await net::this_coro::executor, [&directory](auto session) {
    DetachSession(std::move(session), directory);
  });
  directory.Claim(token, user, handover);
  std::optional<std::unique_ptr<Session>> received = co_await handover->Received(kClaimLimit);
  if (!received) co_return ClaimOutcome{.session = nullptr, .busy = true};
  co_return ClaimOutcome{.session = std::move(*received), .busy = false};
}

net::awaitable<SessionTicket> IssueTicket(SessionCap& cap, SessionDirectory* directory, const SessionRequest& asked,
                                          const std::string& user, const net::ip::address& client,
                                          const Events* events) {
  SessionTicket ticket;
  // A kept session taken back brings its own place under the cap; one whose
  // holder does not let go in time is busy.
  if (directory && asked.token) {
    ClaimOutcome claimed = co_await ClaimSession(*directory, *asked.token, user);
    if (claimed.busy) {
      Report(events, RefusalEvent{.refusal = Refusal::kSessionBusy, .address = client});
      co_return ticket;
    }
    ticket.session = std::move(claimed.session);
    if (ticket.session) {
      SessionRecord& record = ticket.session->Record();
      record.address = client;
      Report(events, SessionEvent{.kind = SessionEvent::Kind::kReattached, .session = record});
      record.detached = false;
      co_return ticket;
    }
  }
  // The place is held until the shell has been reaped.
  ticket.place = cap.Take(user);
  if (!ticket.place) Report(events, RefusalEvent{.refusal = Refusal::kSessionCap, .address = client});
  co_return ticket;
}

void Abandon(SessionTicket ticket, SessionDirectory* directory) {
  if (ticket.session) DetachSession(std::move(ticket.session), *directory);
}

}  // namespace xterm
