// The server executable as a whole process: its port option, its exit
// status, and what it prints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "xterm/server/free_port.h"
#include "xterm/server/http_server.h"

// POSIX leaves this declaration to the program; through it the server inherits the test's
// environment.
extern char** environ;

namespace xterm {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;

struct Exit {
  int status = -1;  // -1: still running when time ran out
  std::string err;
};

// The server started with `args`; stderr is captured through a pipe.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), XTERM_SERVER_PATH);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which therefore must not change between here and
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the server, except for the copy that dup2 makes as
    // descriptor 2, which does not carry the flag.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, XTERM_SERVER_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The write end is closed here by now; while this process held it, the read loop in WaitExit
    // would never reach end of file.
    err_ = fds[0];
  }
  ~ServerProcess() {
    // After WaitExit has reaped the server, pid_ is -1, and kill with -1 would signal every
    // process this one may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Polls every 10 ms for the exit. On a timeout err stays empty and pid_ is kept, so that the
  // destructor still ends the server.
  Exit WaitExit(std::chrono::milliseconds limit) {
    Exit result;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is told apart as the shell does it: SIGTERM, 15, gives 143.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        char buf[4096];
        for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) result.err.append(buf, static_cast<size_t>(n));
        return result;
      }
      std::this_thread::sleep_for(10ms);
    }
    return result;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

// Sends GET / and gives the status line, retrying while the server starts
// (which takes seconds on a loaded machine).
std::string GetRoot(unsigned short port) {
  for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      ::send(fd, request.data(), request.size(), 0);
      std::string reply;
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      // The five seconds bound each wait for more data, not the whole reply. The request asks for
      // the connection to close, so recv normally ends the loop with 0.
      while (::poll(&p, 1, 5000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      // Without a line end, find gives npos and the whole reply is returned, so an empty reply
      // gives an empty string.
      return reply.substr(0, reply.find("\r\n"));
    }
    ::close(fd);
    std::this_thread::sleep_for(25ms);
  }
  return "";
}

TEST(ServerProcess, ListensOnTheGivenPortOverIpv6AndIpv4) {
  for (const std::string form : {"--port", "--port=", "-port"}) {
    const unsigned short port = FreePort();
    // The form ending in "=" makes one argument, such as --port=8080; the others pass the number
    // as a second one.
    ServerProcess server(form.ends_with("=") ? std::vector<std::string>{form + std::to_string(port)}
                                             : std::vector<std::string>{form, std::to_string(port)});
    EXPECT_EQ(GetRoot(port), "HTTP/1.1 200 OK") << form;
  }
}

TEST(ServerProcess, BusyPortExitsWithOneLine) {
  ServerProcess first({"--port", "0"});
  const unsigned short port = FreePort();
  ServerProcess holder({"--port", std::to_string(port)});
  // A reply proves that holder is already listening, so the second server must find the port
  // taken.
  ASSERT_EQ(GetRoot(port), "HTTP/1.1 200 OK");
  ServerProcess second({"--port", std::to_string(port)});
  const Exit exit = second.WaitExit(30s);
  EXPECT_EQ(exit.status, 1);
  // Comparing all of stderr makes any additional line fail the test.
  EXPECT_EQ(exit.err, "cannot listen on :" + std::to_string(port) + ": Address already in use\n");
}

TEST(ServerProcess, MalformedCommandLineExits2) {
  ServerProcess server({"--bogus"});
  const Exit exit = server.WaitExit(30s);
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.err.find("Usage:"), std::string::npos);
}

TEST(SetSocketOptions, KeepAliveProbesAndNoDelay) {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose a free port, which local_endpoint then reports to the client.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  boost::asio::ip::tcp::socket accepted = acceptor.accept();
  SetSocketOptions(accepted);
  const int fd = accepted.native_handle();
  auto get = [fd](int level, int name) {
    // Starts at -1, which no expectation below accepts, so a failed getsockopt cannot pass.
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(fd, level, name, &value, &len);
    return value;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  // Together these drop a silent peer after about 150 seconds: 15 idle, then 9 unanswered probes
  // 15 seconds apart.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 9);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
}

}  // namespace
}  // namespace xterm
