#pragma once

#include <string>
#include <string_view>

#include "xterm/http/http_types.h"
#include "xterm/http/security_headers.h"

namespace xterm {

/// Makes `response` a short plain-text answer: `text` as its body, marked
/// as UTF-8 text that browsers must not sniff as anything else. The headers
/// go after any the caller has set already.
void SetPlainText(http::response<http::string_body>& response, std::string text);

/// The plain-text 404 that every path naming nothing gets, with the
/// server's security headers.
http::message_generator NotFound(const Request& request, SecurityHeaders headers);

/// The whole of a plain-text answer that ends the connection, for the
/// moments when there is no request to answer in kind: `text` after a
/// status line, the content type, "Connection: close" and the server's
/// security headers; the close marks the body's end.
std::string PlainAnswerThenClose(http::status status, std::string_view text, SecurityHeaders headers);

}  // namespace xterm
