/*
 * Checks the exact JSON of ExitNotice for exit statuses, named signals and a real-time one. Each
 * case sets one field of ProcessEnd, and the status cases rely on signal then being zero, which
 * picks the status branch.
 */
#include "xterm/protocol/server_messages.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace xterm {
namespace {

TEST(ExitNotice, TellsTheStatusOrTheSignalByName) {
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

}  // namespace
}  // namespace xterm
