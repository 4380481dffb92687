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
      {"a\r\n\x1b[?1hb\r\nc\r\n", 1, 0},  // nothing at or past an escape sequence
      {"a\x1b[31m\r\n\x1b[1;38;5;2mb\x1b[K\r\nc\x1b[m\r\n", 1, 25},  // but pen sequences
      {"a\r\n\x1b[31\r\nb\r\n", 0, 3},  // a pen sequence must end
      {"a\r\nb\r\n\x1b[Hc\r\n", 1, 3},    // what comes after it does not count
      {"a\r\nb\r\n\x07", 1, 3},           // nor after another control
      {"a\r\nb\r\n\xc2\x9b" "2J", 1, 3},  // nor after a C1 control in UTF-8
      {"\xc2\xa9\r\nb\r\n", 1, 4},        // U+00A9 is plain, though it starts with C2
      {"", 0, 0},
      // Long enough to be looked at in blocks.
      {std::string(20, 'a') + "\r\n" + std::string(20, 'b') + "\x07\r\nc\r\n", 0, 22},
      {std::string(20, 'a') + "\r\n" + std::string(20, 'b') + "\xc2\x9b\r\nc\r\n", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OverwrittenPrefix(c.output, c.lineFeeds), c.expected) << testing::PrintToString(c.output);
  }
}

TEST(PenSequences, LeaveThePenAsTheSkippedTextDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\r\n", ""},
      {"\x1b[1ma\x1b[K\r\n\x1b[31;4mb\r\n", "\x1b[1m\x1b[31;4m"},             // all of them, EL left out
      {"\x1b[1ma\x1b[m\r\n\x1b[32mb\x1b[0mc\x1b[4m", "\x1b[0m\x1b[4m"},  // from the last reset
      {"\x1b[1m\x1b[0;34m", "\x1b[1m\x1b[0;34m"},                          // which is whole
  };
  for (const auto& [skipped, expected] : cases) {
    EXPECT_EQ(PenSequences(skipped), expected) << testing::PrintToString(skipped);
  }
}

TEST(PlainTailStart, IsTheLineAfterTheLastByteThatIsNotPlain) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"a\r\nb\r\n", 0},                          // all plain
      {"\x1b[?2004l\rseq\r\n1\r\n2\r\n", 14},     // a prompt's sequence, then output
      {"1\r\n\x1b[2J2\r\n3\r\n", 10},              // the line of the sequence is drawn
      {"1\r\n\x1b[31m2\x1b[K\r\n\x1b[m3\r\n", 0},  // pen sequences are plain
      {"1\r\n2\x1b[H", 7},                         // no line after it
      {"1\r\n\xc2\x9b" "2\r\n3", 8},                // a C1 control in UTF-8
      {"\xc2\xa9\r\n", 0},                          // U+00A9 is plain
      {"", 0},
      {std::string(40, 'x') + "\x1b[H" + std::string(40, 'y') + "\r\nz\r\n", 85},
      {"1\r\n\xc2\x9b" + std::string(40, 'y') + "\r\nz", 47},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(PlainTailStart(output), expected) << testing::PrintToString(output);
  }
}

}  // namespace
}  // namespace xterm
