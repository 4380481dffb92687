/*
 * Drives shell sessions as a client and checks that the server returns to its resting state. A
 * session is opened by connecting and upgrading to WebSocket, and is ready once the shell prompt
 * arrives; helpers then type commands whose output cannot be confused with the terminal's echo of
 * the typing. Sessions end either by a reset or by the closing handshake. Scene measures a
 * baseline with one witness session open, and ExpectBackToBaseline compares against it later, so
 * the witness must still be connected then.
 */
#include "stress/sessions.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <regex>

namespace xterm::stress {

using namespace std::chrono_literals;

// TLS, if asked for, must be in place before the upgrade request. A failure at either step, or in
// connecting, gives null.
std::unique_ptr<Client> OpenSession(unsigned short port, SSL_CTX* tls) {
  auto client = std::make_unique<Client>(port);
  if (!client->Connected() || (tls && !client->StartTls(tls))) return nullptr;
  if (!client->Handshake().starts_with("HTTP/1.1 101 ")) return nullptr;
  return client;
}

std::unique_ptr<Client> OpenReadySession(unsigned short port, SSL_CTX* tls) {
  auto client = OpenSession(port, tls);
  return client && WaitPrompt(*client) ? std::move(client) : nullptr;
}

bool WaitPrompt(Client& client, std::chrono::milliseconds limit) {
  return client.ReadUntil("$ ", limit).find("$ ") != std::string::npos;
}

bool Echoes(Client& client, int n, std::chrono::milliseconds limit) {
  // The echo of the typed line holds "$((n+1))", the output the sum.
  client.SendText("echo ok$((" + std::to_string(n) + "+1))ok\r");
  // For n = 7 the line typed is "echo ok$((7+1))ok" and the answer "ok8ok". Varying n between
  // calls keeps an older answer from passing for a new one.
  const std::string answer = "ok" + std::to_string(n + 1) + "ok";
  return client.ReadUntil(answer, limit).find(answer) != std::string::npos;
}

pid_t ShellPid(Client& client) {
  client.SendText("echo pid=$$=$((6*7))\r");
  // The echoed line holds "$((6*7))", so "=42" appears only in the shell's output, after the
  // process id.
  const std::string text = client.ReadUntil("=42", 10s);
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("pid=([0-9]+)=42"))) return -1;
  return static_cast<pid_t>(std::stol(match[1]));
}

pid_t FindCommand(const ServerUnderTest& server, pid_t shell, const std::string& command) {
  pid_t found = -1;
  WaitFor(
      [&] {
        for (const pid_t pid : server.Tagged()) {
          // The shell leads its terminal's session, so its process id is the session id of the
          // commands it runs. Until the exec, a forked child still bears the shell's name and does
          // not match.
          if (CommandOf(pid) == command && SessionOf(pid) == shell) found = pid;
        }
        return found > 0;
      },
      10s);
  return found;
}

void Reset(Client& client) {
  // Lingering for zero seconds makes close drop unsent data and send RST instead of FIN.
  const linger abortive{1, 0};
  ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  client.Close();
}

bool CloseCleanly(Client& client) {
  // 0x88 is a final frame with opcode 8, close; the payload is status 1000, as 0x03E8 = 3 * 256 +
  // 232.
  client.SendRaw(Client::Frame(0x88, std::string("\x03\xE8", 2)));
  const auto end = std::chrono::steady_clock::now() + 10s;
  bool echoed = false;
  // Output sent before the server's close frame is read and dropped. A flooding shell can keep
  // frames coming, hence a deadline for the loop as a whole.
  while (!echoed && std::chrono::steady_clock::now() < end) {
    const auto frame = client.ReadFrame(10s);
    if (!frame) break;
    echoed = frame->opcode == 8 && frame->payload == std::string("\x03\xE8", 2);
  }
  const bool closed = echoed && client.WaitClosed(10s);
  client.Close();
  return closed;
}

// Writes straight to the socket, past any TLS layer, and returns how many bytes the kernel took.
// That is fewer than given if the connection fails or the socket stays full for `stall`, which
// limits each wait and not the total.
std::size_t SendFor(Client& client, std::string_view bytes, std::chrono::milliseconds stall) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(client.Fd(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p{client.Fd(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
  }
  return sent;
}

namespace {

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

// The server must come up first, since the witness connects to its port. The baseline is taken
// last and so includes the witness's descriptor and shell.
Scene::Scene(rlim_t openFiles, const ThrowawayTls* tls, std::vector<std::string> args)
    : server(openFiles, Joined(tls ? tls->ServerArgs() : std::vector<std::string>{}, args)),
      witness(OpenReadySession(server.Port(), tls ? tls->Client() : nullptr)) {
  before = server.Measure();
}

void ExpectBackToBaseline(ServerUnderTest& server, const Usage& before, long rssSlackKiB) {
  Usage after;
  const bool settled = WaitFor(
      [&] {
        ReapOrphans();
        after = server.Measure();
        // Process ids are compared, not just counts, so a shell replaced by another does not pass.
        // Threads and memory are not waited for, only checked below on the last measurement.
        return after.descriptors == before.descriptors && after.children == before.children &&
               after.tagged == before.tagged && after.zombies.empty();
      },
      10s);
  EXPECT_TRUE(settled) << "the server did not settle within 10 s";
  EXPECT_EQ(after.descriptors, before.descriptors) << "server descriptors:" << server.DescribeDescriptors();
  EXPECT_EQ(after.threads, before.threads) << "server threads";
  EXPECT_EQ(after.children, before.children) << "server children";
  EXPECT_TRUE(after.zombies.empty()) << "zombies under the server";
  EXPECT_EQ(after.tagged, before.tagged) << "processes started for the server";
  EXPECT_LT(after.rssKiB - before.rssKiB, rssSlackKiB) << "server RSS grew from " << before.rssKiB << " KiB";
  Figure("server RSS growth KiB", after.rssKiB - before.rssKiB);
}

void Figure(const std::string& what, long long value) {
  // Null outside a running test, in which case the names are left empty.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::printf("[ figure   ] %s.%s: %s = %lld\n", test ? test->test_suite_name() : "", test ? test->name() : "",
              what.c_str(), value);
  std::fflush(stdout);
}

}  // namespace xterm::stress
