#include "xterm/events/audit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xterm {
namespace {

int OpenForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

std::string OpenError(const std::string& path) { return "cannot open --audit-log " + path + ": " + std::strerror(errno); }

}  // namespace

std::variant<AuditLog, std::string> AuditLog::Open(const std::string& path) {
  if (path == "-") return AuditLog({}, UniqueFd());
  UniqueFd fd(OpenForAppending(path));
  if (!fd.Valid()) return OpenError(path);
  return AuditLog(path, std::move(fd));
}

void AuditLog::Write(std::string_view line) const {
  const int fd = fd_.Valid() ? fd_.Get() : STDERR_FILENO;
  ssize_t n;
  while ((n = ::write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
  }
}

std::string AuditLog::Reopen() const {
  if (path_.empty()) return {};
  const UniqueFd fresh(OpenForAppending(path_));
  if (!fresh.Valid()) return OpenError(path_);
  if (::dup3(fresh.Get(), fd_.Get(), O_CLOEXEC) < 0) return OpenError(path_);
  return {};
}

}  // namespace xterm
