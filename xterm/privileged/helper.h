#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "xterm/base/unique_fd.h"
#include "xterm/privileged/check_limits.h"
#include "xterm/privileged/helper_messages.h"
#include "xterm/privileged/login_session.h"

namespace xterm {

/// How many password checks the helper runs at once: one on each of its
/// check sockets, each in a child of its own.
inline constexpr std::size_t kHelperCheckSockets = 8;

/// What the helper is started with: how sessions start, the files it
/// opens for the network process, and what it allows of password checks.
struct HelperSettings {
  SessionSettings sessions;
  HelperFilePaths files;
  /// The account the network process becomes (--user): no login runs as
  /// it, and no file is taken from a directory it may write to. None when
  /// empty.
  std::string serviceUser;
  /// The most sessions of PAM logins alive at once per account; no limit
  /// when empty.
  std::optional<std::size_t> maxSessionsPerUser;
  CheckLimits checks;
};

/// The privileged helper as the network process sees it: its ends of the
/// socketpairs and the process.
struct HelperProcess {
  UniqueFd socket;
  /// One request at a time on each, as on `socket`: kHelperCheckSockets of
  /// them, for the password checks, which may take a while.
  std::vector<UniqueFd> checkSockets;
  pid_t pid = -1;
  UniqueFd pidfd;
};

/// Forks the privileged helper, which serves requests on its socketpairs
/// (SOCK_SEQPACKET) until one of them closes, then ends its sessions and
/// exits. Called before any thread starts and before anything is opened
/// to the network, so that the helper holds nothing of it. Nullopt when
/// the fork fails.
std::optional<HelperProcess> StartHelper(const HelperSettings& settings);

/// The helper's loop on `socket` and `checkSockets`: what StartHelper's
/// child runs. Gives the process's exit status. The files are opened at its
/// start and again on each SIGHUP sent to the helper itself; a request to
/// open them gets copies of what it holds.
int RunHelper(UniqueFd socket, std::vector<UniqueFd> checkSockets, const HelperSettings& settings);

}  // namespace xterm
