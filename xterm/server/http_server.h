#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/ssl/context.hpp>
#include <vector>

#include "xterm/access/session_cap.h"
#include "xterm/server/admission.h"
#include "xterm/server/static_handler.h"
#include "xterm/server/tls_context.h"
#include "xterm/session/session_directory.h"

namespace xterm {

/// The router's two routes: "/ws" goes to HandleWebsocket, every other path
/// to the static handler; the gate that every request passes first, the cap
/// on shells, and the directory of kept sessions when sessions outlive their
/// connections. Made once at start-up.
struct Routes {
  const StaticHandler& handleStatic;
  const Gate& gate;
  SessionCap& sessions;
  SessionDirectory* kept = nullptr;
};

/// Options of every accepted connection: no Nagle delay for keystrokes and
/// echoes, and keep-alive probes that find a silent peer (the first after 15 s
/// idle, then every 15 s, giving up after 9).
void SetSocketOptions(boost::asio::ip::tcp::socket& socket);

/// Serves HTTP, or HTTPS while `tls` holds a context, on `acceptors` with
/// `threads` event loops, one per thread. Each connection lives on one loop
/// for its whole life. Ends when accepting fails with an error that is not
/// temporary, and returns that error; or when the acceptors are closed on
/// `acceptorLoop` (a stop): then every session is ended as its client leaving
/// would end it, and it returns success once their shells have been reaped.
boost::system::error_code Serve(boost::asio::io_context& acceptorLoop,
                                std::vector<boost::asio::ip::tcp::acceptor>& acceptors, const Routes& routes,
                                unsigned threads, const TlsContextRef& tls = nullptr);

}  // namespace xterm
