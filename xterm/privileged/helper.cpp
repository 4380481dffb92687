#include "xterm/privileged/helper.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "xterm/privileged/helper_files.h"
#include "xterm/privileged/helper_messages.h"
#include "xterm/privileged/packet_socket.h"

namespace xterm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How long a proved login may start sessions: longer than the network
/// process keeps a verified password, so a login it still takes for proved
/// is one here too.
constexpr auto kLoginLifetime = 90s;
/// Most logins kept at once; the oldest goes first.
constexpr std::size_t kMostLogins = 1024;
/// How long the sessions have to end after a hangup when the server stops,
/// then after SIGKILL.
constexpr auto kHangupGrace = 3s;
constexpr auto kKillGrace = 2s;

struct Login {
  std::string user;
  Clock::time_point expiry;
};

/// An unguessable handle: 16 random bytes in hex.
std::optional<std::string> NewHandle() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  std::string handle;
  for (const unsigned char b : bytes) {
    handle += "0123456789abcdef"[b >> 4];
    handle += "0123456789abcdef"[b & 15];
  }
  return handle;
}

/// SIGHUP as a descriptor that the helper's loop reads: blocked, so that
/// it neither ends the helper nor is lost, and left at its default action,
/// since an ignored signal is never delivered at all.
UniqueFd WatchHangups() {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  if (::sigprocmask(SIG_BLOCK, &hangup, nullptr) != 0) return UniqueFd();
  ::signal(SIGHUP, SIG_DFL);
  return UniqueFd(::signalfd(-1, &hangup, SFD_NONBLOCK | SFD_CLOEXEC));
}

/// Whether a SIGHUP came since the last look; takes them all.
bool HungUp(int hangups) {
  signalfd_siginfo info;
  bool any = false;
  while (::read(hangups, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

/// What the helper holds: the logins it proved, the sessions it started and
/// the server's files.
struct HelperState {
  const HelperSettings& settings;
  std::unordered_map<std::string, Login> logins;
  std::vector<LoginSession> sessions;
  /// The --user's uid, none without one.
  std::optional<uid_t> serviceUid;
  HelperFiles files;

  explicit HelperState(const HelperSettings& settings)
      : settings(settings),
        serviceUid(UidOf(settings.serviceUser)),
        files(settings.files, ServiceAccountOf(settings)) {}

  static std::optional<uid_t> UidOf(const std::string& user) {
    const passwd* entry = user.empty() ? nullptr : ::getpwnam(user.c_str());
    if (!entry) return std::nullopt;
    return entry->pw_uid;
  }
  static std::optional<ServiceAccount> ServiceAccountOf(const HelperSettings& settings) {
    if (settings.serviceUser.empty()) return std::nullopt;
    return LookUpServiceAccount(settings.serviceUser);
  }

  /// Why `user` may not log in, or nullopt: an account of the network
  /// process's uid, whose shells could stop or trace it.
  std::optional<Refused> RefusedAccount(const std::string& user) const {
    if (serviceUid && UidOf(user) == serviceUid) return Refused{"the server's own account"};
    return std::nullopt;
  }
  /// Why a PAM login of `user` may start no session, or nullopt: the
  /// account is refused, or at its most sessions alive.
  std::optional<Refused> RefusedSession(const std::string& user) const {
    if (auto refused = RefusedAccount(user)) return refused;
    const auto running = std::ranges::count(sessions, user, &LoginSession::user);
    if (settings.maxSessionsPerUser && static_cast<std::size_t>(running) >= *settings.maxSessionsPerUser) {
      return Refused{"too many sessions of " + user};
    }
    return std::nullopt;
  }

  void ForgetExpired(Clock::time_point now) {
    std::erase_if(logins, [now](const auto& entry) { return entry.second.expiry <= now; });
    if (logins.size() < kMostLogins) return;
    auto oldest = logins.begin();
    for (auto it = logins.begin(); it != logins.end(); ++it) {
      if (it->second.expiry < oldest->second.expiry) oldest = it;
    }
    logins.erase(oldest);
  }

  HelperReply Prove(Authenticate& asked) {
    PamVerdict verdict = CheckPassword(settings.sessions.pam, asked.user, asked.password, asked.host);
    OPENSSL_cleanse(asked.password.data(), asked.password.size());
    if (!verdict.user) return Refused{std::move(verdict.reason)};
    if (auto refused = RefusedAccount(*verdict.user)) return std::move(*refused);
    const auto now = Clock::now();
    ForgetExpired(now);
    std::optional<std::string> handle = NewHandle();
    if (!handle) return Refused{"no random bytes"};
    logins[*handle] = Login{*verdict.user, now + kLoginLifetime};
    return Proved{std::move(*handle), std::move(*verdict.user)};
  }

  /// The user a request may start a session for, or why none.
  std::variant<std::string, Refused> UserOf(const HelperRequest& request) const {
    if (std::holds_alternative<StartShell>(request)) {
      if (settings.sessions.shellUser.empty()) return Refused{"no shell user"};
      if (auto refused = RefusedAccount(settings.sessions.shellUser)) return std::move(*refused);
      return settings.sessions.shellUser;
    }
    const auto login = logins.find(std::get<StartSession>(request).login);
    if (login == logins.end() || login->second.expiry <= Clock::now()) return Refused{"no such login"};
    if (auto refused = RefusedSession(login->second.user)) return std::move(*refused);
    return login->second.user;
  }

  /// Starts the session and sends its reply with the master and a pidfd.
  bool Start(int socket, const HelperRequest& asked) {
    const auto user = UserOf(asked);
    if (const auto* refused = std::get_if<Refused>(&user)) return SendPacket(socket, EncodeReply(*refused));
    const std::string& host = std::holds_alternative<StartShell>(asked) ? std::get<StartShell>(asked).host
                                                                        : std::get<StartSession>(asked).host;
    auto started = StartLoginSession(settings.sessions, std::get<std::string>(user), host);
    if (auto* why = std::get_if<std::string>(&started)) return SendPacket(socket, EncodeReply(Refused{*why}));
    LoginSession& session = std::get<LoginSession>(started);
    const int fds[] = {session.master.Get(), session.monitorPidfd.Get()};
    // Without a pidfd the network process could not tell the session's end;
    // the shell hangs up with the master closed below and is reaped later.
    const bool sent = session.monitorPidfd.Valid()
                          ? SendPacket(socket, EncodeReply(Started{session.shell}), fds)
                          : SendPacket(socket, EncodeReply(Refused{"no pidfd"}));
    // The network process has its own copies now; a session it never got
    // hangs up with the master closed here.
    session.master.Reset();
    sessions.push_back(std::move(session));
    return sent;
  }

  /// Sends copies of the files it holds, with their errors: what it
  /// opened at start or at its latest SIGHUP, never opened for the asking.
  bool Open(int socket) const {
    const auto [opened, copies] = files.Copies();
    std::vector<int> fds;
    for (const UniqueFd& file : copies) fds.push_back(file.Get());
    return SendPacket(socket, EncodeReply(opened), fds);
  }

  /// Reaps the monitors that have ended: their sessions are closed.
  void Reap() {
    std::erase_if(sessions, [](LoginSession& session) {
      int status;
      return ::waitpid(session.monitor, &status, WNOHANG) == session.monitor;
    });
  }

  /// Waits up to `grace` for every monitor to end.
  void AwaitMonitors(Clock::duration grace) {
    const auto deadline = Clock::now() + grace;
    while (!sessions.empty() && Clock::now() < deadline) {
      std::vector<pollfd> watched;
      for (const auto& session : sessions) watched.push_back({session.monitorPidfd.Get(), POLLIN, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ::poll(watched.data(), watched.size(), static_cast<int>(std::max<long>(1, left.count())));
      Reap();
    }
  }

  /// As the server stops: hangs up every shell, as a terminal's hangup
  /// would, then kills what is left, and lets each monitor close its PAM
  /// session and utmp record.
  void EndSessions() {
    for (const int sig : {SIGHUP, SIGCONT}) {
      for (const auto& session : sessions) ::kill(-session.shell, sig);
    }
    AwaitMonitors(kHangupGrace);
    for (const auto& session : sessions) ::kill(-session.shell, SIGKILL);
    AwaitMonitors(kKillGrace);
    for (const auto& session : sessions) ::kill(session.monitor, SIGKILL);
    for (const auto& session : sessions) {
      int status;
      while (::waitpid(session.monitor, &status, 0) < 0 && errno == EINTR) {
      }
    }
    sessions.clear();
  }
};

}  // namespace

int RunHelper(UniqueFd socket, const HelperSettings& settings) {
  // The server's stop signals are its own: the helper ends when its socket
  // does, after its sessions. A SIGHUP that reaches the helper (root's, to
  // the whole process group) reopens the files.
  for (const int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_IGN);
  const UniqueFd hangups = WatchHangups();
  if (!hangups.Valid()) return 1;
  HelperState state(settings);
  while (true) {
    std::vector<pollfd> watched{{socket.Get(), POLLIN, 0}, {hangups.Get(), POLLIN, 0}};
    for (const auto& session : state.sessions) watched.push_back({session.monitorPidfd.Get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
    state.Reap();
    // Before the socket: a SIGHUP to the process group reaches the helper
    // before the network process can ask for the files it reloads.
    if (HungUp(hangups.Get())) state.files.Reopen();
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    std::optional<Packet> packet = ReceivePacket(socket.Get(), kMostHelperPacket);
    if (!packet) break;
    // Nothing sent here is believed but what the helper issued itself.
    std::optional<HelperRequest> request = ParseRequest(
        {reinterpret_cast<const unsigned char*>(packet->bytes.data()), packet->bytes.size()});
    OPENSSL_cleanse(packet->bytes.data(), packet->bytes.size());
    bool sent;
    if (!request) {
      sent = SendPacket(socket.Get(), EncodeReply(Refused{"malformed request"}));
    } else if (auto* asked = std::get_if<Authenticate>(&*request)) {
      sent = SendPacket(socket.Get(), EncodeReply(state.Prove(*asked)));
    } else if (std::holds_alternative<OpenFiles>(*request)) {
      sent = state.Open(socket.Get());
    } else {
      sent = state.Start(socket.Get(), *request);
    }
    if (!sent) break;
  }
  state.EndSessions();
  return 0;
}

std::optional<HelperProcess> StartHelper(const HelperSettings& settings) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  UniqueFd server(pair[0]), helper(pair[1]);
  // The child starts with SIGHUP blocked, so that one sent before it
  // watches for them waits for it rather than ending it.
  sigset_t hangup, before;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &hangup, &before);
  const pid_t pid = ::fork();
  if (pid != 0) ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    server.Reset();
    ::_exit(RunHelper(std::move(helper), settings));
  }
  HelperProcess process{std::move(server), pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
  if (!process.pidfd.Valid()) return std::nullopt;
  return process;
}

}  // namespace xterm
