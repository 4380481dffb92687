#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "xterm/http/connection.h"
#include "xterm/session/session.h"
#include "xterm/session/session_directory.h"
#include "xterm/session/viewer.h"

namespace xterm {

/// Serves `session`, taken back by a claim when `resumed`, on an upgraded
/// connection, relayed on `terms`, until the client goes away. The first
/// message is the server's `notice` when there
/// is one. A kept session (with `directory`, where it is found) is then
/// told by a {"type":"session","token":"…","resumed":BOOL}; one taken back
/// gets a new token, the one it was claimed with dies, and its
/// screen follows, drawn at the size the client's first message gives if it
/// comes within a second. When the connection ends, a session that is not
/// kept ends; a kept one is detached, unless its shell has gone, another
/// connection claimed it, or the server is stopping. A program given in
/// place of the shell ends the session when it ends, after telling the
/// client how if it asked for notices.
boost::asio::awaitable<void> ServeSession(Connection& connection, std::unique_ptr<Session> session, bool resumed,
                                          ViewerTerms terms, SessionDirectory* directory, std::string_view notice);

/// Keeps a kept session without a connection on its loop: its output goes
/// on into its screen model until a claim takes it, or the directory's
/// timeout passes, an eviction or a stop comes, or the shell ends (a program
/// given in its place, as soon as it ends); then the session ends.
void DetachSession(std::unique_ptr<Session> session, SessionDirectory& directory);

}  // namespace xterm
