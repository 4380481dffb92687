#include "xterm/record/recording.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace xterm {
namespace {

namespace fs = std::filesystem;

// A fresh directory for recordings, removed with all in it.
class RecordingTest : public testing::Test {
 protected:
  RecordingTest() : dir_(fs::temp_directory_path() / ("recordings-" + std::to_string(::getpid()) + "-" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
  ~RecordingTest() override { fs::remove_all(dir_); }

  RecordingTerms Terms() const { return {.directory = dir_.string(), .account = "server"}; }

  std::unique_ptr<Recording> Open(const RecordingTerms& terms, std::string_view user = "alice") {
    return Recording::Open(terms, user, id_, {.term = "xterm-256color", .shell = "/bin/bash"});
  }

  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static unsigned Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path dir_;
  SessionId id_{.bytes = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03}};
};

// [seconds, "code", "text"]: the seconds, and the rest after them.
std::pair<double, std::string> Event(const std::string& line) {
  static const std::regex shape(R"(^\[([0-9]+\.[0-9]{6}), (.*)\]$)");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) {
    ADD_FAILURE() << "not an event: " << line;
    return {-1, ""};
  }
  return {std::stod(m[1]), m[2]};
}

TEST_F(RecordingTest, FileAndUserDirectoryArePrivateAndInsideTheDirectory) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"alice", "alice"},
      {"../../etc", "%2E.%2F..%2Fetc"},
      {".ssh", "%2Essh"},
      {"", "server"},  // no login: the account's name
  };
  for (const auto& [user, directory] : cases) {
    auto recording = Open(Terms(), user);
    ASSERT_TRUE(recording) << user;
    const fs::path path = recording->Path();
    EXPECT_EQ(path.parent_path(), dir_ / directory);
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(\d{8}T\d{6}Z-deadbeef00010203\.cast)")))
        << path;
    EXPECT_EQ(Mode(path.parent_path()), 0700u) << path;
    EXPECT_EQ(Mode(path), 0600u) << path;
    // Written at once, so a file always starts with its header.
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"version": 2, "width": 80, "height": 24, "timestamp": )"
                                                      R"(\d{10}, "env": \{"TERM": "xterm-256color", )"
                                                      R"("SHELL": "/bin/bash"\}\})")))
        << lines[0];
  }
  // Nothing else was made in or beside the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2 * std::size(cases));
}

TEST_F(RecordingTest, ALinkWhereTheUserDirectoryGoesIsNotFollowed) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, dir_ / "mallory");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Open(Terms(), "mallory"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot create"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RecordingTest, EventsFollowInOrderAndInputOnlyWhenAsked) {
  for (const bool input : {false, true}) {
    RecordingTerms terms = Terms();
    terms.input = input;
    std::string path;
    {
      auto recording = Open(terms, input ? "with-input" : "without-input");
      ASSERT_TRUE(recording);
      path = recording->Path();
      recording->Output("$ ");
      recording->Input("ls \"x\"\r");
      recording->Output("\x1b[1mx\x1b[0m\r\n\xe2\x82\xac");
      recording->Resize(132, 43);
    }
    std::vector<std::string> expected = {R"("o", "$ ")", R"("i", "ls \"x\"\r")",
                                         "\"o\", \"\\u001b[1mx\\u001b[0m\\r\\n\xe2\x82\xac\"", R"("r", "132x43")"};
    if (!input) expected.erase(expected.begin() + 1);
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), expected.size() + 1) << input;
    double last = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto [seconds, rest] = Event(lines[i + 1]);
      EXPECT_EQ(rest, expected[i]);
      EXPECT_GE(seconds, last);
      last = seconds;
    }
  }
}

TEST_F(RecordingTest, ACharacterCutBetweenPiecesOfOneMessageIsRecordedWhole) {
  RecordingTerms terms = Terms();
  terms.input = true;
  std::string path;
  {
    auto recording = Open(terms);
    ASSERT_TRUE(recording);
    path = recording->Path();
    // A long paste comes in pieces: "\u20ac" split after its first byte,
    // then after its second, and a piece that is only a cut character.
    recording->Input("a\xe2", true);
    recording->Input("\x82\xac b\xe2\x82", true);
    recording->Input("\xac", true);
    recording->Input("\xf0", true);
    recording->Input("\x9f\x98\x80", false);
    // The end of a message records what it has, cut or not.
    recording->Input("c\xe2", false);
  }
  const std::vector<std::string> lines = Lines(path);
  std::vector<std::string> events;
  for (std::size_t i = 1; i < lines.size(); ++i) events.push_back(Event(lines[i]).second);
  EXPECT_EQ(events, (std::vector<std::string>{"\"i\", \"a\"", "\"i\", \"\xe2\x82\xac b\"",
                                              "\"i\", \"\xe2\x82\xac\"", "\"i\", \"\xf0\x9f\x98\x80\"",
                                              "\"i\", \"c\xef\xbf\xbd\""}));
}

TEST_F(RecordingTest, TheSizeLimitEndsTheFileWithANoteAndTheSessionRecordsNoMore) {
  RecordingTerms terms = Terms();
  terms.maxSize = 1000;
  std::string path;
  {
    auto recording = Open(terms);
    ASSERT_TRUE(recording);
    path = recording->Path();
    for (int i = 0; i < 20; ++i) recording->Output(std::string(60, static_cast<char>('a' + i)));
    recording->Resize(100, 30);
  }
  const std::vector<std::string> lines = Lines(path);
  ASSERT_GE(lines.size(), 3u);
  const std::string note = R"("o", "\r\n[recording stopped: size limit of 1000 bytes reached]\r\n")";
  EXPECT_EQ(Event(lines.back()).second, note);
  // Every event before the note came whole and in order, and the next one
  // would not have fit.
  std::uintmax_t before = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    before += lines[i].size() + 1;
    if (i > 0) {
      EXPECT_EQ(Event(lines[i]).second, "\"o\", \"" + std::string(60, static_cast<char>('a' + (i - 1))) + "\"");
    }
  }
  EXPECT_LE(before, 1000u);
  EXPECT_GT(before + lines[1].size() + 1, 1000u);
  EXPECT_EQ(fs::file_size(path), before + lines.back().size() + 1);
}

TEST_F(RecordingTest, AFailedWriteEndsTheFileAtItsLastWholeLine) {
  std::string path;
  std::string complaint;
  {
    auto recording = Open(Terms());
    ASSERT_TRUE(recording);
    path = recording->Path();
    // A file that may grow to 4000 bytes stands for a full disk.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit small{.rlim_cur = 4000, .rlim_max = limit.rlim_max};
    testing::internal::CaptureStderr();
    ::setrlimit(RLIMIT_FSIZE, &small);
    for (int i = 0; i < 100; ++i) recording->Output(std::string(100, 'x'));
    recording.reset();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, previous);
    complaint = testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(complaint.find("cannot write " + path), std::string::npos) << complaint;
  const std::uintmax_t size = fs::file_size(path);
  EXPECT_GT(size, 3000u);
  EXPECT_LE(size, 4000u);
  std::ifstream in(path);
  std::stringstream whole;
  whole << in.rdbuf();
  EXPECT_EQ(whole.str().back(), '\n');
  const std::vector<std::string> lines = Lines(path);
  const std::string event = "\"o\", \"" + std::string(100, 'x') + "\"";
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(Event(lines[i]).second, event);
}

TEST(RecordDirectoryFault, NamesWhatIsWrong) {
  EXPECT_FALSE(RecordDirectoryFault(fs::temp_directory_path().string()));
  const auto missing = RecordDirectoryFault("/no/such/recordings");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("--record /no/such/recordings: No such file"), std::string::npos) << *missing;
  const auto file = RecordDirectoryFault("/etc/passwd");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "--record /etc/passwd: not a directory");
}

}  // namespace
}  // namespace xterm
