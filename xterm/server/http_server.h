#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "xterm/server/static_handler.h"

namespace xterm {

/// The router's two routes: "/ws" goes to HandleWebsocket, every other path
/// to the static handler. Made once at start-up, read-only afterwards.
struct Routes {
  const StaticHandler& handleStatic;
};

/// Options of every accepted connection: no Nagle delay for keystrokes and
/// echoes, and keep-alive probes that find a silent peer (the first after 15 s
/// idle, then every 15 s, giving up after 9).
void SetSocketOptions(boost::asio::ip::tcp::socket& socket);

/// Binds ":port" on every local address: one dual-stack IPv6 socket, or IPv4
/// where the machine has no IPv6.
boost::asio::ip::tcp::acceptor Listen(boost::asio::io_context& io, unsigned short port,
                                      boost::system::error_code& ec);

/// Serves HTTP on `acceptor` with `threads` event loops, one per thread, until
/// accepting fails with an error that is not temporary; returns that error.
/// Each connection lives on one loop for its whole life.
boost::system::error_code Serve(boost::asio::io_context& acceptorLoop, boost::asio::ip::tcp::acceptor& acceptor,
                                const Routes& routes, unsigned threads);

}  // namespace xterm
