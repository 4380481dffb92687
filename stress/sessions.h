#pragma once

// Terminal sessions as the stress tests drive them: open one, type into it,
// leave it in one of the ways a client can, and check that the server came
// back to where it was.

#include <chrono>
#include <memory>
#include <string>

#include "stress/server_under_test.h"
#include "stress/throwaway_tls.h"
#include "xterm/websocket/test_client.h"

namespace xterm::stress {

using Client = xterm::testing::TestClient;

/// A session whose handshake succeeded, or null; over TLS when `tls` is set.
std::unique_ptr<Client> OpenSession(unsigned short port, SSL_CTX* tls = nullptr);
/// A session whose shell has printed its first prompt, or null.
std::unique_ptr<Client> OpenReadySession(unsigned short port, SSL_CTX* tls = nullptr);
/// Waits for the shell's prompt.
bool WaitPrompt(Client& client, std::chrono::milliseconds limit = std::chrono::seconds(20));
/// Types a command whose output differs from its echo and waits for that
/// output. `n` makes each call's answer its own.
bool Echoes(Client& client, int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
/// The shell's process id (also its session and group id), or -1.
pid_t ShellPid(Client& client);

/// The process running `command` in the shell whose session is `shell`,
/// once it runs (within 10 s), or -1.
pid_t FindCommand(const ServerUnderTest& server, pid_t shell, const std::string& command);

/// Leaves abruptly: the kernel answers with RST instead of FIN.
void Reset(Client& client);
/// Leaves by the closing handshake: close 1000, its echo, then FIN.
bool CloseCleanly(Client& client);
/// Sends without blocking for longer than `stall`; how much was sent.
std::size_t SendFor(Client& client, std::string_view bytes, std::chrono::milliseconds stall);

/// A fresh server with a witness session open beside whatever a test does,
/// and what the server held then. `witness` is null if it did not start.
/// With `tls` the server serves its certificate and the witness speaks TLS;
/// `args` go to the server as well.
struct Scene {
  explicit Scene(rlim_t openFiles = 0, const ThrowawayTls* tls = nullptr, std::vector<std::string> args = {});

  ServerUnderTest server;
  std::unique_ptr<Client> witness;
  Usage before;
};

/// Waits until the server holds what it held in `before` (descriptors,
/// threads, children, processes started for it) with no zombies, and its
/// resident memory grew by less than `rssSlackKiB`.
void ExpectBackToBaseline(ServerUnderTest& server, const Usage& before, long rssSlackKiB);

/// Prints one figure for the record.
void Figure(const std::string& what, long long value);

}  // namespace xterm::stress
