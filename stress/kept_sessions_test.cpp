// Sessions kept across connections under churn: a session left and taken
// back over and over while its shell writes, then left to time out; and a
// server killed while sessions are detached.
#include <gtest/gtest.h>

#include <regex>

#include "stress/sessions.h"

namespace xterm::stress {
namespace {

using namespace std::chrono_literals;

// Opens /ws asking for the session of `token` ("new" for a fresh one),
// offered as the page offers it, and reads the session message; gives the
// token it names, empty on failure. Like the page, it tells its size first,
// which a session taken back waits for before it draws its screen.
std::string Attach(Client& client, const std::string& token, bool* resumed = nullptr) {
  const std::string offer =
      token == "new" ? "" : "Sec-WebSocket-Protocol: xterm-session, xterm-session." + token + "\r\n";
  if (!client.Connected() ||
      !client.Handshake(offer, "GET", token == "new" ? "/ws?session=new" : "/ws").starts_with("HTTP/1.1 101 ")) {
    return "";
  }
  client.SendText(R"({"type":"resize","cols":80,"rows":24})");
  const auto frame = client.ReadFrame();
  static const std::regex kMessage(R"re(\{"type":"session","token":"([0-9a-f]{32})","resumed":(true|false)\})re");
  std::smatch match;
  if (!frame || frame->opcode != 2 || !std::regex_match(frame->payload, match, kMessage)) return "";
  if (resumed) *resumed = match[2] == "true";
  return match[1];
}

// Leaves the session and takes it back; its output flows all the while.
// Each take-back gives the session a new token, which `token` follows.
void LeaveAndTakeBack(std::unique_ptr<Client>& session, unsigned short port, std::string& token, int round) {
  if (round % 2) {
    Reset(*session);
  } else {
    ASSERT_TRUE(CloseCleanly(*session)) << "round " << round;
  }
  session = std::make_unique<Client>(port);
  bool resumed = false;
  const std::string next = Attach(*session, token, &resumed);
  ASSERT_TRUE(resumed) << "round " << round;
  ASSERT_FALSE(next.empty()) << "round " << round;
  ASSERT_NE(next, token) << "round " << round;
  token = next;
}

TEST(KeptSessions, TakenBackOverAndOverWithOutputFlowing) {
  Scene scene(0, nullptr, {"--detach-timeout", "2s"});
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  auto session = std::make_unique<Client>(server.Port());
  std::string token = Attach(*session, "new");
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(WaitPrompt(*session));
  const pid_t shell = ShellPid(*session);
  ASSERT_GT(shell, 0);

  // A flood first, which keeps every read of the terminal full, then a
  // steady trickle: every line scrolls the screen model, so a long flood
  // costs minutes in a debug build.
  constexpr int kFloodRounds = 50, kRounds = 1000;
  session->SendText("yes\r");
  int takenBack = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (i == kFloodRounds) {
      session->SendText("\x03");
      session->SendText("i=0; while :; do echo tick$((i+=1)); sleep 0.01; done\r");
    }
    const std::string flowing = i < kFloodRounds ? "y\r\ny\r\n" : "\r\ntick";
    ASSERT_NE(session->ReadUntil(flowing, 20s).find(flowing), std::string::npos) << "round " << i;
    LeaveAndTakeBack(session, server.Port(), token, i);
    if (::testing::Test::HasFatalFailure()) return;
    ++takenBack;
    if (i % 100 == 99) {
      EXPECT_TRUE(Echoes(*witness, i)) << "round " << i;
      EXPECT_EQ(server.Measure().children.size(), before.children.size() + 1) << "round " << i;
    }
  }
  Figure("sessions taken back with output flowing", takenBack);
  // Interrupt the loop as a person would. A "$ " proves nothing here: the
  // redrawn screen may still hold the line that started the loop. And a ^C
  // that lands after `sleep` has ended, before the shell has taken the
  // terminal back, reaches no process at all (the terminal echoes it all the
  // same), so it is pressed again until the shell answers a command. A line
  // typed while the loop still runs is dropped by the next ^C.
  bool back = false;
  for (int press = 0; press < 5 && !back; ++press) {
    session->SendText("\x03");
    back = Echoes(*session, 7, 4s);
  }
  ASSERT_TRUE(back) << "the loop never stopped";
  EXPECT_EQ(ShellPid(*session), shell);
  Reset(*session);
  // Nothing of it is left once the timeout has passed.
  EXPECT_TRUE(WaitFor([&] { return CommandOf(shell).empty(); }, 10s));
  EXPECT_TRUE(Echoes(*witness, 0));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

TEST(KeptSessions, KillingTheServerLeavesNoDetachedShellBehind) {
  ServerUnderTest server(0, {"--detach-timeout", "1h"});
  std::vector<pid_t> shells;
  for (const std::string command : {"", "sleep 1000"}) {
    Client client(server.Port());
    ASSERT_FALSE(Attach(client, "new").empty());
    ASSERT_TRUE(WaitPrompt(client));
    shells.push_back(ShellPid(client));
    ASSERT_GT(shells.back(), 0);
    if (!command.empty()) {
      client.SendText(command + "\r");
      ASSERT_GT(FindCommand(server, shells.back(), "sleep"), 0);
    }
  }
  // Both clients have gone: the sessions are detached.
  ASSERT_TRUE(WaitFor([&] { return !CommandOf(shells[0]).empty() && !CommandOf(shells[1]).empty(); }, 1s));
  server.Kill();
  const bool ended = WaitFor(
      [&] {
        ReapOrphans();
        return server.Tagged().empty();
      },
      5s);
  EXPECT_TRUE(ended) << "processes of detached sessions outlived the server";
}

}  // namespace
}  // namespace xterm::stress
