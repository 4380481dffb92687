/*
 * Checks which queries UrlArguments accepts, what it decodes them to and which it refuses, with
 * and without an expression. The accepted and refused sizes sit on both sides of the limits: 16
 * and 17 values, 256 and 257 bytes.
 */
#include "xterm/protocol/url_arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

namespace xterm {
namespace {

using Arguments = std::vector<std::string>;

// Only "arg" in exact lowercase counts, a plus stays a plus, and the size limit is on decoded
// bytes: "%41" with 255 more is 258 characters written but 256 decoded.
TEST(UrlArguments, DecodesTheArgValuesInOrder) {
  const std::pair<std::string, Arguments> cases[] = {
      {"", {}},
      {"flow=1&info=1", {}},
      {"arg=b&flow=1&arg=a", {"b", "a"}},
      {"arg=%24(id)%3B%20ls&arg=-x", {"$(id); ls", "-x"}},
      {"arg=a+b", {"a+b"}},
      {"arg=&arg", {"", ""}},
      {"args=1&xarg=2&ARG=3", {}},
      {"arg=caf%C3%A9&arg=%E2%82%AC", {"caf\xC3\xA9", "\xE2\x82\xAC"}},
      {"arg=" + std::string(256, 'x'), {std::string(256, 'x')}},
      {"arg=%41" + std::string(255, 'x'), {"A" + std::string(255, 'x')}},
  };
  for (const auto& [query, expected] : cases) {
    const auto arguments = UrlArguments(query);
    // Stops the test on a refusal, since the next line dereferences the optional.
    ASSERT_TRUE(arguments.has_value()) << query;
    EXPECT_EQ(*arguments, expected) << query;
  }
  std::string sixteen;
  // The flow=1 added after these does not count towards the 16.
  for (int i = 0; i < 16; ++i) sixteen += "arg=" + std::to_string(i) + "&";
  EXPECT_EQ(UrlArguments(sixteen + "flow=1")->size(), 16u);
}

// The last case has a good value before the bad one, and still the whole query is refused.
TEST(UrlArguments, RefusesControlCharactersMalformedEscapesAndTooMuch) {
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "&arg=" + std::to_string(i);
  const std::string cases[] = {
      "arg=a%00b", "arg=%0a",  "arg=%0D", "arg=%09",     "arg=%1b%5b2J", "arg=%7f", "arg=%C2%9B", "arg=%c2%80",
      "arg=%",     "arg=%4",   "arg=%zz", seventeen,     "arg=" + std::string(257, 'x'),
      "arg=ok&arg=%1b",
  };
  for (const auto& query : cases) EXPECT_FALSE(UrlArguments(query).has_value()) << query;
  // U+00A0 and later are printable.
  EXPECT_TRUE(UrlArguments("arg=%C2%A0").has_value());
}

// This expression needs at least one character, so an empty value is refused, but a query without
// any arg passes, as there is nothing to match.
TEST(UrlArguments, AnExpressionGivenMustMatchEveryValueWhole) {
  const std::regex allowed("[a-z0-9._-]{1,32}");
  struct AllowCase {
    std::string query;
    std::optional<Arguments> expected;
  };
  const std::vector<AllowCase> cases = {
      {"", Arguments{}},
      {"flow=1", Arguments{}},
      {"arg=main&arg=notes.txt", Arguments{"main", "notes.txt"}},
      {"arg=-c", Arguments{"-c"}},
      {"arg=main&arg=a%20b", std::nullopt},
      {"arg=print(1)", std::nullopt},
      {"arg=", std::nullopt},
      {"arg=" + std::string(33, 'a'), std::nullopt},
      // A part that matches is not enough: the whole value must.
      {"arg=ok%3Bid", std::nullopt},
      {"arg=OK", std::nullopt},
  };
  for (const AllowCase& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(UrlArguments(c.query, &allowed), c.expected);
  }
  // The checks of every value still come first.
  const std::regex anything("[^]*");
  EXPECT_FALSE(UrlArguments("arg=%1b", &anything).has_value());
  EXPECT_EQ(UrlArguments("arg=a%20b", &anything), Arguments{"a b"});
}

}  // namespace
}  // namespace xterm
