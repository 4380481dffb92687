#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "xterm/access/session_cap.h"
#include "xterm/server/connection.h"
#include "xterm/server/http_types.h"
#include "xterm/session/session_directory.h"

namespace xterm {

/// What every session of the process shares: the cap on shells and, when
/// sessions outlive their connections, the directory of kept sessions.
struct SessionPolicy {
  SessionCap& cap;
  SessionDirectory* kept = nullptr;
};

/// Serves "/ws": upgrades the connection, starts a shell on a fresh pty and
/// relays both ways until the client goes away, then hangs up and reaps the
/// shell and closes the connection. `bufferedBytes` counts what the HTTP
/// layer read past the request. An upgrade beyond the cap gets 503 and
/// starts no shell. When sessions are kept and the client asks for it in the
/// query ("session=new" or "session=TOKEN"), the session is kept instead:
/// see ServeKeptSession. `user` is the login the request passed, if any.
boost::asio::awaitable<void> HandleWebsocket(Connection connection, Request req, std::size_t bufferedBytes,
                                             const SessionPolicy& policy, std::string user = {});

}  // namespace xterm
