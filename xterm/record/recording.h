#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "xterm/base/session_id.h"
#include "xterm/base/unique_fd.h"

namespace xterm {

/// What every recording of the process shares (--record and the options
/// that go with it).
struct RecordingTerms {
  /// The directory the users' directories of recordings go in; it exists.
  std::string directory;
  /// Also record what the client typed.
  bool input = false;
  /// The most bytes a file may hold before its note; 0: no limit.
  std::uint64_t maxSize = 0;
  /// The user a session without a login is recorded under: the account the
  /// shells run as.
  std::string account;
};

/// What the header says the session's terminal is.
struct RecordedTerminal {
  std::string term;
  std::string shell;
};

/// Why `directory` cannot take recordings, or nothing when it can.
std::optional<std::string> RecordDirectoryFault(const std::string& directory);

/// One session's recording: an asciicast v2 file whose header line tells
/// the terminal, then one line per event, [seconds, code, text], with the
/// seconds since the session started. Events are gathered in memory and
/// written, whole, once enough of them or a second's worth have gathered,
/// so that a busy session does not write on every batch; the rest is
/// written when the recording goes. An event that would take the file past
/// the limit is replaced by a note that says so, the last event of the
/// file; a failed write ends the recording. Neither touches the session.
class Recording {
 public:
  /// Creates DIR/USER/DATE-SESSION.cast (the user's directory too, 0700,
  /// when missing) with mode 0600 and writes its header; null when it
  /// cannot, after saying why on standard error. `user` is the login, or
  /// empty for the terms' account.
  static std::unique_ptr<Recording> Open(const RecordingTerms& terms, std::string_view user, const SessionId& id,
                                         const RecordedTerminal& terminal);
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  /// Writes what is gathered and closes the file.
  ~Recording();

  /// What the terminal sent, valid UTF-8.
  void Output(std::string_view text);
  /// What the client typed, when the terms say to record it. With `more`,
  /// the rest of the same message follows: a character cut off at the end
  /// waits for it rather than being recorded as U+FFFD.
  void Input(std::string_view text, bool more = false);
  /// The terminal's new size.
  void Resize(unsigned cols, unsigned rows);

  /// The file, as created.
  const std::string& Path() const { return path_; }

 private:
  Recording(UniqueFd file, std::string path, const RecordingTerms& terms);
  void Add(char code, std::string_view text);
  void Write(std::string line);
  void Flush();
  void Stop();

  UniqueFd file_;
  std::string path_;
  bool input_;
  /// The start of a character that the next piece of a message completes.
  std::string cutInput_;
  std::uint64_t maxSize_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point flushed_ = start_;
  /// Whole lines not yet written.
  std::string pending_;
  /// The file's size once pending_ is written, and what is in it already.
  std::uint64_t size_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace xterm
