#include "xterm/base/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace xterm {

OpenedFile OpenForReading(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags));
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
  off_t at = 0;
  // A pipe has no start to read from again: it is read as it comes.
  bool seekable = true;
  while (true) {
    n = seekable ? ::pread(fd, buffer, sizeof buffer, at) : ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == ESPIPE && seekable) {
      seekable = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    contents.bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  if (n < 0) contents.error = errno;
  return contents;
}

}  // namespace xterm
