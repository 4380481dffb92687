#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <regex>
#include <string>

#include "xterm/access/session_cap.h"
#include "xterm/events/events.h"
#include "xterm/http/connection.h"
#include "xterm/http/http_types.h"
#include "xterm/http/security_headers.h"
#include "xterm/session/session_directory.h"
#include "xterm/pty/shell_process.h"
#include "xterm/record/recording.h"
#include "xterm/screen/memory_budget.h"

namespace xterm {

/// What every session of the process shares: the cap on shells, when
/// sessions outlive their connections the directory of kept sessions and
/// the memory their screen models may hold, the security headers of a
/// refused upgrade (the 101 goes without them: it starts no document that a
/// browser would show, frame or keep); what each session runs (the shell
/// when null), and whether a program given in its place takes arguments
/// from the query (see UrlArguments); how often every connection is pinged
/// (0: never), and how clients see the terminal.
struct SessionPolicy {
  SessionCap& cap;
  SessionDirectory* kept = nullptr;
  SecurityHeaders headers = SecurityHeaders::none;
  MemoryBudget* keptMemory = nullptr;
  const Command* command = nullptr;
  bool urlArguments = false;
  /// With `urlArguments`, what every value must match whole; any when null.
  const std::regex* urlArgumentsAllowed = nullptr;
  /// How often every connection is pinged; 0: never.
  std::chrono::milliseconds pingInterval{0};
  /// A client that asks ("info=1" in the query) is told first how its
  /// terminal is served (TerminalNotice): set when there is something to
  /// tell, so that without it every client gets the bytes it always got.
  bool announce = false;
  /// Clients see the output and resize, but their input and interrupts are
  /// dropped.
  bool readonly = false;
  /// The page's widget options, a JSON object, for the notice.
  std::string clientOptions = "{}";
  /// A new session's program finds the user that logged in as XTERM_USER.
  bool userInEnvironment = false;
  /// Every session is recorded on these terms; none is when null.
  const RecordingTerms* recording = nullptr;
  /// What starts a new session's shell for the user who logged in;
  /// LaunchShell when empty.
  ShellLauncher launcher = {};
  /// Where sessions' starts, ends, detaching and taking back, and the
  /// cap's refusals, are reported; null: nowhere.
  const Events* events = nullptr;
};

/// Serves "/ws": upgrades the connection, starts a shell on a fresh pty and
/// relays both ways until the client goes away, then hangs up and reaps the
/// shell and closes the connection. `bufferedBytes` counts what the HTTP
/// layer read past the request. An upgrade beyond the cap gets 503 and
/// starts no shell. When sessions are kept and the client asks for it
/// ("session=new" in the query, or the subprotocol "xterm-session" with its
/// token in "xterm-session.TOKEN"), the session is kept instead (see
/// AskedSession and ServeSession), unless a new one finds no room in the
/// memory of kept sessions. A client that offers "xterm-session" finds it
/// named in the 101, whether sessions are kept or not. With `announce`, a
/// client that asks ("info=1" in the query) gets the terminal notice first,
/// on every claim too. A program given in place of the shell ends the
/// session when it ends: the client is told how if it asked, then the
/// connection is closed normally. With `urlArguments`, an upgrade whose
/// "arg" values are refused (see UrlArguments, with `urlArgumentsAllowed`)
/// gets 400. `user` is the login the request
/// passed, if any, and `client` the address it came from. With
/// `recording`, each new session is recorded from its start to its end, a
/// kept one across its connections.
/// `policy` comes first, so that the server's handler is this function with
/// the policy bound.
boost::asio::awaitable<void> HandleWebsocket(const SessionPolicy& policy, Connection connection, Request req,
                                             std::size_t bufferedBytes, std::string user,
                                             boost::asio::ip::address client);

/// Ends every session of the event loop that runs `loop`, kept or not, as
/// its client leaving would, and keeps sessions from detaching from now on:
/// what a stop does on each loop.
void EndSessions(const boost::asio::any_io_executor& loop);

}  // namespace xterm
