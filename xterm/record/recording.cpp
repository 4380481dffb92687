#include "xterm/record/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xterm/base/json_string.h"
#include "xterm/base/utf8.h"
#include "xterm/record/recording_path.h"

namespace xterm {
namespace {

// How much gathers before a write, and how long at most while events come.
constexpr std::size_t kFlushBytes = 64 * 1024;
constexpr auto kFlushAfter = std::chrono::seconds(1);
// The size a terminal has until its client says otherwise.
constexpr int kStartCols = 80, kStartRows = 24;

std::string Header(const RecordedTerminal& terminal, std::chrono::system_clock::time_point start) {
  const long long timestamp = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  std::string header = "{\"version\": 2, \"width\": " + std::to_string(kStartCols) +
                       ", \"height\": " + std::to_string(kStartRows) + ", \"timestamp\": " + std::to_string(timestamp) +
                       ", \"env\": {\"TERM\": ";
  AppendJsonString(header, terminal.term);
  header += ", \"SHELL\": ";
  AppendJsonString(header, terminal.shell);
  return header + "}}\n";
}

void Complain(const std::string& what) { std::fprintf(stderr, "recording: %s\n", what.c_str()); }

}  // namespace

std::optional<std::string> RecordDirectoryFault(const std::string& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return "--record " + directory + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "--record " + directory + ": not a directory";
  return std::nullopt;
}

std::unique_ptr<Recording> Recording::Open(const RecordingTerms& terms, std::string_view user, const SessionId& id,
                                           const RecordedTerminal& terminal) {
  const std::string owner = UserDirectoryName(user.empty() ? std::string_view(terms.account) : user);
  const auto start = std::chrono::system_clock::now();
  const std::string name = RecordingFileName(start, id);
  const std::string path = terms.directory + "/" + owner + "/" + name;
  const auto failed = [&](const std::string& what) {
    Complain("cannot create " + what + ": " + std::strerror(errno));
    return nullptr;
  };
  // Each step below the directory refuses to follow a link, so that
  // nothing in it can point a recording elsewhere.
  const UniqueFd root(::open(terms.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return failed(terms.directory);
  if (::mkdirat(root.Get(), owner.c_str(), 0700) != 0 && errno != EEXIST) return failed(terms.directory + "/" + owner);
  const UniqueFd home(::openat(root.Get(), owner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home.Valid()) return failed(terms.directory + "/" + owner);
  UniqueFd file(::openat(home.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Valid()) return failed(path);
  std::unique_ptr<Recording> recording(new Recording(std::move(file), path, terms));
  recording->Write(Header(terminal, start));
  recording->Flush();
  return recording;
}

Recording::Recording(UniqueFd file, std::string path, const RecordingTerms& terms)
    : file_(std::move(file)), path_(std::move(path)), input_(terms.input), maxSize_(terms.maxSize) {}

Recording::~Recording() { Flush(); }

void Recording::Output(std::string_view text) { Add('o', text); }

void Recording::Input(std::string_view text, bool more) {
  if (!input_) return;
  std::string joined = std::move(cutInput_) + std::string(text);
  cutInput_.clear();
  if (more) {
    // A character is at most four bytes: a cut one starts among the last three.
    for (std::size_t start = joined.size() > 3 ? joined.size() - 3 : 0; start < joined.size(); ++start) {
      if (NextUtf8Sequence(std::string_view(joined).substr(start)).kind == Utf8Sequence::Kind::kCutOff) {
        cutInput_ = joined.substr(start);
        joined.resize(start);
        break;
      }
    }
  }
  if (!joined.empty()) Add('i', joined);
}

void Recording::Resize(unsigned cols, unsigned rows) { Add('r', std::to_string(cols) + "x" + std::to_string(rows)); }

void Recording::Add(char code, std::string_view text) {
  if (!file_.Valid()) return;
  const auto now = std::chrono::steady_clock::now();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f", std::chrono::duration<double>(now - start_).count());
  const auto line = [&](char eventCode, std::string_view eventText) {
    std::string event = "[" + std::string(seconds) + ", \"" + eventCode + "\", ";
    AppendJsonString(event, eventText);
    return event + "]\n";
  };
  std::string event = line(code, text);
  if (maxSize_ > 0 && size_ + event.size() > maxSize_) {
    Write(line('o', "\r\n[recording stopped: size limit of " + std::to_string(maxSize_) + " bytes reached]\r\n"));
    Stop();
    return;
  }
  Write(std::move(event));
  if (pending_.size() >= kFlushBytes || now - flushed_ >= kFlushAfter) Flush();
}

void Recording::Write(std::string line) {
  size_ += line.size();
  pending_ += line;
}

void Recording::Flush() {
  flushed_ = std::chrono::steady_clock::now();
  std::string_view rest = pending_;
  while (file_.Valid() && !rest.empty()) {
    const ssize_t n = ::write(file_.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // Disk full, say: the file ends at its last whole line, so it still plays.
    Complain("cannot write " + path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC) + "; this recording stops");
    const std::string_view done = std::string_view(pending_).substr(0, pending_.size() - rest.size());
    const std::size_t lastLine = done.rfind('\n');
    const int cut = ::ftruncate(file_.Get(), static_cast<off_t>(written_ + (lastLine == done.npos ? 0 : lastLine + 1)));
    (void)cut;
    file_.Reset();
  }
  written_ += pending_.size();
  pending_.clear();
}

void Recording::Stop() {
  Flush();
  file_.Reset();
}

}  // namespace xterm
