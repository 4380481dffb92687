/*
 * Checks the exact JSON of exit notices and the exact match of the query parameter, each with a
 * table of inputs and expected results.
 */
#include "xterm/relay/notices.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace xterm {
namespace {

TEST(ExitNotice, TellsTheStatusOrTheSignalByName) {
  // Each case names one member and leaves the other at its default. The last one covers a signal
  // that has no abbreviation.
  const std::pair<ProcessEnd, const char*> cases[] = {
      {{.status = 0}, R"({"type":"exit","status":0})"},
      {{.status = 3}, R"({"type":"exit","status":3})"},
      {{.status = 255}, R"({"type":"exit","status":255})"},
      {{.signal = SIGTERM}, R"({"type":"exit","signal":"SIGTERM"})"},
      {{.signal = SIGKILL}, R"({"type":"exit","signal":"SIGKILL"})"},
      {{.signal = SIGRTMIN + 2}, R"({"type":"exit","signal":"SIGRTMIN+2"})"},
  };
  for (const auto& [end, expected] : cases) EXPECT_EQ(ExitNotice(end), expected);
}

TEST(AsksForNotices, OnlyTheExactParameter) {
  // The near misses pin down that a whole parameter is compared, case included: "a=info=1" must
  // not match by its tail, nor "info%3D1" by being percent-decoded.
  const std::pair<const char*, bool> cases[] = {
      {"info=1", true},        {"flow=1&info=1", true}, {"info=1&session=new", true}, {"", false},
      {"info=0", false},       {"info", false},         {"xinfo=1", false},           {"info=10", false},
      {"flow=1&info=11", false}, {"INFO=1", false},     {"a=info=1", false},          {"info%3D1", false},
  };
  for (const auto& [query, asked] : cases) EXPECT_EQ(AsksForNotices(query), asked) << query;
}

}  // namespace
}  // namespace xterm
