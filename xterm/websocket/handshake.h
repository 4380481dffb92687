#pragma once

#include <boost/beast/http/rfc7230.hpp>
#include <string>
#include <string_view>

#include "xterm/http/http_types.h"

namespace xterm {

/// The server side of the WebSocket opening handshake. Nothing in it can be
/// set: no handshake time-out, no compression, and the same-origin rule for
/// the Origin header. Subprotocols are the route's to choose.
struct Upgrader {
  /// Checks the request in order; gives 101 with the accept value on success,
  /// or the status of the first check that failed (400, 405 or 403).
  struct Verdict {
    http::status status;
    std::string accept;
  };
  Verdict Check(const Request& req) const;
};

/// The process's upgrade settings.
inline constexpr Upgrader upgrader{};

/// A request without Origin passes; otherwise the Origin URL's host (with
/// port, as written) must equal the Host header, ignoring ASCII case.
bool SameOrigin(const Request& req);

/// Base64 of the SHA-1 of `key` and the protocol's GUID.
std::string AcceptValue(std::string_view key);

/// Calls `visit` with each subprotocol the request offers in its
/// Sec-WebSocket-Protocol headers, in order.
template <typename Visit>
void ForEachProtocol(const Request& req, Visit&& visit) {
  for (auto it = req.find(http::field::sec_websocket_protocol);
       it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    for (const auto protocol : http::token_list(it->value())) visit(std::string_view(protocol));
  }
}

/// The exact reply that switches the connection to WebSocket; it names
/// `protocol` when one was chosen from those the client offered.
std::string SwitchingProtocols(std::string_view accept, std::string_view protocol = {});

/// The error answer for a failed check: the reason phrase as plain text.
http::response<http::string_body> HandshakeError(http::status status, unsigned version);

}  // namespace xterm
