/*
 * Checks ParseBasicAuthorization against a table of header values, each with the credentials it
 * must yield or nullopt. One loop runs the whole table, so a new rule needs only a new row.
 */
#include "xterm/access/basic_auth.h"

#include <gtest/gtest.h>

namespace xterm {
namespace {

struct Case {
  const char* name;
  std::string_view value;
  std::optional<BasicCredentials> expected;
};

TEST(BasicAuth, ParsesOnlyStrictBasicValues) {
  // Most rows vary one valid value, YWxpY2U6cHc=, which is alice:pw. Its last digit c is 28,
  // binary 011100, and the two low bits that padding drops are zero. In the row ending in cHd= the
  // digit d is 29, 011101, so a dropped bit is set and strict decoding refuses it. Before == four
  // bits are dropped: g (32) leaves 0000, h (33) leaves 0001.
  const Case cases[] = {
      {"plain pair", "Basic YWxpY2U6c2VjcmV0", BasicCredentials{"alice", "secret"}},
      {"scheme in lower case", "basic YWxpY2U6cHc=", BasicCredentials{"alice", "pw"}},
      {"scheme in upper case", "BASIC YWxpY2U6cHc=", BasicCredentials{"alice", "pw"}},
      {"several spaces", "Basic   YWxpY2U6cHc=", BasicCredentials{"alice", "pw"}},
      {"password with colons", "Basic YWxpY2U6YTpiOg==", BasicCredentials{"alice", "a:b:"}},
      {"empty password", "Basic YWxpY2U6", BasicCredentials{"alice", ""}},
      {"UTF-8 text", "Basic asO8cmdlbjpww6Rzc3dvcmQ=", BasicCredentials{"j\xC3\xBCrgen", "p\xC3\xA4ssword"}},
      {"'+' and '/' digits", "Basic YWxpY2U6Pj8+", BasicCredentials{"alice", ">?>"}},
      {"none", "", std::nullopt},
      {"another scheme", "Bearer YWxpY2U6cHc=", std::nullopt},
      {"scheme alone", "Basic", std::nullopt},
      {"scheme and space only", "Basic ", std::nullopt},
      {"no space after scheme", "BasicYWxpY2U6cHc=", std::nullopt},
      {"tab after scheme", "Basic\tYWxpY2U6cHc=", std::nullopt},
      {"longer scheme name", "Basics YWxpY2U6cHc=", std::nullopt},
      {"padding missing", "Basic YWxpY2U6cHc", std::nullopt},
      {"too much padding", "Basic YWxpY2U6c===", std::nullopt},
      {"padding inside", "Basic YW=pY2U6cHc=", std::nullopt},
      {"bits left over", "Basic YWxpY2U6cHd=", std::nullopt},
      {"bits left over before ==", "Basic YWxpY2U6YTpiOh==", std::nullopt},
      {"character outside the alphabet", "Basic YWxpY2U6cHc*", std::nullopt},
      {"URL-safe alphabet", "Basic YWxpY2U6Pj8-", std::nullopt},
      {"trailing blank", "Basic YWxpY2U6cHc= ", std::nullopt},
      {"no colon", "Basic YWxpY2U=", std::nullopt},
      {"empty user", "Basic OnNlY3JldA==", std::nullopt},
      {"NUL in the user", "Basic YWwAaWNlOnB3", std::nullopt},
      {"NUL in the password", "Basic YWxpY2U6cAB3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BasicCredentials> parsed = ParseBasicAuthorization(c.value);
    // Stops the test when only one side has a value, since the comparisons below dereference both.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    // Both are empty here: the value was refused as expected.
    if (!parsed) continue;
    EXPECT_EQ(parsed->user, c.expected->user);
    EXPECT_EQ(parsed->password, c.expected->password);
  }
}

}  // namespace
}  // namespace xterm
