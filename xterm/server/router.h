#pragma once

#include <optional>
#include <string_view>

#include "xterm/http/http_types.h"
#include "xterm/http/security_headers.h"

namespace xterm {

/// A 301 to the cleaned form of the request's path (see CleanPath), with the
/// query kept and the server's security headers; nothing when the path is
/// clean already.
std::optional<http::message_generator> RedirectToCleanPath(const Request& request,
                                                           SecurityHeaders headers = SecurityHeaders::none);

/// Takes a request below a path prefix ("/a/b", without a trailing "/")
/// in: its target becomes the path below the prefix, with the query kept,
/// and nothing is answered. The prefix itself gets a 301 to the prefix with
/// a "/", keeping the query; every other path a 404. Segments compare
/// unescaped, so "/a%2Fb" is not below "/a".
std::optional<http::message_generator> EnterBasePath(Request& request, std::string_view prefix,
                                                     SecurityHeaders headers = SecurityHeaders::none);

/// Whether the request is for the terminal endpoint: the exact path "/ws",
/// with any method and any query.
bool IsWebsocketPath(const Request& request);

}  // namespace xterm
