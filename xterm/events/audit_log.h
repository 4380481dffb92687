#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "xterm/base/file_contents.h"
#include "xterm/base/unique_fd.h"

namespace xterm {

/// The file the audit log goes to (--audit-log), or standard error for
/// "-". Every loop writes to it at once: each line is one write(2) on a
/// descriptor opened with O_APPEND, so lines never interleave, and no lock
/// is needed.
class AuditLog {
 public:
  /// Opens `path` for appending, creating it with mode 0600 (an existing
  /// file keeps its mode); "-" is standard error. The error's text when
  /// the file cannot be opened.
  static std::variant<AuditLog, std::string> Open(const std::string& path);
  /// The same with the file already opened by OpenFile, elsewhere (by the
  /// privileged helper, which may write where this process may not).
  static std::variant<AuditLog, std::string> Adopt(const std::string& path, OpenedFile file);
  /// How the log's file is opened, wherever that is done, with `flags`
  /// besides.
  static OpenedFile OpenFile(const std::string& path, int flags = 0);

  /// Appends `line` with one write; a failed or short write is dropped, so
  /// that a full disk never stops the server.
  void Write(std::string_view line) const;

  /// Puts `file`, the path opened again by OpenFile, in place of the old
  /// one under the same descriptor, so that a line being written meanwhile
  /// goes whole to one of them (for logrotate, on SIGHUP). Nothing for
  /// standard error. The error's text when the path could not be opened;
  /// the old file is kept then.
  std::string Replace(OpenedFile file) const;

 private:
  AuditLog(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;  ///< empty for standard error
  UniqueFd fd_;       ///< not owned (-1) for standard error
};

}  // namespace xterm
