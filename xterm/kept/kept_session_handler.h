#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "xterm/http/connection.h"
#include "xterm/kept/kept_session.h"
#include "xterm/kept/session_directory.h"
#include "xterm/relay/relay.h"

namespace xterm {

/// How long a claim waits for the holder to give the session up.
inline constexpr std::chrono::seconds kClaimLimit{5};

/// What a claim gives: the session, registered on the caller's loop, or
/// null when there is none of that token for that user; `busy` when its
/// holder did not give it up within kClaimLimit (it is kept detached on the
/// caller's loop once it comes, so that a later claim finds it).
struct ClaimOutcome {
  std::unique_ptr<KeptSession> session;
  bool busy = false;
};

/// The session of `token`, taken from whoever holds it (a connection, which
/// is closed with kCloseTakenOver, or the keeper of a detached session), if
/// it exists and was started by `user`.
boost::asio::awaitable<ClaimOutcome> ClaimKeptSession(SessionDirectory& directory, const SessionToken& token,
                                                      const std::string& user);

/// Serves a kept session on an upgraded connection. A session taken back
/// gets a new token, and the one it was claimed with dies. The first message
/// is the binary `notice` when there is one; then a binary
/// {"type":"session","token":"…","resumed":true|false};
/// then, if `resumed`, the session's screen as text frames, drawn at the
/// size the client's first message gives if it comes within a second; then
/// the shell's output as usual, relayed on `terms`. When the connection
/// ends the session is detached, unless its shell has gone, another
/// connection claimed it, or the server is stopping. A program given in
/// place of the shell ends the session when it ends, after telling the
/// client how if it asked for notices.
boost::asio::awaitable<void> ServeKeptSession(Connection connection, std::unique_ptr<KeptSession> session,
                                              bool resumed, RelayTerms terms, SessionDirectory& directory,
                                              std::string_view notice);

/// Keeps a session without a connection on its loop: its output goes on
/// into its screen model until a claim takes it, or the directory's timeout
/// passes, an eviction or a stop comes, or the shell ends (a program given
/// in its place, as soon as it ends); then the session is ended as a
/// connection's end ends a session that is not kept.
void DetachKeptSession(std::unique_ptr<KeptSession> session, SessionDirectory& directory);

}  // namespace xterm
