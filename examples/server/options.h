#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "xterm/access/client_address.h"
#include "xterm/server/tls_context.h"

namespace xterm {

/// The command line. Every option but the port is off unless given.
struct Options {
  int port = 23341;
  /// Listen only on these (literals or names); every address when empty.
  std::vector<std::string> addresses;
  /// HTTPS when tls.certificate is set (the key then is too).
  TlsFiles tls;
  /// htpasswd-style file of users; no login when empty.
  std::string credentials;
  /// Host names that may reach the server besides IP literals.
  std::vector<std::string> allowedHosts;
  /// Peers whose X-Forwarded-For names the client; none when empty.
  std::vector<TrustedProxy> trustedProxies;
  /// Most shells at once; no limit when empty.
  std::optional<std::size_t> maxSessions;
  /// How long a session outlives its connection for a client that asked to
  /// keep it; 0 ends every session with its connection.
  std::chrono::seconds detachTimeout{0};
  /// Most sessions kept without a connection at once.
  std::size_t maxDetached = 64;
  /// With a login or TLS: how long the TLS handshake and a request head may
  /// take, and how long a connection may idle between requests; 0 for none.
  std::chrono::seconds headTimeout{10};
  std::chrono::seconds idleTimeout{60};
  /// Set when the program should stop at once with this status, after
  /// printing `message` (usage or version to stdout, an error to stderr).
  std::optional<int> exitCode;
  std::string message;
};

/// Accepts each option as --name VALUE, --name=VALUE and the single-dash
/// spellings, plus -h/--help and --version. Parsing stops at the first
/// argument that is not an option. A malformed command line gives status 2
/// with the usage; options that contradict each other give status 1.
Options ParseOptions(int argc, const char* const* argv);

}  // namespace xterm
