#pragma once

#include <boost/beast/http/empty_body.hpp>

#include <utility>

#include "xterm/http/http_date.h"
#include "xterm/http/http_types.h"
#include "xterm/http/security_headers.h"

namespace xterm {

/// Finishes an answer to `request`: its HTTP version and keep-alive, the
/// Date, the server's security headers, and the Content-Length of the body.
/// A HEAD request gets the same headers, with the body's length, and no body.
template <class Body>
http::message_generator Respond(const Request& request, http::response<Body> response, SecurityHeaders headers) {
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  response.set(http::field::date, HttpDate());
  AddSecurityHeaders(response, headers);
  response.prepare_payload();
  if (request.method() != http::verb::head) return response;
  return http::response<http::empty_body>(std::move(response.base()));
}

}  // namespace xterm
