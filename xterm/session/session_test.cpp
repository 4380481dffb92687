#include "xterm/session/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "xterm/session/loop_sessions.h"
#include "xterm/session/serve_session.h"
#include "xterm/session/session_ticket.h"

namespace xterm {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// How long a test waits for what should happen at once; only a failure
// waits this long.
constexpr auto kPatience = 30s;

// A viewer that keeps what it is handed, with a window the test sets.
class FakeViewer final : public SessionViewer {
 public:
  explicit FakeViewer(const net::any_io_executor& loop) : wake_(loop) {}

  std::size_t Room() const override { return room; }
  net::awaitable<bool> WaitForRoom() override {
    while (room == 0 && !gone) co_await wake_.Sleep();
    co_return !gone;
  }
  net::awaitable<void> Send(OutputPiece piece) override {
    ++sends;
    raw += piece.raw;
    text += piece.text;
    co_return;
  }
  void Offer(std::shared_ptr<const OutputChunk> chunk) override {
    raw += chunk->raw;
    text += chunk->text;
    offered.push_back(std::move(chunk));
  }
  void ProgramEnded() override { ended = true; }

  void Open(std::size_t frames) {
    room = frames;
    wake_.Wake();
  }
  void Go() {
    gone = true;
    wake_.Wake();
  }

  std::size_t room = std::numeric_limits<std::size_t>::max();
  bool gone = false;
  bool ended = false;
  int sends = 0;
  std::string raw, text;
  std::vector<std::shared_ptr<const OutputChunk>> offered;

 private:
  WakeUpTimer wake_;
};

// A program in place of the shell: sh -c SCRIPT.
SessionStart Running(const std::string& script, MemoryBudget* kept = nullptr) {
  return SessionStart{.command = {.path = "/bin/sh", .arguments = {"sh", "-c", script}, .directory = {}, .environment = {}},
                      .launcher = {},
                      .record = {},
                      .events = nullptr,
                      .recording = nullptr,
                      .place = {},
                      .keptMemory = kept};
}

// Waits on the current loop until `done` holds, or kPatience has passed.
net::awaitable<bool> Until(std::function<bool()> done) {
  net::steady_timer tick(co_await net::this_coro::executor);
  for (const auto end = std::chrono::steady_clock::now() + kPatience; !done();) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    tick.expires_after(5ms);
    co_await tick.async_wait(net::use_awaitable);
  }
  co_return true;
}

// Runs `test` on a loop of its own to its end.
void OnALoop(std::function<net::awaitable<void>(net::any_io_executor)> test) {
  net::io_context io;
  bool finished = false;
  net::co_spawn(io, test(io.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(2 * kPatience);
  EXPECT_TRUE(finished) << "the test did not end";
}

TEST(SessionTest, TheOnlyViewerIsWrittenEachReadAndToldOfTheProgramsEnd) {
  OnALoop([](net::any_io_executor loop) -> net::awaitable<void> {
    SessionStart start = Running("printf 'caf\\303\\251 \\377!'; exit 3");
    std::unique_ptr<Session> session = co_await Session::Start(loop, std::move(start));
    FakeViewer viewer(loop);
    EXPECT_TRUE(session->Join(viewer));
    session->Run();
    EXPECT_TRUE(co_await Until([&] { return viewer.ended; }));
    // The bytes as they came, and the same as valid UTF-8.
    EXPECT_EQ(viewer.raw, "caf\xC3\xA9 \xFF!");
    EXPECT_EQ(viewer.text, "caf\xC3\xA9 \xEF\xBF\xBD!");
    EXPECT_GT(viewer.sends, 0);
    EXPECT_TRUE(viewer.offered.empty());
    EXPECT_EQ(session->ProgramEnd().value_or(ProcessEnd{.status = -1}).status, 3);
    EXPECT_EQ(session->Record().bytes.out, viewer.text.size());
    session->Drop(viewer);
    co_await session->End();
    co_await session->Finished();
  });
}

TEST(SessionTest, TheOnlyViewersWindowHoldsThePumpAndAPauseLosesNothing) {
  OnALoop([](net::any_io_executor loop) -> net::awaitable<void> {
    SessionStart start = Running("read line; echo \"got $line\"; read line; echo \"then $line\"; sleep 30");
    std::unique_ptr<Session> session = co_await Session::Start(loop, std::move(start));
    FakeViewer viewer(loop);
    viewer.room = 0;
    session->Join(viewer);
    session->Run();
    EXPECT_TRUE(co_await session->Write("one\n", false, -1));
    net::steady_timer quiet(loop, 300ms);
    co_await quiet.async_wait(net::use_awaitable);
    EXPECT_EQ(viewer.sends, 0) << "read past a closed window";
    viewer.Open(1);
    EXPECT_TRUE(co_await Until([&] { return viewer.text.find("got one") != std::string::npos; }));

    // Output that comes while the pump is paused waits in the terminal.
    viewer.Open(std::numeric_limits<std::size_t>::max());
    co_await session->Pause();
    co_await session->Finished();
    EXPECT_TRUE(co_await session->Write("two\n", false, -1));
    quiet.expires_after(300ms);
    co_await quiet.async_wait(net::use_awaitable);
    EXPECT_EQ(viewer.text.find("then two"), std::string::npos);
    session->Run();
    EXPECT_TRUE(co_await Until([&] { return viewer.text.find("then two") != std::string::npos; }));
    session->Drop(viewer);
    co_await session->End();
    co_await session->Finished();
  });
}

TEST(SessionTest, SeveralViewersShareEachChunkAndNoneHoldsThePump) {
  OnALoop([](net::any_io_executor loop) -> net::awaitable<void> {
    MemoryBudget memory(64 << 20, 16 << 20);
    SessionStart start = Running("read line; printf 'a\\316'; printf '\\261 %s' \"$line\"; sleep 30", &memory);
    std::unique_ptr<Session> session = co_await Session::Start(loop, std::move(start));
    EXPECT_TRUE(session->Kept());
    FakeViewer first(loop), second(loop);
    first.room = 0;  // a full window holds no one back when there are two
    EXPECT_TRUE(session->Join(first));
    EXPECT_TRUE(session->Join(second));
    EXPECT_EQ(session->Viewers(), 2u);
    session->Run();
    EXPECT_TRUE(co_await session->Write("x\n", false, -1));
    EXPECT_TRUE(co_await Until([&] { return second.text.find(" x") != std::string::npos; }));
    EXPECT_EQ(second.text, "x\r\na\xCE\xB1 x") << "the echo, then the character cut across two reads, whole";
    EXPECT_FALSE(first.offered.empty());
    EXPECT_EQ(first.offered, second.offered) << "each chunk is one, shared";
    EXPECT_EQ(first.sends + second.sends, 0);
    for (FakeViewer* viewer : {&first, &second}) session->Drop(*viewer);
    co_await session->End();
    co_await session->Finished();
  });
}

TEST(SessionTest, ASessionThatIsNotKeptTakesOneViewer) {
  OnALoop([](net::any_io_executor loop) -> net::awaitable<void> {
    SessionStart start = Running("sleep 30");
    std::unique_ptr<Session> session = co_await Session::Start(loop, std::move(start));
    EXPECT_FALSE(session->Kept());
    FakeViewer first(loop), second(loop);
    EXPECT_TRUE(session->Join(first));
    EXPECT_FALSE(session->Join(second)) << "a second viewer could never be brought level";
    session->Drop(first);
    co_await session->End();
    co_await session->Finished();
  });
}

TEST(SessionTest, WithNoViewerThePumpFeedsTheScreen) {
  OnALoop([](net::any_io_executor loop) -> net::awaitable<void> {
    MemoryBudget memory(64 << 20, 16 << 20);
    SessionStart start = Running("sleep 0.2; echo kept-while-away; sleep 30", &memory);
    std::unique_ptr<Session> session = co_await Session::Start(loop, std::move(start));
    session->Run();
    EXPECT_TRUE(co_await Until([&] { return session->Screen().find("kept-while-away") != std::string::npos; }));
    EXPECT_EQ(session->Record().bytes.out, 0u) << "nothing was sent to anyone";
    co_await session->End();
    co_await session->Finished();
  });
}

// The directory and the handover between loops: a session detached on one
// loop is claimed from another, arrives registered there, and takes input
// and gives output on its new loop; a claim by another user finds nothing.
TEST(SessionDirectoryTest, AClaimFromAnotherLoopTakesTheSessionThere) {
  net::io_context home, away;
  auto homeWork = net::make_work_guard(home), awayWork = net::make_work_guard(away);
  std::thread homeThread([&] { home.run(); }), awayThread([&] { away.run(); });
  SessionDirectory directory(home.get_executor(), 60s, 8);
  MemoryBudget memory(64 << 20, 16 << 20);

  std::promise<SessionToken> detached;
  net::co_spawn(home, [&]() -> net::awaitable<void> {
    SessionStart start = Running("read line; echo \"away $line\"; sleep 30", &memory);
    start.record.user = "ada";
    std::unique_ptr<Session> session = co_await Session::Start(home.get_executor(), std::move(start));
    const SessionToken token = session->Token();
    // As its first connection would have it, before it left.
    directory.Attached(session->Key(), home.get_executor());
    DetachSession(std::move(session), directory);
    detached.set_value(token);
  }, net::detached);
  auto tokenFuture = detached.get_future();
  ASSERT_EQ(tokenFuture.wait_for(kPatience), std::future_status::ready);
  const SessionToken token = tokenFuture.get();

  std::promise<std::string> seen;
  net::co_spawn(away, [&]() -> net::awaitable<void> {
    // The directory hears of the detaching a moment after it happened.
    net::steady_timer settle(away.get_executor(), 200ms);
    co_await settle.async_wait(net::use_awaitable);
    ClaimOutcome other = co_await ClaimSession(directory, token, "grace");
    EXPECT_FALSE(other.session);
    EXPECT_FALSE(other.busy);
    ClaimOutcome claimed;
    for (int tries = 0; !claimed.session && tries < 100; ++tries) {
      claimed = co_await ClaimSession(directory, token, "ada");
      if (!claimed.session) {
        net::steady_timer wait(away.get_executor(), 10ms);
        co_await wait.async_wait(net::use_awaitable);
      }
    }
    if (!claimed.session) {
      seen.set_value("no session");
      co_return;
    }
    Session& session = *claimed.session;
    EXPECT_EQ(session.Loop(), away.get_executor());
    FakeViewer viewer(away.get_executor());
    session.Join(viewer);
    session.Run();
    co_await session.Write("loop\n", false, -1);
    co_await Until([&] { return viewer.text.find("away loop") != std::string::npos; });
    session.Drop(viewer);
    seen.set_value(viewer.text);
    co_await session.End();
    co_await session.Finished();
    directory.Ended(session.Key());
  }, net::detached);
  auto seenFuture = seen.get_future();
  ASSERT_EQ(seenFuture.wait_for(kPatience), std::future_status::ready);
  const std::string output = seenFuture.get();
  EXPECT_NE(output.find("away loop"), std::string::npos) << output;

  homeWork.reset();
  awayWork.reset();
  homeThread.join();
  awayThread.join();
}

}  // namespace
}  // namespace xterm
