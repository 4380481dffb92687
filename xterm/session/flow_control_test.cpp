#include "xterm/session/flow_control.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace xterm {
namespace {

namespace net = boost::asio;

TEST(OutputWindow, CountsFramesSentAndAcknowledged) {
  net::io_context io;
  OutputWindow window(io.get_executor(), true);
  EXPECT_EQ(window.Room(), OutputWindow::kFrames);
  window.Sent(200);
  EXPECT_EQ(window.Room(), OutputWindow::kFrames - 200);
  window.Sent(100);  // one batch may go past the window
  EXPECT_EQ(window.Room(), 0u);
  window.Acknowledged(50);
  EXPECT_EQ(window.Room(), OutputWindow::kFrames - 250);
  window.Acknowledged(0);
  window.Acknowledged(-7);
  EXPECT_EQ(window.Room(), OutputWindow::kFrames - 250);
  window.Acknowledged(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(window.Room(), OutputWindow::kFrames);

  OutputWindow open(io.get_executor(), false);
  open.Sent(10 * OutputWindow::kFrames);
  EXPECT_EQ(open.Room(), std::numeric_limits<std::size_t>::max());
}

// The window in bytes: frames of up to 64 KiB close it long before 256 of
// them are out, and acknowledgements give back what the frames held.
TEST(OutputWindow, BoundsTheBytesInFlight) {
  constexpr std::size_t K = kMaxFramePayload;
  struct Step {
    std::int64_t acked;  // acknowledged first, when above 0
    std::size_t frames;  // then sent
    std::size_t bytes;
    std::size_t room;    // after both
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"small frames count as frames", {{0, 100, 100, 156}, {0, 156, 156, 0}, {56, 0, 0, 56}}},
      {"large frames count by bytes", {{0, 1, 64 * K, 192}, {0, 2, 128 * K, 64}, {0, 1, 64 * K, 0}}},
      {"a frame short of a KiB leaves no room for one", {{0, 1, OutputWindow::kBytes - 1, 0}}},
      {"an ack gives back the oldest frames' bytes",
       {{0, 2, 128 * K, 128}, {0, 1, 100 * K, 28}, {2, 0, 0, 156}, {1, 0, 0, 256}}},
      {"a batch acknowledged in part gives back its bytes in proportion",
       {{0, 4, 256 * K, 0}, {1, 0, 0, 64}, {2, 0, 0, 192}, {5, 0, 0, 256}}},
      {"one batch may go past the window", {{0, 8, 512 * K, 0}, {4, 0, 0, 0}, {1, 0, 0, 64}}},
      {"after an ack of more than is out the window is whole", {{0, 3, 10 * K, 246}, {9, 0, 0, 256}, {0, 1, 50 * K, 206}}},
  };
  net::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputWindow window(io.get_executor(), true);
    for (const Step& step : c.steps) {
      window.Acknowledged(step.acked);
      window.Sent(step.frames, step.bytes);
      EXPECT_EQ(window.Room(), step.room);
    }
  }
  OutputWindow open(io.get_executor(), false);
  open.Sent(1000, 1000 * kMaxLargeFramePayload);
  EXPECT_EQ(open.Room(), std::numeric_limits<std::size_t>::max());
}

TEST(OutputWindow, WaitEndsOnRoomOrClose) {
  net::io_context io;
  OutputWindow window(io.get_executor(), true);
  std::optional<bool> first, second;
  auto wait = [&](std::optional<bool>& result) -> net::awaitable<void> {
    result = co_await window.WaitForRoom();
  };
  // Runs what is ready; the loop stops each time it runs out of work.
  const auto runReady = [&io] {
    io.restart();
    io.poll();
  };
  window.Sent(OutputWindow::kFrames);
  net::co_spawn(io, wait(first), net::detached);
  runReady();
  EXPECT_FALSE(first);
  window.Acknowledged(1);
  runReady();
  EXPECT_EQ(first, true);

  window.Sent(1);
  net::co_spawn(io, wait(second), net::detached);
  runReady();
  EXPECT_FALSE(second);
  window.Close();
  runReady();
  EXPECT_EQ(second, false);
}

}  // namespace
}  // namespace xterm
