#pragma once

#include <optional>

#include "xterm/http/http_types.h"

namespace xterm {

/// A 301 to the cleaned form of the request's path (see CleanPath), with the
/// query kept; nothing when the path is clean already.
std::optional<http::message_generator> RedirectToCleanPath(const Request& request);

/// Whether the request is for the terminal endpoint: the exact path "/ws",
/// with any method and any query.
bool IsWebsocketPath(const Request& request);

}  // namespace xterm
