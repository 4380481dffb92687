// Many sessions at once, and many sessions one after another that leave in
// mid-output, over plain TCP and over TLS.
#include <gtest/gtest.h>

#include <vector>

#include "stress/sessions.h"

namespace xterm::stress {
namespace {

using namespace std::chrono_literals;

TEST(Load, FiveHundredSessionsTypeAndResizeAtOnce) {
  constexpr int kSessions = 500;
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  std::vector<std::unique_ptr<Client>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(OpenSession(server.Port()));
    ASSERT_TRUE(sessions.back()) << "session " << i;
  }
  int ready = 0;
  for (auto& session : sessions) ready += WaitPrompt(*session, 60s);
  ASSERT_EQ(ready, kSessions);
  const Usage held = server.Measure();
  EXPECT_EQ(held.children.size(), before.children.size() + kSessions);
  Figure("sessions held", ready);
  Figure("server RSS KiB with all sessions", held.rssKiB);
  Figure("server descriptors with all sessions", held.descriptors);

  // Everyone resizes and types before anyone's answer is read; each answer
  // shows the session's own size, so no resize went to the wrong terminal.
  auto rows = [](int i) { return 20 + i % 40; };
  auto cols = [](int i) { return 60 + i % 120; };
  for (int i = 0; i < kSessions; ++i) {
    sessions[i]->SendText(R"({"type":"resize","cols":)" + std::to_string(cols(i)) + R"(,"rows":)" +
                          std::to_string(rows(i)) + "}");
    sessions[i]->SendText("echo m$((" + std::to_string(i) + "+1)) $(stty size)\r");
  }
  int answered = 0;
  for (int i = 0; i < kSessions; ++i) {
    const std::string answer =
        "m" + std::to_string(i + 1) + " " + std::to_string(rows(i)) + " " + std::to_string(cols(i)) + "\r\n";
    const bool ok = sessions[i]->ReadUntil(answer, 30s).find(answer) != std::string::npos;
    EXPECT_TRUE(ok) << "session " << i;
    answered += ok;
  }
  Figure("sessions answered with their own size", answered);
  EXPECT_TRUE(Echoes(*witness, 1));

  // Half leave abruptly, half by the closing handshake.
  for (int i = 0; i < kSessions; ++i) {
    if (i % 2) {
      Reset(*sessions[i]);
    } else {
      EXPECT_TRUE(CloseCleanly(*sessions[i])) << "session " << i;
    }
  }
  sessions.clear();
  EXPECT_TRUE(Echoes(*witness, 2));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

// Sessions opened one after another, each left while `yes` floods it: odd
// rounds by RST, even ones by the closing handshake. Every 100 rounds the
// witness answers and the server holds no more shells than at rest, so
// sessions left behind cannot pile up unnoticed until the end.
void LeaveInMidOutput(int rounds, const ThrowawayTls* tls = nullptr) {
  Scene scene(0, tls);
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  int survived = 0;
  for (int i = 0; i < rounds; ++i) {
    auto session = OpenSession(server.Port(), tls ? tls->Client() : nullptr);
    ASSERT_TRUE(session) << "round " << i;
    session->SendText("yes\r");
    // The typed line echoes as "yes"; only the command prints "y" lines.
    ASSERT_NE(session->ReadUntil("y\r\ny\r\n", 20s).find("y\r\ny\r\n"), std::string::npos) << "round " << i;
    if (i % 2) {
      Reset(*session);
    } else {
      ASSERT_TRUE(CloseCleanly(*session)) << "round " << i;
    }
    ++survived;
    if (i % 100 == 99) {
      EXPECT_TRUE(Echoes(*witness, i)) << "round " << i;
      EXPECT_TRUE(WaitFor([&] { return server.Measure().children.size() <= before.children.size(); }, 10s))
          << "shells of left sessions still there after round " << i;
    }
  }
  Figure("disconnects in mid-output survived", survived);
  EXPECT_TRUE(Echoes(*witness, 0));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

TEST(Load, ClientsLeaveInMidOutputOverAndOver) { LeaveInMidOutput(1500); }

// Over TLS a reset leaves the server's TLS layer with a half-written record
// and no close_notify; the session must still end at once.
TEST(Load, TlsClientsLeaveInMidOutputOverAndOver) {
  const ThrowawayTls tls;
  LeaveInMidOutput(1500, &tls);
}

}  // namespace
}  // namespace xterm::stress
