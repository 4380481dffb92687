#include "xterm/privileged/login_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <paths.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "xterm/pty/shell_process.h"

namespace xterm {
namespace {

/// Where a login's programs are looked up unless PAM says otherwise.
constexpr const char* kUserPath = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/games";
constexpr const char* kRootPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

/// The account, copied out of getpwnam's static storage.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
};

int NoConversation(int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }

/// Records the session in utmp and wtmp (`open`), or its end, so that who
/// and last show it.
void RecordLogin(const std::string& line, const std::string& user, const std::string& host, pid_t pid, bool open) {
  utmpx record{};
  record.ut_type = open ? USER_PROCESS : DEAD_PROCESS;
  record.ut_pid = pid;
  std::strncpy(record.ut_line, line.c_str(), sizeof record.ut_line - 1);
  // The id is the line's last characters, as login and sshd make it.
  const std::string id = line.size() > sizeof record.ut_id ? line.substr(line.size() - sizeof record.ut_id) : line;
  std::strncpy(record.ut_id, id.c_str(), sizeof record.ut_id);
  if (open) {
    std::strncpy(record.ut_user, user.c_str(), sizeof record.ut_user - 1);
    std::strncpy(record.ut_host, host.c_str(), sizeof record.ut_host - 1);
    // An IPv4 address goes in the first word, as login and sshd put it.
    if (::inet_pton(AF_INET, host.c_str(), record.ut_addr_v6) != 1) {
      ::inet_pton(AF_INET6, host.c_str(), record.ut_addr_v6);
    }
  }
  timeval now{};
  ::gettimeofday(&now, nullptr);
  record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(now.tv_sec);
  record.ut_tv.tv_usec = static_cast<decltype(record.ut_tv.tv_usec)>(now.tv_usec);
  ::setutxent();
  ::pututxline(&record);
  ::endutxent();
  ::updwtmpx(_PATH_WTMP, &record);
}

/// In the forked shell: becomes the user on its own terminal and runs the
/// login shell. Never returns.
[[noreturn]] void BecomeShell(const Account& account, const std::string& terminal, const std::string& directory,
                              const std::vector<std::string>& environment) {
  // Out of the server's process group first: a SIGHUP sent to it for a
  // reload must not reach the shell once its signals are at their defaults.
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  const int tty = ::open(terminal.c_str(), O_RDWR);
  if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(126);
  for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
  ::close_range(3, ~0U, 0);
  if (::initgroups(account.name.c_str(), account.gid) != 0 || ::setgid(account.gid) != 0 ||
      ::setuid(account.uid) != 0) {
    ::_exit(126);
  }
  // A home that cannot be entered leaves the shell at the root, as login does.
  if (::chdir(directory.empty() ? account.home.c_str() : directory.c_str()) != 0 && ::chdir("/") != 0) ::_exit(126);
  const std::string base = account.shell.substr(account.shell.rfind('/') + 1);
  const std::string name = "-" + base;
  char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(account.shell.c_str(), argv, envp.data());
  ::_exit(127);
}

/// The login's environment: the account's variables, then PAM's, then the
/// terminal's and the server's --env entries.
std::vector<std::string> LoginEnvironment(const Account& account, pam_handle_t* pam,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> own{"HOME=" + account.home, "USER=" + account.name, "LOGNAME=" + account.name,
                               "SHELL=" + account.shell, account.uid == 0 ? kRootPath : kUserPath};
  if (char** pamList = pam_getenvlist(pam)) {
    for (char** e = pamList; *e; ++e) {
      own.emplace_back(*e);
      std::free(*e);
    }
    std::free(pamList);
  }
  std::vector<char*> inherited;
  for (auto& e : own) inherited.push_back(e.data());
  inherited.push_back(nullptr);
  return ShellEnvironment(inherited.data(), extra);
}

/// In the forked monitor: opens the PAM session, starts the shell, reports
/// its pid (or 0 when something failed) on `report`, and closes the session
/// once the shell has ended. Never returns.
[[noreturn]] void MonitorSession(const SessionSettings& settings, const Account& account, const std::string& host,
                                 UniqueFd master, const std::string& terminal, UniqueFd report) {
  // The monitor stays in the server's process group, where a reload's
  // SIGHUP is for the helper alone; one pending since the fork goes too.
  ::signal(SIGHUP, SIG_IGN);
  // Only the session's own pty goes on; the helper's socket and the other
  // sessions' descriptors are not the monitor's business.
  master.Reset();
  ::close_range(3, static_cast<unsigned>(report.Get() - 1), 0);
  ::close_range(static_cast<unsigned>(report.Get() + 1), ~0U, 0);
  const auto fail = [&](pid_t shell) {
    if (::write(report.Get(), &shell, sizeof shell) < 0) ::_exit(1);
    ::_exit(1);
  };
  const pam_conv conversation{NoConversation, nullptr};
  pam_handle_t* pam = nullptr;
  if (pam_start(settings.pam.service.c_str(), account.name.c_str(), &conversation, &pam) != PAM_SUCCESS) fail(0);
  pam_set_item(pam, PAM_TTY, terminal.c_str());
  if (!host.empty()) pam_set_item(pam, PAM_RHOST, host.c_str());
  int status = pam_setcred(pam, PAM_ESTABLISH_CRED | PAM_SILENT);
  const bool credentials = status == PAM_SUCCESS;
  if (credentials) status = pam_open_session(pam, PAM_SILENT);
  if (status != PAM_SUCCESS) {
    if (credentials) pam_setcred(pam, PAM_DELETE_CRED | PAM_SILENT);
    pam_end(pam, status);
    fail(0);
  }
  const std::string line = terminal.substr(std::strlen("/dev/"));
  const std::vector<std::string> environment = LoginEnvironment(account, pam, settings.environment);
  const pid_t shell = ::fork();
  if (shell == 0) BecomeShell(account, terminal, settings.directory, environment);
  if (shell > 0) RecordLogin(line, account.name, host, shell, true);
  // A helper that is gone no longer waits for the pid; the session goes on
  // and is closed as any other.
  const bool told = ::write(report.Get(), &shell, sizeof shell) == sizeof shell;
  (void)told;
  report.Reset();
  if (shell > 0) {
    int ignored;
    while (::waitpid(shell, &ignored, 0) < 0 && errno == EINTR) {
    }
    RecordLogin(line, account.name, host, shell, false);
  }
  pam_close_session(pam, PAM_SILENT);
  pam_setcred(pam, PAM_DELETE_CRED | PAM_SILENT);
  pam_end(pam, PAM_SUCCESS);
  ::_exit(0);
}

}  // namespace

std::variant<LoginSession, std::string> StartLoginSession(const SessionSettings& settings, const std::string& user,
                                                          const std::string& host) {
  const passwd* entry = ::getpwnam(user.c_str());
  if (!entry) return "no such account";
  const Account account{entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir,
                        *entry->pw_shell ? entry->pw_shell : "/bin/sh"};

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid() || ::unlockpt(master.Get()) != 0) return "no pty";
  char name[64];
  if (::ptsname_r(master.Get(), name, sizeof name) != 0) return "no pty name";
  const std::string terminal = name;
  // The terminal is the user's, writable by the tty group only, as login
  // leaves it: other users cannot type into it.
  const group* tty = ::getgrnam("tty");
  if (::chown(terminal.c_str(), account.uid, tty ? tty->gr_gid : account.gid) != 0 ||
      ::chmod(terminal.c_str(), 0620) != 0) {
    return "cannot give the pty to " + user;
  }

  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "no pipe";
  UniqueFd reading(pipe[0]), report(pipe[1]);
  const pid_t monitor = ::fork();
  if (monitor < 0) return "cannot fork";
  if (monitor == 0) {
    reading.Reset();
    MonitorSession(settings, account, host, std::move(master), terminal, std::move(report));
  }
  report.Reset();
  LoginSession session;
  session.monitor = monitor;
  session.monitorPidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, monitor, 0)));
  pid_t shell = 0;
  ssize_t got;
  while ((got = ::read(reading.Get(), &shell, sizeof shell)) < 0 && errno == EINTR) {
  }
  if (got != sizeof shell || shell <= 0) {
    int ignored;
    while (::waitpid(monitor, &ignored, 0) < 0 && errno == EINTR) {
    }
    return "the PAM session did not open";
  }
  session.master = std::move(master);
  session.shell = shell;
  session.user = account.name;
  return session;
}

}  // namespace xterm
