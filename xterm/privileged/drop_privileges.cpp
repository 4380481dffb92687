/*
 * Turns a root process into an ordinary user's for good, returning a reason on failure and nullopt
 * on success.
 */
#include "xterm/privileged/drop_privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xterm {

std::optional<std::string> DropPrivileges(const std::string& user) {
  const passwd* account = ::getpwnam(user.c_str());
  if (!account) return "--user " + user + ": no such user";
  // Copied out because later account lookups may overwrite getpwnam's static record.
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  if (uid == 0) return "--user " + user + ": the network process must not run as root";
  // The user id goes last: without root, the groups could no longer be changed.
  if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    return "cannot become " + user + ": " + std::strerror(errno);
  }
  // setuid as root sets every id; one left behind would let root back in.
  if (::setuid(0) == 0 || ::getuid() != uid || ::geteuid() != uid || ::getegid() != gid || ::getgid() != gid) {
    return "still able to become root after becoming " + user;
  }
  return std::nullopt;
}

}  // namespace xterm
