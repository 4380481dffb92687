#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "xterm/access/session_cap.h"
#include "xterm/events/events.h"
#include "xterm/protocol/session_token.h"
#include "xterm/session/session.h"
#include "xterm/session/session_directory.h"

namespace xterm {

/// How long a claim waits for the holder to give the session up.
inline constexpr std::chrono::seconds kClaimLimit{5};

/// What a claim gives: the session, registered on the caller's loop, or
/// null when there is none of that token for that user; `busy` when its
/// holder did not give it up within kClaimLimit (it is kept detached on the
/// caller's loop once it comes, so that a later claim finds it).
struct ClaimOutcome {
  std::unique_ptr<Session> session;
  bool busy = false;
};

/// The kept session of `token`, taken from whoever holds it (a connection,
/// which is closed with kCloseTakenOver, or the keeper of a detached
/// session), if it exists and was started by `user`.
boost::asio::awaitable<ClaimOutcome> ClaimSession(SessionDirectory& directory, const SessionToken& token,
                                                  const std::string& user);

/// What a connection is given before its upgrade is answered, its ticket:
/// the kept session it took back, or a place under the cap for a new one;
/// neither when it is refused (503), as the cap is full or the holder of
/// the session it claimed did not let go in time.
struct SessionTicket {
  std::unique_ptr<Session> session;
  SessionCap::Place place;
  bool Issued() const { return session || place; }
};

/// Takes back the session of the client's token (`asked`, from `directory`)
/// for `user`, reported as taken back to `client`; failing that, takes a
/// place under `cap`. Refusals are reported.
boost::asio::awaitable<SessionTicket> IssueTicket(SessionCap& cap, SessionDirectory* directory,
                                                  const SessionRequest& asked, const std::string& user,
                                                  const boost::asio::ip::address& client, const Events* events);

/// What becomes of a ticket whose upgrade could not be answered: a session
/// taken back is kept detached.
void Abandon(SessionTicket ticket, SessionDirectory* directory);

}  // namespace xterm
