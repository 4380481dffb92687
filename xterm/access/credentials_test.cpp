/*
 * Writes small credentials files into the temporary directory, loads them with LoadCredentials and
 * checks the variant that comes back: index 0 holds the entries, index 1 the error line. Good and
 * bad contents share one table, so a new rule of the format can become a new row. The choice of
 * the costliest entry is tested on entries built in memory, without a file.
 */
#include "xterm/access/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "xterm/access/access_test_support.h"

namespace xterm {
namespace {

namespace fs = std::filesystem;
using testing::MakeHash;

// A credentials file of the test's own, removed at the end.
class TempFile {
 public:
  // The process id keeps test processes running side by side off each other's files; the counter
  // does so for files within one process.
  explicit TempFile(const std::string& contents)
      : path_(fs::temp_directory_path() /
              ("credentials-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    // Binary mode keeps "\r\n" as given. The stream is a temporary, closed at the end of this
    // statement, so the contents are flushed before a test loads the path.
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { fs::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Keeps the order of the entries, so comparing the result also checks file order.
std::vector<std::string> Users(const Credentials& credentials) {
  std::vector<std::string> users;
  for (const Credential& c : credentials) users.push_back(c.user);
  return users;
}

TEST(Credentials, AcceptsEachHashKind) {
  for (const std::string_view prefix : testing::kHashPrefixes) {
    const std::string hash = MakeHash(std::string(prefix), "right horse");
    SCOPED_TRACE(hash);
    const TempFile file("alice:" + hash + "\n");
    const auto loaded = LoadCredentials(file.Path());
    // The message after << is evaluated just when the assertion fails; after a successful load
    // std::get<1> would throw.
    ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded);
    ASSERT_EQ(std::get<0>(loaded).size(), 1u);
    EXPECT_EQ(std::get<0>(loaded)[0].user, "alice");
    EXPECT_EQ(std::get<0>(loaded)[0].hash, hash);
  }
}

TEST(Credentials, ReadsLinesOrNamesTheFault) {
  const std::string bcrypt = MakeHash("$2y$", "hunter2");
  const std::string sha512 = MakeHash("$6$", "hunter2");
  const std::string refused =
      "no recognised password hash (plain-text passwords are refused; "
      "use htpasswd -B or openssl passwd -6)";
  // An empty `error` marks a row that must load; `users` is compared in that case alone.
  struct Case {
    const char* name;
    std::string contents;
    std::vector<std::string> users;  ///< when it loads
    std::string error;               ///< otherwise: what follows "credentials file PATH"
  };
  const Case cases[] = {
      {"comments, blanks and CRLF",
       "# who\n\n  alice:" + bcrypt + "  \r\n\tbob:" + sha512 + "\r\n",
       {"alice", "bob"},
       ""},
      {"no final newline", "alice:" + bcrypt, {"alice"}, ""},
      {"user with odd characters", "a.b-c@d:" + bcrypt + "\n", {"a.b-c@d"}, ""},
      {"plain-text password", "alice:hunter2\n", {}, ", line 1: " + refused},
      {"plain text in a later line", "alice:" + bcrypt + "\n# x\nbob:hunter2\n", {}, ", line 3: " + refused},
      {"DES hash", "alice:" + MakeHash("ab", "hunter2") + "\n", {}, ", line 1: " + refused},
      {"MD5 hash", "alice:" + MakeHash("$1$", "hunter2") + "\n", {}, ", line 1: " + refused},
      {"hash cut short", "alice:" + sha512.substr(0, sha512.size() - 1) + "\n", {}, ", line 1: " + refused},
      {"hash without checksum", "alice:" + sha512.substr(0, sha512.rfind('$')) + "\n", {}, ", line 1: " + refused},
      {"bad character in hash", "alice:" + bcrypt.substr(0, 59) + "!\n", {}, ", line 1: " + refused},
      {"unknown bcrypt variant", "alice:$2x" + bcrypt.substr(3) + "\n", {}, ", line 1: " + refused},
      {"empty hash", "alice:\n", {}, ", line 1: " + refused},
      {"no colon", "# x\nalice\n", {}, ", line 2: expected user:hash"},
      {"empty user", ":" + bcrypt + "\n", {}, ", line 1: empty user name"},
      {"user twice", "alice:" + bcrypt + "\nalice:" + sha512 + "\n", {}, ", line 2: user alice appears twice"},
      {"comments only", "# nobody\n\n", {}, ": no users"},
      {"empty file", "", {}, ": no users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFile file(c.contents);
    const auto loaded = LoadCredentials(file.Path());
    if (c.error.empty()) {
      ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded);
      EXPECT_EQ(Users(std::get<0>(loaded)), c.users);
      continue;
    }
    ASSERT_EQ(loaded.index(), 1u);
    const std::string& message = std::get<1>(loaded);
    EXPECT_EQ(message, "credentials file " + file.Path() + c.error);
    // No hash and no password text may reach a log through the message.
    EXPECT_EQ(message.find('$'), std::string::npos) << message;
    // This is the password behind every hash in the table and the plain text of the refused rows.
    // The message quotes the path, so the temporary directory's own name must hold neither it nor
    // '$'.
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  }
}

TEST(Credentials, NamesAFileThatCannotBeRead) {
  const std::string missing = (fs::temp_directory_path() / "no-such-credentials-file").string();
  const std::string directory = fs::temp_directory_path().string();
  // The endings are the system's texts for ENOENT and EISDIR. On Linux a directory can be opened
  // for reading and the read then fails, so the second row covers an error that may come after the
  // open.
  const std::pair<std::string, std::string> cases[] = {
      {missing, "cannot read credentials file " + missing + ": No such file or directory"},
      {directory, "cannot read credentials file " + directory + ": Is a directory"},
  };
  for (const auto& [path, message] : cases) {
    const auto loaded = LoadCredentials(path);
    ASSERT_EQ(loaded.index(), 1u);
    EXPECT_EQ(std::get<1>(loaded), message);
  }
}

TEST(Credentials, CostliestEntryIsTheSlowestSettingsToHash) {
  // Between cheap settings of several kinds, one kind at a high cost; each
  // at least 8 times the next, so that a loaded machine does not blur them.
  struct Case {
    const char* name;
    Credentials entries;
    const char* costliest;
  };
  // Bcrypt's cost is an exponent of two: cost 10 does 2^10 / 2^4 = 64 times the work of cost 4.
  // The costly entry stands between others, so picking the first or last would fail. In the final
  // row the settings are equal but the hashes differ; timing each entry by itself would let noise
  // choose.
  const Case cases[] = {
      {"bcrypt at a high cost",
       {{"cheap", MakeHash("$2b$", "a", 4)},
        {"sha256", MakeHash("$5$", "a", 1000)},
        {"costly", MakeHash("$2b$", "a", 10)},
        {"sha512", MakeHash("$6$", "a")},
        {"cheap again", MakeHash("$2b$", "a", 4)}},
       "costly"},
      {"SHA-512 with many rounds",
       {{"bcrypt", MakeHash("$2b$", "a", 5)},
        {"costly", MakeHash("$6$", "a", 200000)},
        {"sha512", MakeHash("$6$", "a")}},
       "costly"},
      {"equal settings: the first",
       {{"first", MakeHash("$2b$", "a", 6)}, {"second", MakeHash("$2b$", "b", 6)}},
       "first"},
  };
  for (const Case& c : cases) EXPECT_EQ(CostliestEntry(c.entries).user, c.costliest) << c.name;
}

}  // namespace
}  // namespace xterm
