#pragma once

#include <optional>
#include <string>

namespace xterm {

/// Who may log in with the machine's accounts, set once at start-up.
struct PamPolicy {
  /// The PAM service: /etc/pam.d/<service>.
  std::string service = "xterm-server";
  /// Only members of this group, when it is set.
  std::string group;
  /// Root too.
  bool allowRoot = false;
};

/// What PAM and the policy said of a password.
struct PamVerdict {
  /// The account's name as PAM settled it, when it may log in.
  std::optional<std::string> user;
  /// Why not, for the log.
  std::string reason;
  /// PAM took the password, though the account or the policy refused it.
  bool passwordRight = false;
};

/// Authenticates `user` with `password` (pam_authenticate), then checks the
/// account (pam_acct_mgmt: expired, locked, a password change due) and the
/// policy, for a client at `host` (PAM_RHOST; none when empty). Blocks;
/// runs in the privileged helper.
PamVerdict CheckPassword(const PamPolicy& policy, const std::string& user, const std::string& password,
                         const std::string& host);

/// Whether the account `user` may log in under `policy`: not root unless
/// allowed, and a member of its group when one is set.
std::optional<std::string> PolicyRefusal(const PamPolicy& policy, const std::string& user);

}  // namespace xterm
