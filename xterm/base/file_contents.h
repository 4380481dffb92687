#pragma once

#include <string>

#include "xterm/base/unique_fd.h"

namespace xterm {

/// A file read whole, or the errno that stopped the open or a read.
struct FileContents {
  int error = 0;
  std::string bytes;
};

/// A file opened, or the errno that stopped it.
struct OpenedFile {
  UniqueFd fd;
  int error = 0;
};

/// Opens `path` for reading, with `flags` besides.
OpenedFile OpenForReading(const std::string& path, int flags = 0);
/// Opens `path` for reading and reads it whole.
FileContents ReadWholeFile(const std::string& path);
/// Reads an open descriptor from its start to its end, leaving its offset
/// alone: the descriptor may share it with another process's copy, which
/// reads it too. The caller keeps and closes it.
FileContents ReadOpenFile(int fd);

}  // namespace xterm
