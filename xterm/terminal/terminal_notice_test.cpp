/*
 * Checks which query strings count as asking for notices: the whole parameter must match, wherever
 * it stands.
 */
#include "xterm/terminal/terminal_notice.h"

#include <gtest/gtest.h>

namespace xterm {
namespace {

TEST(AsksForNotices, WantsExactlyInfoEqualsOne) {
  // "info%3D1" fails because the comparison sees the raw text, without percent-decoding.
  const std::pair<std::string_view, bool> cases[] = {
      {"info=1", true},        {"flow=1&info=1", true}, {"info=1&session=new", true}, {"", false},
      {"info", false},         {"info=0", false},       {"info=10", false},           {"xinfo=1", false},
      {"INFO=1", false},       {"a=info=1", false},     {"info%3D1", false},          {"flow=1", false},
  };
  for (const auto& [query, asks] : cases) EXPECT_EQ(AsksForNotices(query), asks) << query;
}

}  // namespace
}  // namespace xterm
