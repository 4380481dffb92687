#include "xterm/base/json_string.h"

#include <gtest/gtest.h>

namespace xterm {
namespace {

TEST(AppendJsonString, EscapesControlsAndKeepsOtherUtf8) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\r\nb\tc", R"("a\r\nb\tc")"},
      {"\x1b[1;31mred\x1b[0m", R"("\u001b[1;31mred\u001b[0m")"},
      {"\x01\x07\x08\x0c\x1f", R"("\u0001\u0007\u0008\u000c\u001f")"},
      {"nul\0in"s, R"("nul\u0000in")"},
      {"del\x7f", R"("del\u007f")"},
      // Non-ASCII text stays as it is: one to four bytes a character.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // U+2028 and C1 controls are valid in a JSON string as they are.
      {"\xe2\x80\xa8\xc2\x85", "\"\xe2\x80\xa8\xc2\x85\""},
      // What is not UTF-8 becomes U+FFFD, one for each ill-formed part.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3(", "\"\xef\xbf\xbd(\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},
  };
  for (const auto& [text, json] : cases) {
    std::string out = "prefix:";
    AppendJsonString(out, text);
    EXPECT_EQ(out, "prefix:" + json) << text;
  }
}

}  // namespace
}  // namespace xterm
