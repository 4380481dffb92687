#include "xterm/record/recording_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace xterm {
namespace {

using namespace std::string_literals;

// A name that stays one entry inside the recordings' directory.
void ExpectOneHarmlessEntry(const std::string& name, std::string_view user) {
  EXPECT_FALSE(name.empty()) << user;
  EXPECT_NE(name.front(), '.') << user;
  EXPECT_EQ(name.find('/'), std::string::npos) << user;
  EXPECT_LE(name.size(), 255u) << user;
  EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f;
  })) << user;
}

TEST(UserDirectoryName, NoNameLeavesTheDirectoryOrHidesItself) {
  const std::pair<std::string, const char*> cases[] = {
      {"alice", "alice"},
      {"bob.smith@example.com", "bob.smith@example.com"},
      {"svc_build-2+ci", "svc_build-2+ci"},
      {"a.b", "a.b"},
      {".", "%2E"},
      {"..", "%2E."},
      {"../etc", "%2E.%2Fetc"},
      {".hidden", "%2Ehidden"},
      {"/", "%2F"},
      {"/etc/passwd", "%2Fetc%2Fpasswd"},
      {"a/../../b", "a%2F..%2F..%2Fb"},
      {"tab\there", "tab%09here"},
      {"line\nbreak", "line%0Abreak"},
      {"nul\0x"s, "nul%00x"},
      {"esc\x1b[2J", "esc%1B%5B2J"},
      {"del\x7f", "del%7F"},
      {"j\xc3\xb6rg", "j%C3%B6rg"},
      {"100%", "100%25"},
      {"%2E", "%252E"},
      {"back\\slash", "back%5Cslash"},
      {"sp ace", "sp%20ace"},
      {"~", "%7E"},
      {"", "%"},
  };
  std::set<std::string> names;
  for (const auto& [user, expected] : cases) {
    const std::string name = UserDirectoryName(user);
    EXPECT_EQ(name, expected) << user;
    ExpectOneHarmlessEntry(name, user);
    names.insert(name);
  }
  // Different users, different directories.
  EXPECT_EQ(names.size(), std::size(cases));
}

TEST(UserDirectoryName, ALongNameIsCutAndEndsInAHashOfItAll) {
  const std::string longest(128, 'a');
  EXPECT_EQ(UserDirectoryName(longest), longest);
  std::string escapedFFs;
  for (int i = 0; i < 32; ++i) escapedFFs += "%FF";
  // The escaped name's first 96 bytes, less an escape the cut would halve.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(129, 'a'), std::string(96, 'a')},
      {std::string(300, 'a') + "x", std::string(96, 'a')},
      {std::string(300, 'a') + "y", std::string(96, 'a')},
      {std::string(95, 'a') + std::string(60, '/'), std::string(95, 'a')},
      {std::string(94, 'a') + std::string(60, '/'), std::string(94, 'a')},
      {std::string(93, 'a') + std::string(60, '/'), std::string(93, 'a') + "%2F"},
      {std::string(256, '\xff'), escapedFFs},
  };
  std::set<std::string> names;
  for (const auto& [user, kept] : cases) {
    const std::string name = UserDirectoryName(user);
    ExpectOneHarmlessEntry(name, user);
    EXPECT_EQ(name.substr(0, name.find('~')), kept) << name;
    // '~' and 16 hex digits of the hash.
    EXPECT_EQ(name.size(), kept.size() + 17) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", kept.size() + 1), std::string::npos) << name;
    names.insert(name);
  }
  // The same first part, different names: different hashes.
  EXPECT_EQ(names.size(), std::size(cases));
}

TEST(RecordingFileName, IsTheUtcStartAndTheSessionId) {
  // 2027-01-03 02:15:00 UTC.
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1798942500));
  EXPECT_EQ(UtcStamp(start), "20270103T021500Z");
  EXPECT_EQ(UtcStamp(std::chrono::system_clock::time_point{}), "19700101T000000Z");
  const SessionId id{.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  EXPECT_EQ(RecordingFileName(start, id), "20270103T021500Z-0123456789abcdef.cast");
}

}  // namespace
}  // namespace xterm
