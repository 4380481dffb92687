#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "xterm/access/session_cap.h"
#include "xterm/server/connection.h"
#include "xterm/server/http_types.h"
#include "xterm/session/flow_control.h"
#include "xterm/session/frame_writer.h"

namespace xterm {

/// Serves "/ws": upgrades the connection, starts a shell on a fresh pty and
/// relays both ways until the client goes away, then hangs up and reaps the
/// shell and closes the connection. `bufferedBytes` counts what the HTTP
/// layer read past the request. An upgrade beyond the cap of `sessions` gets
/// 503 and starts no shell.
boost::asio::awaitable<void> HandleWebsocket(Connection connection, Request req, std::size_t bufferedBytes,
                                             SessionCap& sessions);

/// Sends what the pty master gives as text frames of at most 1024 bytes,
/// kept valid UTF-8, as soon as it is read: one read of up to 1024 bytes, or
/// while the terminal has more, several reads of up to 32 KiB in all whose
/// frames go out in one gather write. Reads only while `window` has room;
/// ends when a read fails or the window is closed.
boost::asio::awaitable<void> PumpOutput(boost::asio::posix::stream_descriptor& master, FrameWriter& writer,
                                        OutputWindow& window);

}  // namespace xterm
