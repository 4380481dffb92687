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

// Opens a pty pair the way the terminal side must be opened: the master
// close-on-exec, the terminal side without making it our controlling tty.
std::pair<UniqueFd, UniqueFd> OpenPty() {
  UniqueFd master(::open("/dev/ptmx", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!master.Valid()) return {};
  unsigned int number = 0;
  int unlock = 0;
  if (::ioctl(master.Get(), TIOCGPTN, &number) != 0) return {};
  if (::ioctl(master.Get(), TIOCSPTLCK, &unlock) != 0) return {};
  const std::string name = "/dev/pts/" + std::to_string(number);
  UniqueFd terminal(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.Valid()) return {};
  return {std::move(master), std::move(terminal)};
}

// Starts the shell in a new session with stdio on the terminal side and no
// other descriptor; posix_spawn uses vfork semantics, so the server's memory
// is not copied.
pid_t Spawn(const ShellProcess& shell) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  bool ok = true;
  const int terminal = shell.terminal.Get();
  if (terminal >= 0) {
    for (int fd = 0; fd < 3; ++fd) ok = ok && posix_spawn_file_actions_adddup2(&actions, terminal, fd) == 0;
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  } else {
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 0) == 0;
  }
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
  for (const auto& e : shell.environment) envp.push_back(const_cast<char*>(e.c_str()));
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

std::vector<std::string> ShellEnvironment(char* const* inherited) {
  std::vector<std::string> all;
  for (char* const* e = inherited; e && *e; ++e) all.emplace_back(*e);
  for (const char* extra : {"TERM=xterm-256color", "LINES=40", "COLUMNS=120"}) all.emplace_back(extra);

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
      environment(std::move(other.environment)),
      pid(std::exchange(other.pid, -1)),
      pidfd(std::move(other.pidfd)) {}

ShellProcess::~ShellProcess() {
  if (pid <= 0) return;
  Close();
  ::kill(pid, SIGKILL);
  Reap();
}

void ShellProcess::Resize(std::int64_t cols, std::int64_t rows) {
  if (master.is_open()) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master.native_handle(), TIOCSWINSZ, &size);
  }
  if (pid > 0) ::kill(pid, SIGWINCH);
}

void ShellProcess::Interrupt() {
  if (pid <= 0) return;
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
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  pidfd.Reset();
}

ShellProcess LaunchShell(const boost::asio::any_io_executor& executor) {
  ShellProcess shell(executor);
  std::tie(shell.program, shell.programPath) = ChooseShell(::getenv("PATH"));
  shell.arguments = {shell.program, "-i"};
  shell.environment = ShellEnvironment(environ);

  auto [master, terminal] = OpenPty();
  if (master.Valid()) {
    boost::system::error_code ec;
    shell.master.assign(master.Release(), ec);
    if (!ec) shell.master.non_blocking(true, ec);
    shell.terminal = std::move(terminal);
  }

  shell.pid = Spawn(shell);
  if (shell.pid > 0) shell.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, shell.pid, 0)));
  return shell;
}

}  // namespace xterm
