#pragma once

#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

#include "xterm/base/unique_fd.h"
#include "xterm/privileged/pam_login.h"

namespace xterm {

/// How every login session starts, set once at start-up.
struct SessionSettings {
  PamPolicy pam;
  /// The shell's working directory; the account's home when empty.
  std::string directory;
  /// NAME=VALUE entries over the login's own environment.
  std::vector<std::string> environment;
  /// The account every shell of a StartShell runs as; none when empty.
  std::string shellUser;
};

/// A login shell on a fresh pty, under a monitor process of its own that
/// holds the PAM session and the utmp record, opened before the shell
/// starts and closed once it has ended, and then exits. PAM's session
/// modules (pam_systemd among them) take the monitor for the session's
/// leader, so every session has one of its own, as sshd gives each.
struct LoginSession {
  /// The pty master, for the network process.
  UniqueFd master;
  /// The monitor: its pidfd reads once the session is fully closed.
  pid_t monitor = -1;
  UniqueFd monitorPidfd;
  /// The user's shell.
  pid_t shell = -1;
  /// The account it runs as.
  std::string user;
};

/// Starts `user`'s login shell (from passwd, named with a leading '-') as
/// that user (initgroups, setgid, setuid), with HOME, USER, LOGNAME, SHELL,
/// a default PATH and PAM's environment, on a pty that is its controlling
/// terminal. Gives why not otherwise. Runs in the privileged helper, which
/// must be single-threaded. `host` is the client's address, for PAM
/// (PAM_RHOST) and utmp; none when empty.
std::variant<LoginSession, std::string> StartLoginSession(const SessionSettings& settings, const std::string& user,
                                                          const std::string& host);

}  // namespace xterm
