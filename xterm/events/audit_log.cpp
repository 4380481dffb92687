#include "xterm/events/audit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xterm {
namespace {

std::string OpenError(const std::string& path, int error) {
  return "cannot open --audit-log " + path + ": " + std::strerror(error);
}

}  // namespace

OpenedFile AuditLog::OpenFile(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | flags, 0600));
  const int error = fd.Valid() ? 0 : errno;
  return {std::move(fd), error};
}

std::variant<AuditLog, std::string> AuditLog::Open(const std::string& path) {
  if (path == "-") return AuditLog({}, UniqueFd());
  return Adopt(path, OpenFile(path));
}

std::variant<AuditLog, std::string> AuditLog::Adopt(const std::string& path, OpenedFile file) {
  if (!file.fd.Valid()) return OpenError(path, file.error);
  return AuditLog(path, std::move(file.fd));
}

void AuditLog::Write(std::string_view line) const {
  const int fd = fd_.Valid() ? fd_.Get() : STDERR_FILENO;
  ssize_t n;
  while ((n = ::write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
  }
}

std::string AuditLog::Replace(OpenedFile file) const {
  if (path_.empty()) return {};
  if (!file.fd.Valid()) return OpenError(path_, file.error);
  if (::dup3(file.fd.Get(), fd_.Get(), O_CLOEXEC) < 0) return OpenError(path_, errno);
  return {};
}

}  // namespace xterm
