#include "xterm/privileged/helper_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "xterm/events/audit_log.h"

namespace xterm {
namespace {

/// How every file is opened here: never through a symbolic link, and
/// without waiting on a FIFO put in a file's place.
constexpr int kHelperOpenFlags = O_NOFOLLOW | O_NONBLOCK;

/// The directory `path` names its file in.
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/// Whether `account` may make, remove or rename entries of the directory
/// `directory`, by its mode bits.
bool WritableBy(const struct stat& directory, const ServiceAccount& account) {
  if (directory.st_mode & S_IWOTH) return true;
  if (directory.st_uid == account.uid) return (directory.st_mode & S_IWUSR) != 0;
  const bool member = std::ranges::find(account.groups, directory.st_gid) != account.groups.end();
  return member && (directory.st_mode & S_IWGRP) != 0;
}

}  // namespace

std::optional<ServiceAccount> LookUpServiceAccount(const std::string& name) {
  const passwd* entry = ::getpwnam(name.c_str());
  if (!entry) return std::nullopt;
  ServiceAccount account{.uid = entry->pw_uid, .groups = std::vector<gid_t>(64)};
  const gid_t primary = entry->pw_gid;
  int count = static_cast<int>(account.groups.size());
  if (::getgrouplist(name.c_str(), primary, account.groups.data(), &count) < 0) {
    account.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(name.c_str(), primary, account.groups.data(), &count) < 0) return std::nullopt;
  }
  account.groups.resize(static_cast<std::size_t>(count));
  return account;
}

HelperFiles::HelperFiles(const HelperFilePaths& paths, std::optional<ServiceAccount> account)
    : paths_(paths), account_(std::move(account)) {
  Reopen();
}

void HelperFiles::Reopen() {
  for (std::size_t which = 0; which < kHelperFiles; ++which) OpenOne(which);
}

void HelperFiles::OpenOne(std::size_t which) {
  Held& held = held_[which];
  const std::string& path = paths_[which];
  held.fd.Reset();
  held.error = Opened::kNotNamed;
  if (path.empty()) return;
  // The directory first: a log is made only where the network process
  // could not have put anything in its way.
  struct stat directory {};
  if (account_ && ::stat(DirectoryOf(path).c_str(), &directory) == 0 && WritableBy(directory, *account_)) {
    std::fprintf(stderr, "helper: refusing %s: its directory is writable by the server's --user\n", path.c_str());
    held.error = EPERM;
    return;
  }
  OpenedFile file = which == kAuditLogFile ? AuditLog::OpenFile(path, kHelperOpenFlags)
                                           : OpenForReading(path, kHelperOpenFlags);
  if (!file.fd.Valid()) {
    if (file.error == ELOOP) std::fprintf(stderr, "helper: refusing %s: a symbolic link\n", path.c_str());
    held.error = file.error;
    return;
  }
  struct stat found {};
  const char* fault = ::fstat(file.fd.Get(), &found) != 0 ? "cannot be examined" : Fault(found, held);
  if (fault) {
    std::fprintf(stderr, "helper: refusing %s: %s\n", path.c_str(), fault);
    held.error = EPERM;
    return;
  }
  if (!held.first) held.first = std::pair{found.st_dev, found.st_ino};
  // Reads and appends wait as for any file from here on.
  ::fcntl(file.fd.Get(), F_SETFL, ::fcntl(file.fd.Get(), F_GETFL) & ~O_NONBLOCK);
  held.fd = std::move(file.fd);
  held.error = 0;
}

const char* HelperFiles::Fault(const struct stat& file, const Held& held) {
  if (!S_ISREG(file.st_mode)) return "not a regular file";
  const std::pair<dev_t, ino_t> identity{file.st_dev, file.st_ino};
  if (held.first && *held.first != identity && file.st_uid != 0) return "not the file of the start, nor root's";
  return nullptr;
}

std::pair<Opened, std::vector<UniqueFd>> HelperFiles::Copies() const {
  Opened opened;
  std::vector<UniqueFd> copies;
  for (std::size_t which = 0; which < kHelperFiles; ++which) {
    const Held& held = held_[which];
    opened.errors[which] = held.error;
    if (!held.fd.Valid()) continue;
    UniqueFd copy(::fcntl(held.fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.Valid()) {
      opened.errors[which] = errno;
      continue;
    }
    copies.push_back(std::move(copy));
  }
  return {opened, std::move(copies)};
}

}  // namespace xterm
