// Processes that die under the server, the server dying under its shells,
// and a server that runs out of descriptors.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <vector>

#include "stress/sessions.h"

namespace xterm::stress {
namespace {

using namespace std::chrono_literals;

TEST(Faults, ShellKilledInMidSession) {
  Scene scene;
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  // A shell killed while its command runs leaves the terminal in its
  // ordinary mode, which echoes.
  auto busy = OpenReadySession(server.Port());
  ASSERT_TRUE(busy);
  const pid_t busyShell = ShellPid(*busy);
  busy->SendText("sleep 1000\r");
  const pid_t sleeper = FindCommand(server, busyShell, "sleep");
  ASSERT_GT(sleeper, 0);
  ASSERT_EQ(::kill(busyShell, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return SessionOf(busyShell) < 0; }, 5s));

  busy->SendText("still typing\r");
  EXPECT_NE(busy->ReadUntil("still typing", 5s).find("still typing"), std::string::npos);
  busy->SendText(R"({"type":"resize","cols":100,"rows":30})");
  // The shell's group outlives the shell; the interrupt still reaches it.
  busy->SendText(R"({"type":"signal","data":"SIGINT"})");
  EXPECT_TRUE(WaitFor([&] { return SessionOf(sleeper) < 0; }, 5s)) << "the interrupt did not end sleep";
  EXPECT_TRUE(CloseCleanly(*busy));

  // An idle shell killed in the middle of reading its line.
  auto idle = OpenReadySession(server.Port());
  ASSERT_TRUE(idle);
  const pid_t idleShell = ShellPid(*idle);
  ASSERT_EQ(::kill(idleShell, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return SessionOf(idleShell) < 0; }, 5s));
  idle->SendText("typed into a terminal with no shell\r");
  EXPECT_TRUE(CloseCleanly(*idle));

  EXPECT_TRUE(Echoes(*witness, 1));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

TEST(Faults, ServerKilledInMidSession) {
  ServerUnderTest server;
  std::vector<std::unique_ptr<Client>> sessions;
  std::vector<pid_t> shells;
  // Two idle shells, one reading the terminal through cat, one waiting for
  // a command that reads nothing.
  for (const std::string command : {"", "", "cat", "sleep 1000"}) {
    sessions.push_back(OpenReadySession(server.Port()));
    ASSERT_TRUE(sessions.back());
    shells.push_back(ShellPid(*sessions.back()));
    ASSERT_GT(shells.back(), 0);
    if (command.empty()) continue;
    sessions.back()->SendText(command + "\r");
    ASSERT_GT(FindCommand(server, shells.back(), command.substr(0, command.find(' '))), 0);
  }
  const std::set<pid_t> started = server.Tagged();

  server.Kill();
  const bool ended = WaitFor(
      [&] {
        ReapOrphans();
        return server.Tagged().empty();
      },
      5s);
  std::ostringstream left;
  for (const pid_t pid : server.Tagged()) left << " " << pid << " " << CommandOf(pid) << " (session " << SessionOf(pid) << ")";
  EXPECT_TRUE(ended) << "still running 5 s after the server was killed:" << left.str();
  Figure("processes of killed sessions", static_cast<long long>(started.size()));
  for (auto& session : sessions) EXPECT_TRUE(session->WaitClosed(1s));
}

TEST(Faults, DescriptorExhaustionBacksOffAndRecovers) {
  Scene scene(64);
  ASSERT_TRUE(scene.witness);
  auto& [server, witness, before] = scene;

  // Connections that never send a byte: each holds one server descriptor.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 80; ++i) {
    held.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(held.back()->Connected());
  }
  const std::regex retry(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: Too many open files; retrying in (\d+)(ms|s))");
  std::vector<std::string> lines;
  auto readLines = [&] {
    lines.clear();
    std::istringstream err(server.Stderr());
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    return lines.size() >= 8;
  };
  // 5 + 10 + ... + 640 ms: eight lines in about 1.3 s.
  EXPECT_TRUE(WaitFor(readLines, 10s)) << server.Stderr();
  EXPECT_TRUE(server.Running());
  Figure("server descriptors at the limit", server.Measure().descriptors);
  long long expected = 5;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, retry)) << line;
    const long long wait = std::stoll(match[1]) * (match[2] == "s" ? 1000 : 1);
    EXPECT_EQ(wait, expected) << line;
    expected = std::min(expected * 2, 1000LL);
  }
  Figure("retry lines while out of descriptors", static_cast<long long>(lines.size()));
  EXPECT_TRUE(Echoes(*witness, 1));

  // Descriptors free up: the server serves again, a shell included.
  for (auto& client : held) client->Close();
  held.clear();
  std::unique_ptr<Client> session;
  EXPECT_TRUE(WaitFor([&] { return (session = OpenReadySession(server.Port())) != nullptr; }, 10s));
  ASSERT_TRUE(session);
  EXPECT_TRUE(Echoes(*session, 1));
  EXPECT_TRUE(CloseCleanly(*session));
  EXPECT_TRUE(Echoes(*witness, 3));
  ExpectBackToBaseline(server, before, 20 * 1024);
}

}  // namespace
}  // namespace xterm::stress
