#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "examples/server/client_options.h"
#include "xterm/access/client_address.h"
#include "xterm/server/tls_context.h"

namespace xterm {

/// The most shells at once with --detach-timeout and no --max-sessions: a
/// kept shell outlives its tab, so closed tabs alone would otherwise add up.
/// A session holds three descriptors (its socket, the pty and the shell's
/// pidfd), so 256 of them fit the 1,024 a server started from a login shell
/// may open, with room to serve pages.
inline constexpr std::size_t kKeptSessionCap = 256;
/// The most shells at once of one user with --pam or --shell-user and no
/// --max-sessions-per-user: each holds a pty and, under PAM, a root
/// monitor, and the machine's ptys are few.
inline constexpr std::size_t kSessionsPerUser = 32;

/// The command line. Every option but the port is off unless given.
struct Options {
  int port = 23341;
  /// The path prefix the page, its files and "/ws" are served under, as
  /// in "/term", without a trailing "/"; empty for none.
  std::string basePath;
  /// Listen only on these (literals or names); every address when empty.
  std::vector<std::string> addresses;
  /// Listen on TCP (port and addresses): false only with a unixSocket and
  /// neither --port nor --address given.
  bool tcp = true;
  /// Also, or only, listen on a Unix stream socket at this path; none when
  /// empty.
  std::string unixSocket;
  /// The permission bits of the unixSocket's file.
  unsigned unixSocketMode = 0660;
  /// HTTPS when tls.certificate is set (the key then is too).
  TlsFiles tls;
  /// htpasswd-style file of users; no login when empty.
  std::string credentials;
  /// Log in with the machine's accounts through PAM, each session the
  /// user's login shell as that user.
  bool pam = false;
  /// With pam: only members of this group may log in; any when empty.
  std::string pamGroup;
  /// With pam: root may log in too.
  bool pamAllowRoot = false;
  /// With credentials: the account every shell runs as, started by the
  /// privileged helper; the server's own when empty.
  std::string shellUser;
  /// With pam or shellUser: the account the network process becomes
  /// ("nobody" unless given); empty without either.
  std::string user;
  /// Where a JSON line goes for every login, refusal and session step: a
  /// file, or "-" for standard error; nowhere when empty.
  std::string auditLog;
  /// Where the metrics are served, on a listener of their own; nowhere
  /// when empty.
  std::optional<boost::asio::ip::tcp::endpoint> metrics;
  /// Host names that may reach the server besides IP literals.
  std::vector<std::string> allowedHosts;
  /// Peers whose X-Forwarded-For names the client, and whose auth header
  /// names the user; none when empty.
  std::vector<TrustedProxy> trustedProxies;
  /// The header field in which a trusted proxy names the user that logged
  /// in; no login by a proxy when empty.
  std::string authHeader;
  /// Most shells at once; no limit when empty, kKeptSessionCap when empty
  /// with a detachTimeout.
  std::optional<std::size_t> maxSessions;
  /// Most shells at once of one login's user; no limit when empty,
  /// kSessionsPerUser when empty with pam or shellUser.
  std::optional<std::size_t> maxSessionsPerUser;
  /// How long a session outlives its connection for a client that asked to
  /// keep it; 0 ends every session with its connection.
  std::chrono::seconds detachTimeout{0};
  /// Most sessions kept without a connection at once.
  std::size_t maxDetached = 64;
  /// The name at the front of every kept-session token, telling a proxy in
  /// front of several servers which one issued it; none when empty.
  std::string instance;
  /// With a login (of our own or by a proxy) or TLS: how long the TLS
  /// handshake and a request head may take, and how long a connection may
  /// idle between requests; 0 for none.
  std::chrono::seconds headTimeout{10};
  std::chrono::seconds idleTimeout{60};
  /// What the screen models of kept sessions may hold together, in MiB.
  std::size_t keptMemoryMiB = 256;
  /// How often every WebSocket is pinged; 0 sends no pings.
  std::chrono::milliseconds pingInterval{0};
  /// Clients see the output and may resize, but type nothing.
  bool readonly = false;
  /// Options for the page's terminal widget, each key once, in the order
  /// first given.
  std::vector<ClientOption> clientOptions;
  /// The program each session runs in place of the shell, then its
  /// arguments: what follows the options; the shell when empty.
  std::vector<std::string> program;
  /// The program also takes the "arg" values of the /ws query.
  bool urlArguments = false;
  /// With urlArguments: what every value must match whole (ECMAScript), as
  /// given, and compiled once here; none when not given.
  std::string urlArgumentsPattern;
  std::optional<std::regex> urlArgumentsAllowed;
  /// Each session's working directory; the server's when empty.
  std::string cwd;
  /// NAME=VALUE entries each session's environment gets.
  std::vector<std::string> environment;
  /// Serve one session, then stop.
  bool once = false;
  /// Record every session into this directory; none when empty.
  std::string record;
  /// Recordings also hold what clients typed.
  bool recordInput = false;
  /// The most bytes a recording may hold before it stops; 0: no limit.
  std::uint64_t recordMaxSize = 0;
  /// Set when the program should stop at once with this status, after
  /// printing `message` (usage or version to stdout, an error to stderr).
  std::optional<int> exitCode;
  std::string message;
};

/// Accepts each option as --name VALUE, --name=VALUE and the single-dash
/// spellings, the flags --url-args, --once, --readonly and --record-input alone, plus
/// -h/--help and --version. The options end at "--" or at the first argument
/// that is not an option, and the program and its arguments follow. A
/// malformed command line gives status 2 with the usage; options that
/// contradict each other, an --env that is not NAME=VALUE, a client option
/// the widget would not take, a --base-path that is not a clean absolute
/// path, and a --url-args-allow that is no regular expression, give status 1.
Options ParseOptions(int argc, const char* const* argv);

}  // namespace xterm
