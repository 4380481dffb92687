#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <vector>

#include "xterm/access/client_address.h"
#include "xterm/access/host_check.h"
#include "xterm/access/peer.h"
#include "xterm/access/verifier.h"
#include "xterm/events/events.h"
#include "xterm/http/http_types.h"
#include "xterm/http/security_headers.h"

namespace xterm {

/// Who may be served: the Host names that may reach the server and, with a
/// login, the verifier of its credentials and the proxies whose word on the
/// client's address is taken; or, for a login by a proxy, the header field
/// in which those proxies name the user. All off by default. Its refusals
/// carry the server's security headers.
struct Gate {
  HostPolicy hosts;
  Verifier* verifier = nullptr;
  /// What the verifier checks Basic logins against, as reports name it:
  /// "basic" for a credentials file, "pam" for the machine's accounts.
  std::string_view verifierMethod = "basic";
  SecurityHeaders headers = SecurityHeaders::none;
  std::vector<TrustedProxy> trustedProxies;
  /// The field that names the user (see LoginByHeader); none when empty.
  /// Never set beside a verifier.
  std::string authHeader;
  /// Where logins and refusals are reported; null: nowhere.
  const Events* events = nullptr;
};

/// The realm that browsers show in their login prompt.
inline constexpr std::string_view kRealm = "xterm-server";

/// What the gate decided: the refusal to send instead of going on (403 for
/// a Host that is not allowed, 401 without valid credentials (or, with
/// authHeader, 401 without the field and 403 from an untrusted peer or for
/// a name refused), 429 and a
/// close while earlier failures refuse this client's checks, 503 and a
/// close while too many checks wait for the hashing thread), or none and
/// the user that logged in (empty without a login); and the client's
/// address, as the count of failed logins takes it (see ClientAddress).
struct Admission {
  std::optional<http::message_generator> refusal;
  std::string user;
  boost::asio::ip::address client;
};

/// Runs before any handler, for every request and the WebSocket upgrade,
/// from `peer` (a TCP peer, or the Unix socket: `peer.overUnixSocket`);
/// failed logins count against the client's address (see ClientAddress).
/// The Host rule is the same for both: over the Unix socket it applies to
/// the Host the proxy passes. Reports to `gate.events` every refusal, every
/// login that failed (a request without credentials is asked for them, and
/// is no failure), and the logins that open a WebSocket, which start or
/// take back a session (every other request of a page would repeat them).
boost::asio::awaitable<Admission> Admit(const Request& request, const Gate& gate, Peer peer);

}  // namespace xterm
