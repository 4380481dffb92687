#include "xterm/screen/overwritten_output.h"

#include <gtest/gtest.h>

#include <string>

namespace xterm {
namespace {

TEST(OverwrittenPrefix, EndsAfterTheLineWithEnoughPlainLinesBehindIt) {
  struct Case {
    std::string output;
    std::size_t lineFeeds;
    std::size_t expected;
  };
  const Case cases[] = {
      {"a\r\nb\r\nc\r\n", 2, 3},          // after "a\r\n", two more follow
      {"a\r\nb\r\nc\r\n", 3, 0},          // not enough
      {"a\r\nb\r\nc\r\nd", 2, 3},         // a line in progress counts for nothing
      {"a\tb\r\n\xc3\xa9\r\nc\r\n", 2, 5},  // tabs and UTF-8 are plain
      {"a\nb\nc\r\nd\r\n", 1, 7},         // a bare LF is no cut: the next line's column is unknown
      {"a\r\n\x1b[31mb\r\nc\r\n", 1, 0},  // nothing at or past an escape sequence
      {"a\r\nb\r\n\x1b[Hc\r\n", 1, 3},    // what comes after it does not count
      {"a\r\nb\r\n\x07", 1, 3},           // nor after another control
      {"a\r\nb\r\n\xc2\x9b" "2J", 1, 3},  // nor after a C1 control in UTF-8
      {"\xc2\xa9\r\nb\r\n", 1, 4},        // U+00A9 is plain, though it starts with C2
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OverwrittenPrefix(c.output, c.lineFeeds), c.expected) << testing::PrintToString(c.output);
  }
}

}  // namespace
}  // namespace xterm
