#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "xterm/base/unique_fd.h"
#include "xterm/privileged/helper_messages.h"
#include "xterm/privileged/login_session.h"

namespace xterm {

/// What the helper is started with: how sessions start, and the files it
/// opens for the network process.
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
};

/// The privileged helper as the network process sees it: its end of the
/// socketpair and the process.
struct HelperProcess {
  UniqueFd socket;
  pid_t pid = -1;
  UniqueFd pidfd;
};

/// Forks the privileged helper, which serves requests on a socketpair
/// (SOCK_SEQPACKET) until the other end closes, then ends its sessions and
/// exits. Called before any thread starts and before anything is opened
/// to the network, so that the helper holds nothing of it. Nullopt when
/// the fork fails.
std::optional<HelperProcess> StartHelper(const HelperSettings& settings);

/// The helper's loop on `socket`: what StartHelper's child runs, and what
/// tests run. Gives the process's exit status. The files are opened at its
/// start and again on each SIGHUP sent to the helper itself; a request to
/// open them gets copies of what it holds.
int RunHelper(UniqueFd socket, const HelperSettings& settings);

}  // namespace xterm
