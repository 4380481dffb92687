// Sessions kept across connections under churn: a session left and taken
// back over and over while its shell floods, then left to time out; and a
// server killed while sessions are detached.
#include <gtest/gtest.h>

#include <regex>

#include "stress/sessions.h"

namespace xterm::stress {
namespace {

using namespace std::chrono_literals;

// Opens /ws asking for the session of `token` ("new" for a fresh one) and
// reads the session message; gives the token it names, empty on failure.
std::string Attach(Client& client, const std::string& token, bool* resumed = nullptr) {
  if (!client.Connected() || !client.Handshake("", "GET", "/ws?session=" + token).starts_with("HTTP/1.1 101 ")) {
    return "";
  }
  const auto frame = client.ReadFrame();
  static const std::regex kMessage(R"re(\{"type":"session","token":"([0-9a-f]{32})","resumed":(true|false)\})re");
  std::smatch match;
  if (!frame || frame->opcode != 2 || !std::regex_match(frame->payload, match, kMessage)) return "";
  if (resumed) *resumed = match[2] == "true";
  return match[1];
}

TEST(KeptSessions, TakenBackOverAndOverWhileTheShellFloods) {
  Scene scene(0, nullptr, {"--detach-timeout", "2s"});
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  auto session = std::make_unique<Client>(server.Port());
  const std::string token = Attach(*session, "new");
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(WaitPrompt(*session));
  const pid_t shell = ShellPid(*session);
  ASSERT_GT(shell, 0);
  session->SendText("yes\r");

  int takenBack = 0;
  for (int i = 0; i < 1000; ++i) {
    // Output goes on whether a connection is there or not.
    ASSERT_NE(session->ReadUntil("y\r\ny\r\n", 20s).find("y\r\ny\r\n"), std::string::npos) << "round " << i;
    if (i % 2) {
      Reset(*session);
    } else {
      ASSERT_TRUE(CloseCleanly(*session)) << "round " << i;
    }
    session = std::make_unique<Client>(server.Port());
    bool resumed = false;
    ASSERT_EQ(Attach(*session, token, &resumed), token) << "round " << i;
    ASSERT_TRUE(resumed) << "round " << i;
    ++takenBack;
    if (i % 100 == 99) {
      EXPECT_TRUE(Echoes(*witness, i)) << "round " << i;
      EXPECT_EQ(server.Measure().children.size(), before.children.size() + 1) << "round " << i;
    }
  }
  Figure("sessions taken back while flooding", takenBack);
  session->SendText("\x03");
  ASSERT_TRUE(Echoes(*session, 7));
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
