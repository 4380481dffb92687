// Clients that do not keep up: one that stops reading while its shell
// floods, one that pastes into a shell that never reads.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "stress/sessions.h"

namespace xterm::stress {
namespace {

using namespace std::chrono_literals;

TEST(BackPressure, ClientsStopReadingWhileTheirShellsFlood) {
  constexpr int kStalled = 10;
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz";
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(OpenReadySession(server.Port()));
    ASSERT_TRUE(stalled.back());
    stalled.back()->SendText("yes " + line + "\r");
    const std::string flowing = line + "\r\n" + line;
    ASSERT_NE(stalled.back()->ReadUntil(flowing).find(flowing), std::string::npos);
  }

  // Nobody reads now. The server must hold no more than its buffers while
  // the witness goes on as before.
  long peak = 0;
  int answers = 0;
  for (int tick = 0; tick < 20; ++tick) {
    std::this_thread::sleep_for(250ms);
    peak = std::max(peak, server.Measure().rssKiB);
    if (tick % 4 == 3) {
      EXPECT_TRUE(Echoes(*witness, tick, 5s)) << "tick " << tick;
      ++answers;
    }
  }
  EXPECT_LT(peak - before.rssKiB, 20 * 1024) << "server RSS grew from " << before.rssKiB << " KiB";
  Figure("stalled flooding sessions", kStalled);
  Figure("peak server RSS growth KiB", peak - before.rssKiB);

  // A stalled stream picks up where it stopped: whole frames, whole lines.
  std::string text;
  for (int i = 0; i < 200; ++i) {
    const auto frame = stalled[0]->ReadFrame(5s);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->fin && frame->opcode == 1 && !frame->masked);
    EXPECT_GE(frame->payload.size(), 1u);
    EXPECT_LE(frame->payload.size(), 1024u);
    text += frame->payload;
  }
  text.erase(0, text.find("\r\n") + 2);
  text.erase(text.rfind("\r\n") + 2);
  for (std::size_t at = 0; at < text.size(); at += line.size() + 2) {
    ASSERT_EQ(text.compare(at, line.size() + 2, line + "\r\n"), 0) << "at byte " << at;
  }

  for (auto& session : stalled) Reset(*session);
  stalled.clear();
  EXPECT_TRUE(Echoes(*witness, 100));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

// Pastes megabytes into a shell whose foreground command never reads, so
// the server's write to the terminal blocks; then the client leaves.
void PasteIntoBlockedShellThenLeave(bool abruptly) {
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  auto session = OpenReadySession(server.Port());
  ASSERT_TRUE(session);
  const pid_t shell = ShellPid(*session);
  ASSERT_GT(shell, 0);
  session->SendText("sleep 1000\r");
  const pid_t sleeper = FindCommand(server, shell, "sleep");
  ASSERT_GT(sleeper, 0);

  std::string paste;
  while (paste.size() < (4u << 20)) paste += "pasted text that nobody will ever read, line after line\n";
  if (abruptly) {
    // Megabytes more than the server takes: the socket buffers fill up.
    const std::string message = Client::Frame(0x81, std::string_view(paste).substr(0, 1u << 20));
    std::size_t sent = 0;
    for (int i = 0; i < 16; ++i) {
      const std::size_t n = SendFor(*session, message, 2s);
      sent += n;
      if (n < message.size()) break;
    }
    EXPECT_GE(sent, 2u << 20);
    Figure("bytes pasted before the server pushed back", static_cast<long long>(sent));
    Reset(*session);
  } else {
    // One message that the server's buffers and socket hold (it reads no
    // more of a message than the terminal takes), then the closing
    // handshake and FIN, all of which reach the server's end of the
    // connection.
    const std::string message = Client::Frame(0x81, std::string_view(paste).substr(0, 128u << 10)) +
                                Client::Frame(0x88, std::string("\x03\xE8", 2));
    ASSERT_EQ(SendFor(*session, message, 5s), message.size());
    int unsent = 0;
    EXPECT_TRUE(WaitFor([&] { return ::ioctl(session->Fd(), SIOCOUTQ, &unsent) == 0 && unsent == 0; }, 5s));
    Figure("bytes pasted", static_cast<long long>(message.size()));
    while (session->ReadFrame(200ms)) {
    }
    session->Close();
  }
  const bool gone = WaitFor([&] { return SessionOf(shell) < 0 && SessionOf(sleeper) < 0; }, 5s);
  EXPECT_TRUE(gone) << "the shell and its sleep outlived their client by 5 s";
  EXPECT_TRUE(Echoes(*witness, 1));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

TEST(BackPressure, PasteIntoShellThatNeverReadsThenReset) { PasteIntoBlockedShellThenLeave(true); }

TEST(BackPressure, PasteIntoShellThatNeverReadsThenClose) { PasteIntoBlockedShellThenLeave(false); }

}  // namespace
}  // namespace xterm::stress
