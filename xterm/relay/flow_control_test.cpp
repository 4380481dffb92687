#include "xterm/relay/flow_control.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <optional>

namespace xterm {
namespace {

namespace net = boost::asio;

// Parameters are compared whole, in their raw form: a longer value, another letter case or a
// percent-encoded equals sign does not match.
TEST(AsksForFlowControl, WantsExactlyFlowEqualsOne) {
  const std::pair<std::string_view, bool> cases[] = {
      {"flow=1", true},
      {"a=b&flow=1", true},
      {"flow=1&a=b", true},
      {"x&flow=1&y", true},
      {"", false},
      {"flow", false},
      {"flow=0", false},
      {"flow=10", false},
      {"flow=1x", false},
      {"xflow=1", false},
      {"FLOW=1", false},
      {"a=flow=1", false},
      {"flow%3D1", false},
  };
  for (const auto& [query, asks] : cases) EXPECT_EQ(AsksForFlowControl(query), asks) << query;
}

TEST(OutputWindow, CountsFramesSentAndAcknowledged) {
  net::io_context io;
  OutputWindow window(io.get_executor(), true);
  EXPECT_EQ(window.Room(), OutputWindow::kFrames);
  window.Sent(200);
  EXPECT_EQ(window.Room(), OutputWindow::kFrames - 200);
  window.Sent(100);  // one batch may go past the window
  EXPECT_EQ(window.Room(), 0u);
  window.Acknowledged(50);
  // 300 frames were out, so 50 acknowledged leave 250 and room for 6.
  EXPECT_EQ(window.Room(), OutputWindow::kFrames - 250);
  window.Acknowledged(0);
  window.Acknowledged(-7);
  EXPECT_EQ(window.Room(), OutputWindow::kFrames - 250);
  // A count far above the 250 still out must empty the window without wrapping the totals.
  window.Acknowledged(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(window.Room(), OutputWindow::kFrames);

  OutputWindow open(io.get_executor(), false);
  open.Sent(10 * OutputWindow::kFrames);
  EXPECT_EQ(open.Room(), std::numeric_limits<std::size_t>::max());
}

TEST(OutputWindow, WaitEndsOnRoomOrClose) {
  net::io_context io;
  OutputWindow window(io.get_executor(), true);
  std::optional<bool> first, second;
  // The coroutine reaches window through the lambda object and writes through result, so the
  // lambda and both optionals must outlive it; a temporary lambda would leave it dangling.
  auto wait = [&](std::optional<bool>& result) -> net::awaitable<void> {
    result = co_await window.WaitForRoom();
  };
  // Runs what is ready; the loop stops each time it runs out of work.
  const auto runReady = [&io] {
    // Without restart, poll on a stopped context returns at once and runs no handler.
    io.restart();
    io.poll();
  };
  window.Sent(OutputWindow::kFrames);
  net::co_spawn(io, wait(first), net::detached);
  runReady();
  // An empty optional means the wait is still suspended; a wait ended by Close would hold false
  // instead.
  EXPECT_FALSE(first);
  window.Acknowledged(1);
  runReady();
  EXPECT_EQ(first, true);

  // Takes the one frame of room just given back, so the second wait has to suspend too.
  window.Sent(1);
  net::co_spawn(io, wait(second), net::detached);
  runReady();
  EXPECT_FALSE(second);
  window.Close();
  runReady();
  // No frame was acknowledged, so only the close can have ended this wait.
  EXPECT_EQ(second, false);
}

}  // namespace
}  // namespace xterm
