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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xterm/privileged/checking_child.h"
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

/// The one reason given for every password check that proved no login,
/// whatever PAM or the policy said: which one it was would tell a right
/// password for an account that may not log in.
constexpr std::string_view kLoginRefused = "login refused";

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

  /// A handle for the login of `user`, whose password a check proved.
  HelperReply Issue(std::string user) {
    if (const auto refused = RefusedAccount(user)) {
      std::fprintf(stderr, "xterm-server helper: %s gave the right password but is refused: %s\n", user.c_str(),
                   refused->reason.c_str());
      return Refused{std::string(kLoginRefused)};
    }
    const auto now = Clock::now();
    ForgetExpired(now);
    std::optional<std::string> handle = NewHandle();
    if (!handle) return Refused{std::string(kLoginRefused)};
    logins[*handle] = Login{user, now + kLoginLifetime};
    return Proved{std::move(*handle), std::move(user)};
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

/// The password checks in flight, one per socket at most, each in a child
/// of its own, and the failures they may still have.
struct PasswordChecks {
  const HelperSettings& settings;
  CheckBudget budget;
  /// By socket: the check in flight there, and the user it asked for.
  std::vector<std::optional<CheckingChild>> running;
  std::vector<std::string> users;

  PasswordChecks(const HelperSettings& helperSettings, std::size_t sockets)
      : settings(helperSettings), budget(helperSettings.checks), running(sockets), users(sockets) {}

  /// What to watch on behalf of socket `which`: its child's report while a
  /// check is in flight there (the socket waits meanwhile), else nothing.
  int Watched(std::size_t which) const { return running[which] ? running[which]->Verdict() : -1; }

  /// Starts the check asked on socket `which`: nothing to answer yet, or the
  /// refusal to send at once when the budget is spent.
  std::optional<HelperReply> Begin(std::size_t which, Authenticate& asked) {
    std::optional<CheckingChild> child =
        budget.Take(asked.user, Clock::now())
            ? CheckingChild::Start(settings.sessions.pam, asked, settings.checks.failureFloor)
            : std::nullopt;
    OPENSSL_cleanse(asked.password.data(), asked.password.size());
    if (!child) return Refused{std::string(kLoginRefused)};
    running[which].emplace(std::move(*child));
    users[which] = std::move(asked.user);
    return std::nullopt;
  }

  /// The check on socket `which` has reported: the reply to send there.
  HelperReply End(std::size_t which, HelperState& state) {
    std::optional<std::string> user = running[which]->Finish();
    running[which].reset();
    if (!user) return Refused{std::string(kLoginRefused)};
    budget.GiveBack(users[which], Clock::now());
    return state.Issue(std::move(*user));
  }
};

/// Takes one request from `socket`, the `which`th, and answers it, or starts
/// the check it asks for; false once the socket has closed or failed.
bool Serve(HelperState& state, PasswordChecks& checks, std::size_t which, int socket) {
  std::optional<Packet> packet = ReceivePacket(socket, kMostHelperPacket);
  if (!packet) return false;
  // Nothing sent here is believed but what the helper issued itself.
  std::optional<HelperRequest> request =
      packet->cut ? std::nullopt
                  : ParseRequest({reinterpret_cast<const unsigned char*>(packet->bytes.data()), packet->bytes.size()});
  OPENSSL_cleanse(packet->bytes.data(), packet->bytes.size());
  if (!request) return SendPacket(socket, EncodeReply(Refused{"malformed request"}));
  if (auto* asked = std::get_if<Authenticate>(&*request)) {
    const std::optional<HelperReply> refused = checks.Begin(which, *asked);
    return !refused || SendPacket(socket, EncodeReply(*refused));
  }
  if (std::holds_alternative<OpenFiles>(*request)) return state.Open(socket);
  return state.Start(socket, *request);
}

}  // namespace

int RunHelper(UniqueFd socket, std::vector<UniqueFd> checkSockets, const HelperSettings& settings) {
  // The server's stop signals are its own: the helper ends when its socket
  // does, after its sessions. A SIGHUP that reaches the helper (root's, to
  // the whole process group) reopens the files.
  for (const int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_IGN);
  const UniqueFd hangups = WatchHangups();
  if (!hangups.Valid()) return 1;
  HelperState state(settings);
  std::vector<UniqueFd> sockets;
  sockets.push_back(std::move(socket));
  for (UniqueFd& check : checkSockets) sockets.push_back(std::move(check));
  PasswordChecks checks(settings, sockets.size());
  for (bool open = true; open;) {
    // A socket with a check in flight waits for its child's report; a
    // negative descriptor is one that poll skips.
    std::vector<pollfd> watched{{hangups.Get(), POLLIN, 0}};
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      watched.push_back({checks.running[i] ? -1 : sockets[i].Get(), POLLIN, 0});
      watched.push_back({checks.Watched(i), POLLIN, 0});
    }
    for (const auto& session : state.sessions) watched.push_back({session.monitorPidfd.Get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
    state.Reap();
    // Before the sockets: a SIGHUP to the process group reaches the helper
    // before the network process can ask for the files it reloads.
    if (HungUp(hangups.Get())) state.files.Reopen();
    for (std::size_t i = 0; i < sockets.size() && open; ++i) {
      if (watched[2 * i + 2].revents != 0) {
        open = SendPacket(sockets[i].Get(), EncodeReply(checks.End(i, state)));
      } else if ((watched[2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        open = Serve(state, checks, i, sockets[i].Get());
      }
    }
  }
  checks.running.clear();
  state.EndSessions();
  return 0;
}

std::optional<HelperProcess> StartHelper(const HelperSettings& settings) {
  // Each pair: the network process's end, the helper's end.
  std::vector<std::pair<UniqueFd, UniqueFd>> pairs;
  for (std::size_t i = 0; i < 1 + kHelperCheckSockets; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    pairs.emplace_back(UniqueFd(pair[0]), UniqueFd(pair[1]));
  }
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
    std::vector<UniqueFd> checks;
    for (auto& [server, helper] : pairs) {
      server.Reset();
      if (&helper != &pairs.front().second) checks.push_back(std::move(helper));
    }
    ::_exit(RunHelper(std::move(pairs.front().second), std::move(checks), settings));
  }
  HelperProcess process{std::move(pairs.front().first), {}, pid,
                        UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
  for (std::size_t i = 1; i < pairs.size(); ++i) process.checkSockets.push_back(std::move(pairs[i].first));
  if (!process.pidfd.Valid()) return std::nullopt;
  return process;
}

}  // namespace xterm
