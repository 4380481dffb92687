#include "xterm/pty/shell_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <unordered_set>

extern char** environ;

namespace xterm {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string FindInPath(std::string_view name, std::string_view path) {
  while (true) {
    const auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

// The path of the terminal side of the pty whose master is `master`; empty
// when the master does not say.
std::string TerminalName(int master) {
  unsigned int number = 0;
  if (::ioctl(master, TIOCGPTN, &number) != 0) return {};
  return "/dev/pts/" + std::to_string(number);
}

// Opens a pty pair the way the terminal side must be opened: the master
// close-on-exec, the terminal side without making it our controlling tty.
std::pair<UniqueFd, UniqueFd> OpenPty() {
  UniqueFd master(::open("/dev/ptmx", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!master.Valid()) return {};
  int unlock = 0;
  const std::string name = TerminalName(master.Get());
  if (name.empty()) return {};
  if (::ioctl(master.Get(), TIOCSPTLCK, &unlock) != 0) return {};
  UniqueFd terminal(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.Valid()) return {};
  return {std::move(master), std::move(terminal)};
}

// Starts the shell in a new session with stdio on the terminal side and no
// other descriptor; posix_spawn uses vfork semantics, so the server's memory
// is not copied. A given program opens the terminal side afresh, after the
// new session is made, which makes it the program's controlling tty.
pid_t Spawn(ShellProcess& shell, const std::string& directory, const std::vector<std::string>& environment) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  bool ok = true;
  const int terminal = shell.terminal.Get();
  const std::string controlling = shell.endsSession && terminal >= 0 ? TerminalName(shell.master.native_handle()) : "";
  if (!controlling.empty()) {
    ok = posix_spawn_file_actions_addopen(&actions, 0, controlling.c_str(), O_RDWR, 0) == 0;
    for (int fd = 1; fd < 3; ++fd) ok = ok && posix_spawn_file_actions_adddup2(&actions, 0, fd) == 0;
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  } else if (terminal >= 0) {
    for (int fd = 0; fd < 3; ++fd) ok = ok && posix_spawn_file_actions_adddup2(&actions, terminal, fd) == 0;
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  } else {
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 0) == 0;
  }
  if (!directory.empty()) ok = ok && posix_spawn_file_actions_addchdir_np(&actions, directory.c_str()) == 0;
  // The server's signal mask and dispositions are not the shell's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ok = ok && posix_spawnattr_setsigmask(&attr, &none) == 0;
  ok = ok && posix_spawnattr_setsigdefault(&attr, &all) == 0;
  ok = ok && posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                 POSIX_SPAWN_SETSIGDEF) == 0;

  std::vector<char*> argv;
  for (const auto& a : shell.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (ok) {
    const int rc = shell.programPath.empty()
                       ? posix_spawnp(&pid, shell.program.c_str(), &actions, &attr, argv.data(), envp.data())
                       : posix_spawn(&pid, shell.programPath.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0) pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void SignalGroup(pid_t group, int sig) {
  if (group > 0) ::kill(-group, sig);
}

}  // namespace

std::pair<std::string, std::string> ChooseShell(const char* path) {
  for (const char* name : {"bash", "zsh", "ash"}) {
    std::string found = FindInPath(name, path ? path : "");
    if (!found.empty()) return {name, std::move(found)};
  }
  return {"sh", ""};
}

std::string FindProgram(std::string_view name, const char* path) {
  if (name.find('/') != std::string_view::npos) {
    std::string given(name);
    return IsExecutableFile(given) ? given : std::string();
  }
  return FindInPath(name, path ? path : "");
}

std::vector<std::string> ShellEnvironment(char* const* inherited, const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char* const* e = inherited; e && *e; ++e) all.emplace_back(*e);
  for (const char* terminal : {"TERM=xterm-256color", "LINES=40", "COLUMNS=120"}) all.emplace_back(terminal);
  all.insert(all.end(), extra.begin(), extra.end());

  // Keep each name's last occurrence, in the order those occur.
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(all.size());
  for (size_t i = all.size(); i-- > 0;) {
    keep[i] = seen.insert(std::string_view(all[i]).substr(0, all[i].find('='))).second;
  }
  std::vector<std::string> kept;
  for (size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(all[i]));
  }
  return kept;
}

ShellProcess::ShellProcess(const boost::asio::any_io_executor& executor) : master(executor) {}

ShellProcess::ShellProcess(ShellProcess&& other) noexcept
    : master(std::move(other.master)),
      terminal(std::move(other.terminal)),
      program(std::move(other.program)),
      programPath(std::move(other.programPath)),
      arguments(std::move(other.arguments)),
      pid(std::exchange(other.pid, -1)),
      pidfd(std::move(other.pidfd)),
      endsSession(other.endsSession),
      child(other.child),
      ended(other.ended) {}

ShellProcess::~ShellProcess() {
  if (pid <= 0) return;
  Close();
  if (child) ::kill(pid, SIGKILL);
  Reap();
}

void ShellProcess::Resize(std::int64_t cols, std::int64_t rows) {
  if (master.is_open()) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master.native_handle(), TIOCSWINSZ, &size);
  }
  if (pid > 0 && child) ::kill(pid, SIGWINCH);
}

void ShellProcess::Interrupt() {
  if (pid <= 0) return;
  // A terminal with ISIG off (raw mode: ssh, a tmux client, an editor)
  // hands its keys to the program that reads it, which wants the key, not
  // a signal: it gets the terminal's interrupt character, as from a keyboard.
  if (termios modes{}; master.is_open() && ::tcgetattr(master.native_handle(), &modes) == 0 &&
                       (modes.c_lflag & ISIG) == 0) {
    constexpr cc_t kControlC = 0x03;
    const cc_t key = modes.c_cc[VINTR] == _POSIX_VDISABLE ? kControlC : modes.c_cc[VINTR];
    // A full input queue drops it, as it would a typed key.
    boost::system::error_code ignored;
    master.write_some(boost::asio::buffer(&key, 1), ignored);
    return;
  }
  // Another user's shell is out of this process's reach, but not of its
  // terminal's: the pty signals its foreground job itself.
  if (!child) {
    if (master.is_open()) ::ioctl(master.native_handle(), TIOCSIG, SIGINT);
    return;
  }
  // A shell that took the terminal as its controlling tty runs each job in a
  // group of its own; the job in the foreground is the one to interrupt.
  const pid_t foreground = master.is_open() ? ::tcgetpgrp(master.native_handle()) : -1;
  SignalGroup(foreground > 0 ? foreground : pid, SIGINT);
}

void ShellProcess::Close() {
  if (!master.is_open()) return;
  const pid_t foreground = ::tcgetpgrp(master.native_handle());
  boost::system::error_code ignored;
  master.close(ignored);
  if (pid <= 0) return;
  // The terminal is not every process's controlling tty, so the kernel's own
  // hangup may not reach them: do what a hangup does.
  for (const pid_t group : {pid, foreground == pid ? -1 : foreground}) {
    SignalGroup(group, SIGHUP);
    SignalGroup(group, SIGCONT);
  }
}

boost::asio::awaitable<void> ShellProcess::Wait() {
  if (pid > 0 && pidfd.Valid()) {
    boost::asio::posix::stream_descriptor exited(master.get_executor(), pidfd.Release());
    auto [ec] = co_await exited.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }
  Reap();
  terminal.Reset();
}

void ShellProcess::Reap() {
  if (pid <= 0) return;
  int status = 0;
  // A shell this process did not start (an adopted one) is not its to reap.
  pid_t reaped = -1;
  while (child && (reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped == pid) {
    ended = WIFSIGNALED(status) ? ProcessEnd{.signal = WTERMSIG(status)} : ProcessEnd{.status = WEXITSTATUS(status)};
  }
  pid = -1;
  pidfd.Reset();
}

EndWatch::EndWatch(ShellProcess& shell) : pid_(shell.pid), pidfd_(shell.master.get_executor()) {
  if (pid_ <= 0 || !shell.pidfd.Valid()) return;
  UniqueFd copy(::fcntl(shell.pidfd.Get(), F_DUPFD_CLOEXEC, 0));
  boost::system::error_code ec;
  if (copy.Valid()) pidfd_.assign(copy.Get(), ec);
  if (!ec) copy.Release();
}

boost::asio::awaitable<std::optional<ProcessEnd>> EndWatch::Ended() {
  if (pid_ <= 0) co_return ProcessEnd{.status = 127};
  // Without a pidfd the end cannot be awaited without blocking the loop.
  if (!pidfd_.is_open()) co_return std::nullopt;
  auto [ec] = co_await pidfd_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec || cancelled_) co_return std::nullopt;
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (rc < 0) co_return std::nullopt;
  if (info.si_code == CLD_EXITED) co_return ProcessEnd{.status = info.si_status};
  co_return ProcessEnd{.signal = info.si_status};
}

void EndWatch::Cancel() {
  cancelled_ = true;
  boost::system::error_code ignored;
  pidfd_.cancel(ignored);
}

ShellProcess LaunchShell(const boost::asio::any_io_executor& executor, const Command& command) {
  ShellProcess shell(executor);
  if (command.path.empty()) {
    std::tie(shell.program, shell.programPath) = ChooseShell(::getenv("PATH"));
    shell.arguments = {shell.program, "-i"};
  } else {
    shell.programPath = command.path;
    shell.arguments = command.arguments.empty() ? std::vector<std::string>{command.path} : command.arguments;
    shell.program = shell.arguments.front();
    shell.endsSession = true;
  }

  auto [master, terminal] = OpenPty();
  if (master.Valid()) {
    boost::system::error_code ec;
    shell.master.assign(master.Release(), ec);
    if (!ec) shell.master.non_blocking(true, ec);
    shell.terminal = std::move(terminal);
  }

  // The environment is built per launch and dropped once the shell has it:
  // a session holds only what it uses.
  shell.pid = Spawn(shell, command.directory, ShellEnvironment(environ, command.environment));
  if (shell.pid > 0) shell.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, shell.pid, 0)));
  return shell;
}

ShellProcess AdoptShell(const boost::asio::any_io_executor& executor, UniqueFd master, pid_t pid, UniqueFd pidfd) {
  ShellProcess shell(executor);
  boost::system::error_code ec;
  if (master.Valid()) shell.master.assign(master.Get(), ec);
  if (!ec && master.Valid()) {
    master.Release();
    shell.master.non_blocking(true, ec);
  }
  shell.program = "login";
  shell.child = false;
  shell.pid = pid;
  shell.pidfd = std::move(pidfd);
  return shell;
}

boost::asio::awaitable<ShellProcess> LaunchFor(const ShellLauncher& launcher,
                                               const boost::asio::any_io_executor& executor, const Command& command,
                                               const std::string& user, const boost::asio::ip::address& client) {
  if (launcher) co_return co_await launcher(executor, command, user, client);
  co_return LaunchShell(executor, command);
}

}  // namespace xterm
