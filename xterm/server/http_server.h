#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "xterm/access/admission.h"
#include "xterm/access/session_cap.h"
#include "xterm/http/connection.h"
#include "xterm/http/http_types.h"
#include "xterm/server/connection_limits.h"
#include "xterm/files/static_handler.h"
#include "xterm/server/tls_context.h"

namespace xterm {

/// Takes a connection whose request asked for "/ws" and passed the gate: the
/// request, how many bytes the HTTP layer read past it, and the user that
/// logged in (empty without a login) and the client's address (see
/// Admission). The connection is its own from then on.
using WebsocketHandler = std::function<boost::asio::awaitable<void>(Connection, Request, std::size_t bufferedBytes,
                                                                    std::string user, boost::asio::ip::address client)>;

/// Answers every request that the other routes leave: the static files,
/// by one handler or by several the program chooses among per request.
using StaticRoute = std::function<http::message_generator(const Request&)>;

/// Ends every session of one event loop as its client leaving would; called
/// on that loop, for each loop, when serving stops.
using SessionsEnder = std::function<void(const boost::asio::any_io_executor& loop)>;

/// The router's two routes: "/ws" goes to `handleWebsocket`, every other
/// path to the static route; the gate that every request passes first,
/// the cap on shells, whose count a stop waits on, the hook that ends the
/// sessions, and the security headers of the server's own answers
/// (redirects, malformed requests); the path prefix both routes live
/// under ("" for none, else as EnterBasePath takes it); and what ends the
/// threads that hand work back to the loops. Made once at start-up, where
/// the program is put together.
struct Routes {
  StaticRoute handleStatic;
  const Gate& gate;
  const SessionCap& sessions;
  WebsocketHandler handleWebsocket;
  SessionsEnder endSessions;
  SecurityHeaders headers = SecurityHeaders::none;
  std::string basePath = {};
  /// Called once every loop has returned and while all are still alive,
  /// after the verifier's worker has stopped; none when empty.
  std::function<void()> stopWorkers = {};
};

/// Options of every connection accepted over TCP: no Nagle delay for
/// keystrokes and echoes, and keep-alive probes that find a silent peer (the
/// first after 15 s idle, then every 15 s, giving up after 9).
void SetSocketOptions(boost::asio::ip::tcp::socket& socket);

/// The sockets a server listens on: TCP's, and the Unix socket's when it
/// has one. Closing them all is what stops serving.
struct Listeners {
  std::vector<boost::asio::ip::tcp::acceptor> tcp;
  std::vector<boost::asio::local::stream_protocol::acceptor> local;

  bool Open() const;
  void Close();
};

/// Serves HTTP, or HTTPS while `tls` holds a context, on `listeners` with
/// `threads` event loops, one per thread. Each connection lives on one loop
/// for its whole life, and is held to `limits` until it is served. Ends
/// when accepting fails with an error that is not temporary, and returns
/// that error; or when the acceptors are closed on `acceptorLoop` (a stop):
/// then every session is ended as its client leaving would end it, and it
/// returns success once their shells have been reaped.
boost::system::error_code Serve(boost::asio::io_context& acceptorLoop, Listeners& listeners, const Routes& routes,
                                unsigned threads, const TlsContextRef& tls = nullptr,
                                const ConnectionLimits& limits = {});

}  // namespace xterm
