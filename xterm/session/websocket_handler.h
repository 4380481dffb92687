#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "xterm/access/session_cap.h"
#include "xterm/server/connection.h"
#include "xterm/server/http_types.h"
#include "xterm/session/frame_writer.h"

namespace xterm {

/// Serves "/ws": upgrades the connection, starts a shell on a fresh pty and
/// relays both ways until the client goes away, then hangs up and reaps the
/// shell and closes the connection. `bufferedBytes` counts what the HTTP
/// layer read past the request. An upgrade beyond the cap of `sessions` gets
/// 503 and starts no shell.
boost::asio::awaitable<void> HandleWebsocket(Connection connection, Request req, std::size_t bufferedBytes,
                                             SessionCap& sessions);

/// Sends each read of up to 1024 bytes from the pty master as one text
/// message, kept valid UTF-8; ends when a read fails.
boost::asio::awaitable<void> PumpOutput(boost::asio::posix::stream_descriptor& master, FrameWriter& writer);

}  // namespace xterm
