#pragma once

#include <optional>

#include "xterm/http/http_types.h"
#include "xterm/http/security_headers.h"

namespace xterm {

/// A 301 to the cleaned form of the request's path (see CleanPath), with the
/// query kept and the server's security headers; nothing when the path is
/// clean already.
std::optional<http::message_generator> RedirectToCleanPath(const Request& request,
                                                           SecurityHeaders headers = SecurityHeaders::none);

/// Whether the request is for the terminal endpoint: the exact path "/ws",
/// with any method and any query.
bool IsWebsocketPath(const Request& request);

}  // namespace xterm
