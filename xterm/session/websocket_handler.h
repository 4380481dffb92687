#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "xterm/server/http_types.h"
#include "xterm/session/frame_writer.h"

namespace xterm {

/// Serves "/ws": upgrades the connection, starts a shell on a fresh pty and
/// relays both ways until the client goes away, then hangs up and reaps the
/// shell and closes the connection. `buffered` holds whatever the HTTP layer
/// read past the request.
boost::asio::awaitable<void> HandleWebsocket(boost::asio::ip::tcp::socket socket, Request req,
                                             const boost::beast::flat_buffer& buffered);

/// Sends each read of up to 1024 bytes from the pty master as one text
/// message, kept valid UTF-8; ends when a read fails.
boost::asio::awaitable<void> PumpOutput(boost::asio::posix::stream_descriptor& master, FrameWriter& writer);

}  // namespace xterm
