#include "xterm/base/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace xterm {

OpenedFile OpenForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  const int error = fd.Valid() ? 0 : errno;
  return {std::move(fd), error};
}

FileContents ReadWholeFile(const std::string& path) {
  const OpenedFile file = OpenForReading(path);
  if (!file.fd.Valid()) return {.error = file.error, .bytes = {}};
  return ReadOpenFile(file.fd.Get());
}

FileContents ReadOpenFile(int fd) {
  FileContents contents;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) contents.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0) contents.error = errno;
  return contents;
}

}  // namespace xterm
