#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xterm/base/unique_fd.h"
#include "xterm/privileged/helper_messages.h"

namespace xterm {

/// The account the network process becomes (--user), as the helper checks
/// the files' directories against it.
struct ServiceAccount {
  uid_t uid = 0;
  /// Its primary group and every supplementary one.
  std::vector<gid_t> groups;
};

/// The account of `name`, or nullopt for none.
std::optional<ServiceAccount> LookUpServiceAccount(const std::string& name);

/// The server's files as the privileged helper holds them: opened as root
/// at the helper's start and again on its own SIGHUP, never because the
/// network process asked, which only ever gets copies of these descriptors.
/// Each is opened without following a symbolic link and kept only when it
/// is a regular file, the same file as at start or one root owns, in a
/// directory the service account cannot write to; otherwise it is refused,
/// with one line on standard error.
class HelperFiles {
 public:
  /// Opens them all; a check against `account` only when there is one.
  HelperFiles(const HelperFilePaths& paths, std::optional<ServiceAccount> account);

  /// Opens every file named again, as at start.
  void Reopen();

  /// What an Opened reply says, and the copies of the descriptors that go
  /// with it, in HelperFile order.
  std::pair<Opened, std::vector<UniqueFd>> Copies() const;

 private:
  struct Held {
    UniqueFd fd;
    int error = Opened::kNotNamed;
    /// The file found at start, which may come back after a reload.
    std::optional<std::pair<dev_t, ino_t>> first;
  };
  void OpenOne(std::size_t which);
  /// Why the file found may not be used in `held`'s place, or null.
  static const char* Fault(const struct stat& file, const Held& held);

  HelperFilePaths paths_;
  std::optional<ServiceAccount> account_;
  std::array<Held, kHelperFiles> held_;
};

}  // namespace xterm
