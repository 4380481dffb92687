#include "xterm/session/viewer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <thread>

namespace xterm {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// A viewer that takes everything at once.
class Sink final : public SessionViewer {
 public:
  std::size_t Room() const override { return std::numeric_limits<std::size_t>::max(); }
  net::awaitable<bool> WaitForRoom() override { co_return true; }
  net::awaitable<void> Send(OutputPiece piece) override {
    Take(piece.text);
    co_return;
  }
  void Offer(std::shared_ptr<const OutputChunk> chunk) override { Take(chunk->text); }
  void ProgramEnded() override {}

  std::size_t bytes = 0;
  std::string tail;

 private:
  void Take(std::string_view text) {
    bytes += text.size();
    tail = (tail + std::string(text)).substr(std::max<std::size_t>(tail.size() + text.size(), 64) - 64);
  }
};

// The payloads of the server's frames in `bytes` (unmasked, as a server
// sends them), joined; `bytes` keeps what is not a whole frame yet.
std::string Payloads(std::string& bytes) {
  std::string payloads;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() - at < 2 + extra) break;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | byte(2 + i);
      header += extra;
    }
    if (bytes.size() - at < header + length) break;
    payloads.append(bytes, at + header, length);
    at += header + length;
  }
  bytes.erase(0, at);
  return payloads;
}

// A viewer among several that falls a window behind is not sent the
// backlog: once its client reads again it gets the screen drawn anew after
// a reset, and then the output that follows.
TEST(ViewerTest, AViewerAWindowBehindIsDrawnAnewFromTheScreen) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int client = pair[1];
  constexpr std::size_t kFlood = 4 << 20;
  net::io_context io;
  MemoryBudget memory(64 << 20, 16 << 20);
  std::string received;
  bool finished = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    const auto loop = co_await net::this_coro::executor;
    SessionStart start{.command = {.path = "/bin/sh",
                                   .arguments = {"sh", "-c",
                                                 "stty -echo; read go; head -c " + std::to_string(kFlood) +
                                                     " /dev/zero | tr '\\0' x; echo; echo flood-''done; read end"},
                                   .directory = {},
                                   .environment = {}},
                       .launcher = {},
                       .record = {},
                       .events = nullptr,
                       .recording = nullptr,
                       .place = {},
                       .keptMemory = &memory};
    std::unique_ptr<Session> session = co_await Session::Start(loop, std::move(start));
    Connection connection(StreamSocket(loop, net::generic::stream_protocol(AF_UNIX, SOCK_STREAM), pair[0]));
    Viewer slow(connection, {});
    Sink fast;
    EXPECT_TRUE(session->Join(fast));
    EXPECT_TRUE(slow.Join(*session));
    session->Run();
    co_await session->Write("go\n", false, -1);
    // The client reads nothing until the flood is over.
    net::steady_timer tick(loop);
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (fast.tail.find("flood-done") == std::string::npos && std::chrono::steady_clock::now() < end) {
      tick.expires_after(5ms);
      co_await tick.async_wait(net::use_awaitable);
    }
    EXPECT_EQ(fast.bytes, kFlood + std::string("\r\nflood-done\r\n").size());
    std::string frames;
    while (received.find("flood-done") == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buffer[65536];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        frames.append(buffer, n);
        received += Payloads(frames);
        continue;
      }
      tick.expires_after(5ms);
      co_await tick.async_wait(net::use_awaitable);
    }
    co_await session->Write("\n", false, -1);
    co_await slow.Close(*session);
    session->Drop(fast);
    co_await session->End();
    co_await session->Finished();
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(2 * kPatience);
  ::close(client);
  EXPECT_TRUE(finished);
  EXPECT_NE(received.find("flood-done"), std::string::npos);
  EXPECT_LT(received.size(), kFlood / 2) << "the backlog was sent";
  const std::size_t reset = received.find("\x1b" "c");
  EXPECT_NE(reset, std::string::npos) << "the screen was not drawn anew";
  EXPECT_LT(reset, received.find("flood-done"));
}

}  // namespace
}  // namespace xterm
