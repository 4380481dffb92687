// The web terminal server: serves the page and gives every WebSocket
// connection to "/ws" its own shell on a fresh pseudo-terminal.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "examples/server/asking_page.h"
#include "examples/server/control_signals.h"
#include "examples/server/options.h"
#include "examples/server/server_files.h"
#include "examples/server/session_command.h"
#include "xterm/access/credentials.h"
#include "xterm/access/verifier.h"
#include "xterm/events/audit_log.h"
#include "xterm/events/events.h"
#include "xterm/events/metrics.h"
#include "xterm/privileged/drop_privileges.h"
#include "xterm/privileged/helper.h"
#include "xterm/privileged/helper_client.h"
#include "xterm/files/base_path.h"
#include "xterm/server/connection_limits.h"
#include "xterm/files/file_tree.h"
#include "xterm/server/http_server.h"
#include "xterm/server/listen.h"
#include "xterm/server/metrics_listener.h"
#include "xterm/files/static_handler.h"
#include "xterm/server/tls_context.h"
#include "xterm/server/unix_listener.h"
#include "xterm/ws_route/websocket_handler.h"

namespace {

namespace net = boost::asio;
using net::ip::tcp;

// One event loop per core this process may run on: an affinity mask or a
// cpuset (taskset, systemd's CPUAffinity=, a container's share) leaves it
// fewer than the machine has, and loops beyond those only take turns.
unsigned UsableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many connections may wait for a request head from all addresses
// together: the usual bound, or half the open files where fewer are allowed.
// The limit is left as it is, since every shell would inherit a raised one.
std::size_t WaitingInAll() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return xterm::kWaitingInAll;
  return std::min<std::size_t>(xterm::kWaitingInAll, std::max<rlim_t>(files.rlim_cur / 2, 1));
}

int StartupError(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return endpoint.address().is_v6() ? "[" + address + "]" : address;
}

/// The account the server, and so its shells, run as: the user a session
/// without a login is recorded under.
std::string AccountName() {
  const uid_t uid = ::geteuid();
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

/// What a reload replaces: the TLS context of new connections and the
/// verifier's entries, both read from the files named on the command line
/// (a file that fails to load leaves the old value in place), and the
/// audit log's file, opened again for logrotate.
struct Reloadable {
  const xterm::Options& options;
  xterm::HelperClient* helper;
  xterm::TlsContextRef& tls;
  xterm::Verifier* verifier;
  const xterm::AuditLog* audit;
};

void Reload(const Reloadable& what) {
  std::optional<xterm::ServerFiles> files = xterm::ServerFiles::Open(what.options, what.helper);
  if (!files) {
    std::fprintf(stderr, "reload: the privileged helper did not open the files; keeping the old ones\n");
    return;
  }
  if (what.tls) {
    const std::optional<xterm::TlsPem> pem = files->Tls();
    auto loaded = xterm::LoadTlsContext(what.options.tls, pem ? &*pem : nullptr);
    if (auto* error = std::get_if<std::string>(&loaded)) {
      std::fprintf(stderr, "reload: %s; keeping the old TLS files\n", error->c_str());
    } else {
      what.tls = std::move(std::get<xterm::TlsContextRef>(loaded));
    }
  }
  if (what.verifier) {
    auto loaded = xterm::LoadCredentials(what.options.credentials, files->Credentials());
    if (auto* error = std::get_if<std::string>(&loaded)) {
      std::fprintf(stderr, "reload: %s; keeping the old credentials\n", error->c_str());
    } else {
      what.verifier->Replace(std::move(std::get<xterm::Credentials>(loaded)));
    }
  }
  if (what.audit) {
    const std::string error = what.audit->Replace(files->AuditFile());
    if (!error.empty()) std::fprintf(stderr, "reload: %s; writing to the old file\n", error.c_str());
  }
}

/// SIGTERM or SIGINT stops the server in order: the acceptors close, which
/// makes Serve end every session and return; a second one ends the process
/// at once. SIGHUP reloads. Runs on the acceptors' loop.
net::awaitable<void> WatchSignals(xterm::ControlSignals& signals, xterm::Listeners& listeners,
                                  Reloadable reloadable) {
  while (const int signal = co_await signals.Next()) {
    if (signal == SIGHUP) {
      Reload(reloadable);
    } else if (!listeners.Open()) {
      std::_Exit(128 + signal);
    } else {
      listeners.Close();
    }
  }
}

/// The privileged helper gone, the server stops with an error: no login
/// can be checked and no shell started without it. Runs on the acceptors'
/// loop.
net::awaitable<void> WatchHelper(net::posix::stream_descriptor& helper, xterm::Listeners& listeners, bool& gone) {
  auto [ec] = co_await helper.async_wait(net::posix::descriptor_base::wait_read, net::as_tuple(net::use_awaitable));
  if (ec) co_return;
  std::fprintf(stderr, "the privileged helper ended; stopping\n");
  gone = true;
  if (listeners.Open()) listeners.Close();
}

/// Starts the privileged helper for --pam or --shell-user, before anything
/// is opened to the network or any thread starts.
std::variant<xterm::HelperProcess, std::string> StartPrivilegedHelper(const xterm::Options& options) {
  if (::geteuid() != 0) {
    return std::string(options.pam ? "--pam" : "--shell-user") +
           " needs the server started as root: its helper starts the shells as other users";
  }
  if (!::getpwnam(options.user.c_str())) return "--user " + options.user + ": no such user";
  if (!options.shellUser.empty()) {
    const passwd* shellUser = ::getpwnam(options.shellUser.c_str());
    if (!shellUser) return "--shell-user " + options.shellUser + ": no such user";
    // Another name of uid 0 is root all the same.
    if (shellUser->pw_uid == 0) return "--shell-user " + options.shellUser + ": an account of uid 0, as root";
    // Shells as the network process's own account could stop or trace it.
    if (shellUser->pw_uid == ::getpwnam(options.user.c_str())->pw_uid) {
      return "--shell-user " + options.shellUser + ": the account of --user " + options.user +
             "; the shells would hold the network process";
    }
  }
  const xterm::HelperSettings settings{
      .sessions = {.pam = {.service = "xterm-server", .group = options.pamGroup, .allowRoot = options.pamAllowRoot},
                   .directory = options.cwd,
                   .environment = options.environment,
                   .shellUser = options.shellUser},
      .files = xterm::ServerFilePaths(options),
      .serviceUser = options.user,
      .maxSessionsPerUser = options.maxSessionsPerUser,
      .checks = {}};
  if (!options.pamGroup.empty() && !::getgrnam(options.pamGroup.c_str())) {
    return "--pam-group " + options.pamGroup + ": no such group";
  }
  std::optional<xterm::HelperProcess> helper = xterm::StartHelper(settings);
  if (!helper) return "cannot start the privileged helper: " + std::string(std::strerror(errno));
  return std::move(*helper);
}

}  // namespace

int main(int argc, char** argv) {
  const xterm::Options options = xterm::ParseOptions(argc, argv);
  if (options.exitCode) {
    std::fputs(options.message.c_str(), *options.exitCode == 0 ? stdout : stderr);
    return *options.exitCode;
  }
  const int port = options.port;

  std::optional<xterm::HelperProcess> helper;
  if (options.pam || !options.shellUser.empty()) {
    auto started = StartPrivilegedHelper(options);
    if (auto* error = std::get_if<std::string>(&started)) return StartupError(*error);
    helper.emplace(std::move(std::get<xterm::HelperProcess>(started)));
  }

  // Before any thread starts, so that every thread inherits the blocked
  // control signals and none is taken by a default action or lost.
  net::io_context loop(1);
  xterm::ControlSignals signals(loop);
  if (!signals.ok()) return StartupError("cannot watch signals: " + std::string(std::strerror(errno)));

  // Made before the verifier, whose checks use it, and so gone after it.
  std::optional<xterm::HelperClient> helperClient;
  if (helper) helperClient.emplace(std::move(helper->socket), std::move(helper->checkSockets));
  // Read once here; its descriptors close once the audit log has its own.
  std::optional<xterm::ServerFiles> files = xterm::ServerFiles::Open(options, helperClient ? &*helperClient : nullptr);
  if (!files) return StartupError("the privileged helper did not open the files named");

  // Every protection asked for is in place before the first connection, or
  // the server does not start.
  xterm::TlsContextRef tls;
  if (!options.tls.certificate.empty()) {
    const std::optional<xterm::TlsPem> pem = files->Tls();
    auto loaded = xterm::LoadTlsContext(options.tls, pem ? &*pem : nullptr);
    if (auto* error = std::get_if<std::string>(&loaded)) return StartupError(*error);
    tls = std::move(std::get<xterm::TlsContextRef>(loaded));
  }
  std::optional<xterm::Verifier> verifier;
  if (options.pam) {
    verifier.emplace(
        [&helperClient](const std::string& user, const std::string& password, const net::ip::address& client) {
          return helperClient->Authenticate(user, password, client);
        },
        // A PAM check takes long, and the helper runs a few at once: an
        // address gets fewer failures before it is refused unchecked.
        xterm::VerifierLimits{.throttle = {.addressBurst = 20}, .workers = helperClient->ChecksAtOnce()});
  }
  if (!options.credentials.empty()) {
    auto loaded = xterm::LoadCredentials(options.credentials, files->Credentials());
    if (auto* error = std::get_if<std::string>(&loaded)) return StartupError(*error);
    verifier.emplace(std::move(std::get<xterm::Credentials>(loaded)));
  }
  std::optional<xterm::RecordingTerms> recording;
  if (!options.record.empty()) {
    if (const auto fault = xterm::RecordDirectoryFault(options.record)) return StartupError(*fault);
    recording = xterm::RecordingTerms{.directory = options.record,
                                      .input = options.recordInput,
                                      .maxSize = options.recordMaxSize,
                                      .account = AccountName()};
  }
  // Events are reported only when an option asks for them; without one
  // the pointer handed down is null.
  std::optional<xterm::AuditLog> audit;
  if (!options.auditLog.empty()) {
    auto opened = options.auditLog == "-" ? xterm::AuditLog::Open(options.auditLog)
                                          : xterm::AuditLog::Adopt(options.auditLog, files->AuditFile());
    if (auto* error = std::get_if<std::string>(&opened)) return StartupError(*error);
    audit.emplace(std::move(std::get<xterm::AuditLog>(opened)));
    // A line written to a standard error whose reader has gone fails with
    // EPIPE instead of ending the server; sessions' programs start with
    // every signal at its default.
    std::signal(SIGPIPE, SIG_IGN);
  }
  files.reset();
  std::optional<xterm::Metrics> metrics;
  if (options.metrics) metrics.emplace();
  std::optional<xterm::Events> events;
  if (audit || metrics) events.emplace(audit ? &*audit : nullptr, metrics ? &*metrics : nullptr);
  auto found = xterm::SessionCommand(options, ::getenv("PATH"));
  if (auto* error = std::get_if<std::string>(&found)) return StartupError(*error);
  const xterm::Command command = std::move(std::get<xterm::Command>(found));

  boost::system::error_code ec;
  xterm::Listeners listeners;
  std::vector<tcp::acceptor>& acceptors = listeners.tcp;
  bool loopbackOnly = !options.addresses.empty();
  if (options.tcp && options.addresses.empty()) {
    acceptors.push_back(xterm::Listen(loop, static_cast<unsigned short>(port), ec));
    if (ec) return StartupError("cannot listen on :" + std::to_string(port) + ": " + ec.message());
  }
  for (const std::string& name : options.addresses) {
    const auto endpoints = xterm::ResolveListenAddress(name, static_cast<unsigned short>(port), ec);
    if (ec) return StartupError("cannot resolve address " + name + ": " + ec.message());
    for (const tcp::endpoint& endpoint : endpoints) {
      acceptors.push_back(xterm::ListenOn(loop, endpoint, ec));
      if (ec) {
        return StartupError("cannot listen on " + EndpointText(endpoint) + ":" + std::to_string(port) + ": " +
                            ec.message());
      }
      loopbackOnly = loopbackOnly && xterm::IsLoopback(endpoint.address());
    }
  }
  // The socket's file is removed when main returns, a stop included.
  std::optional<xterm::UnixSocketFile> socketFile;
  if (!options.unixSocket.empty()) {
    auto listening = xterm::ListenUnix(loop, options.unixSocket, options.unixSocketMode);
    if (auto* error = std::get_if<std::string>(&listening)) return StartupError(*error);
    auto& listener = std::get<xterm::UnixListener>(listening);
    listeners.local.push_back(std::move(listener.acceptor));
    socketFile.emplace(std::move(listener.file));
  }
  // The metrics' own listener, which no route of the public one reaches.
  std::optional<tcp::acceptor> metricsAcceptor;
  if (options.metrics) {
    metricsAcceptor.emplace(xterm::ListenOn(loop, *options.metrics, ec));
    if (ec) {
      return StartupError("cannot listen on --metrics " + EndpointText(*options.metrics) + ":" +
                          std::to_string(options.metrics->port()) + ": " + ec.message());
    }
  }
  if (verifier && !tls && options.tcp && !loopbackOnly) {
    std::fprintf(stderr, "warning: %s without TLS on a non-loopback address: passwords travel in the clear\n",
                 options.pam ? "--pam" : "--credentials");
  }

  // With a login, of our own or by a proxy, or TLS every answer guards the
  // page; without either the server answers as it always has.
  const bool login = verifier.has_value() || !options.authHeader.empty();
  const xterm::SecurityHeaders headers = xterm::SecurityHeadersFor(login, tls != nullptr);
  // Under a path prefix the page names its files below it: a copy of the
  // tree with the documents rewritten, made once here.
  std::optional<xterm::PrefixedTree> prefixed;
  if (!options.basePath.empty()) prefixed.emplace(xterm::staticFiles, options.basePath);
  const xterm::FileTree page = prefixed ? prefixed->Files() : xterm::staticFiles;
  const xterm::StaticHandler handleStatic(page, "static", headers);
  // With --url-args a page that another site opened, by a link or in a
  // frame, gets documents that make it ask before it passes its arguments
  // on; the page cannot tell by itself how it was asked for.
  std::optional<xterm::AskingTree> asking;
  if (options.urlArguments) asking.emplace(page, options.program);
  const xterm::StaticHandler handleAsking(asking ? asking->Files() : page, "static", headers);
  // The machine's own names are looked up only where they may pass.
  const xterm::Gate gate{.hosts = {.loopbackOnly = loopbackOnly,
                                   .allowed = options.allowedHosts,
                                   .ownNames = options.allowedHosts.empty() && !loopbackOnly
                                                   ? xterm::MachineNames()
                                                   : std::vector<std::string>()},
                         .verifier = verifier ? &*verifier : nullptr,
                         .verifierMethod = options.pam ? "pam" : "basic",
                         .headers = headers,
                         .trustedProxies = options.trustedProxies,
                         .authHeader = options.authHeader,
                         .events = events ? &*events : nullptr};
  // With --once the end of the first session stops the server as SIGTERM
  // would.
  std::function<void()> once;
  if (options.once) {
    once = [&loop, &listeners] { net::post(loop, [&listeners] { listeners.Close(); }); };
  }
  xterm::SessionCap sessions(options.maxSessions, std::move(once), options.maxSessionsPerUser);
  std::optional<xterm::SessionDirectory> kept;
  if (options.detachTimeout.count() > 0) {
    kept.emplace(loop.get_executor(), options.detachTimeout, options.maxDetached, options.instance);
  }
  // What the screen models of kept sessions may hold together, and each:
  // room for one flood and the largest screen.
  xterm::MemoryBudget keptMemory(options.keptMemoryMiB << 20, 16 << 20);
  // The terminal at "/ws", handed to the server with the hook that ends its
  // sessions at a stop. Pages that ask are told how their terminal is
  // served only when there is something to tell.
  xterm::SessionPolicy policy{.cap = sessions,
                                    .kept = kept ? &*kept : nullptr,
                                    .headers = headers,
                                    .keptMemory = &keptMemory,
                                    .command = &command,
                                    .urlArguments = options.urlArguments,
                                    .urlArgumentsAllowed =
                                        options.urlArgumentsAllowed ? &*options.urlArgumentsAllowed : nullptr,
                                    .pingInterval = options.pingInterval,
                                    .announce = !options.program.empty() || options.readonly ||
                                                !options.clientOptions.empty(),
                                    .readonly = options.readonly,
                                    .clientOptions = xterm::ClientOptionsJson(options.clientOptions),
                                    .userInEnvironment = !options.authHeader.empty(),
                                    .recording = recording ? &*recording : nullptr,
                                    .launcher = {},
                                    .events = events ? &*events : nullptr};
  if (options.pam) {
    policy.launcher = [&helperClient](const net::any_io_executor& executor, const xterm::Command&,
                                      const std::string& user, const net::ip::address& client) {
      return helperClient->Launch(executor, user, client);
    };
  } else if (helperClient) {
    policy.launcher = [&helperClient](const net::any_io_executor& executor, const xterm::Command&,
                                      const std::string&, const net::ip::address& client) {
      return helperClient->LaunchShellUser(executor, client);
    };
  }
  xterm::Routes routes{.handleStatic = asking ? xterm::AskUnlessOpenedDirectly(handleStatic, handleAsking)
                                             : xterm::StaticRoute(handleStatic),
                             .gate = gate,
                             .sessions = sessions,
                             .handleWebsocket = std::bind_front(xterm::HandleWebsocket, std::cref(policy)),
                             .endSessions = xterm::EndSessions,
                             .headers = headers,
                             .basePath = options.basePath,
                             .stopWorkers = {}};
  if (helperClient) routes.stopWorkers = [&helperClient] { helperClient->Stop(); };
  // A server that strangers can reach holds connections that have not been
  // served yet to deadlines and a bound per address; without a login or TLS
  // nothing changes.
  xterm::ConnectionLimits limits;
  if (login || tls) {
    limits = {.head = options.headTimeout,
              .idle = options.idleTimeout,
              .waitingPerAddress = xterm::kWaitingPerAddress,
              .waitingInAll = WaitingInAll()};
  }
  if (metricsAcceptor) {
    const xterm::Verifier* checks = gate.verifier;
    net::co_spawn(loop,
                  xterm::ServeMetrics(*metricsAcceptor,
                                      [&metrics, checks] {
                                        return xterm::MetricsText(*metrics, checks ? checks->Pending() : 0);
                                      }),
                  net::detached);
  }
  // A reload reads the credentials file again; PAM has none to read.
  xterm::Verifier* reloaded = options.credentials.empty() ? nullptr : gate.verifier;
  net::co_spawn(loop,
                WatchSignals(signals, listeners,
                             {options, helperClient ? &*helperClient : nullptr, tls, reloaded, audit ? &*audit : nullptr}),
                net::detached);
  // The network process gives up root for good before it serves anyone.
  bool helperGone = false;
  std::optional<net::posix::stream_descriptor> helperEnd;
  if (helper) {
    // The socket's file is the user's, as if it had made it, so that its
    // mode's group is the user's group.
    const passwd* user = ::getpwnam(options.user.c_str());
    if (socketFile && user) {
      if (auto error = socketFile->GiveTo(user->pw_uid, user->pw_gid)) return StartupError(*error);
    }
    if (auto error = xterm::DropPrivileges(options.user)) return StartupError(*error);
    helperEnd.emplace(loop, helper->pidfd.Release());
    net::co_spawn(loop, WatchHelper(*helperEnd, listeners, helperGone), net::detached);
  }
  ec = xterm::Serve(loop, listeners, routes, UsableCores(), tls, limits);
  if (!ec) return helperGone ? 1 : 0;
  std::fprintf(stderr, "serving stopped: %s\n", ec.message().c_str());
  return 1;
}
