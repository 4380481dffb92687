/*
 * Runs a server executable as a child process and watches it from outside through /proc. The
 * constructor retries until a forked server answers HTTP, and puts a unique tag in its
 * environment, which the shells below it inherit. Measure and Tagged then scan /proc for what the
 * server holds and for carriers of that tag, so processes orphaned by Kill can still be found. A
 * pid_ of -1 means that no server runs; Running and Kill set it once the child is reaped.
 */
#include "stress/server_under_test.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "xterm/server/free_port.h"

extern char** environ;

namespace xterm::stress {

std::string serverPath;
std::string quietHome;

namespace {

using namespace std::chrono_literals;
using testing::FreePort;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // A name such as "self" leaves characters unparsed, so only entries that are numbers
    // throughout count as processes.
    if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

/// State letter, parent and session of a process, from /proc/PID/stat.
struct Stat {
  char state = '?';
  pid_t parent = -1;
  pid_t session = -1;
};

std::optional<Stat> ReadStat(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold blanks or a ')', so the fields are
  // taken from after the last one: "7 (a) b) S 1 7 7" leaves "S 1 7 7".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  Stat stat;
  pid_t group = 0;
  rest >> stat.state >> stat.parent >> group >> stat.session;
  return rest ? std::optional(stat) : std::nullopt;
}

long StatusField(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  // The 2 covers the newline before the name and the colon after it; strtol skips the blanks that
  // follow and stops at a unit such as "kB".
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

// True once the server answers a page request, whatever its status (a TLS
// port answers plain HTTP with 400): by then it has set up all its threads,
// so what it holds is its resting state.
bool Answers(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string_view request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Reads until the server closes the connection, as the request asks, or sends nothing for 5 s.
    for (ssize_t n; ::poll(&p, 1, 5000) > 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 ");
}

std::atomic<int> serversStarted{0};

}  // namespace

// Asks at least once, even with a limit of zero, and once more after the deadline. A call in
// progress is not interrupted, so a slow condition can overrun the limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void ReapOrphans() {
  for (const pid_t pid : AllPids()) {
    const auto stat = ReadStat(pid);
    if (stat && stat->parent == ::getpid() && stat->state == 'Z') ::waitpid(pid, nullptr, WNOHANG);
  }
}

std::string CommandOf(pid_t pid) {
  std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

pid_t SessionOf(pid_t pid) {
  const auto stat = ReadStat(pid);
  // A zombie keeps its stat entry until it is reaped, but counts as gone here.
  return stat && stat->state != 'Z' ? stat->session : -1;
}

ServerUnderTest::ServerUnderTest(rlim_t openFiles, std::vector<std::string> args) : args_(std::move(args)) {
  // The process id tells concurrent test runs apart, the counter the servers within one run.
  tag_ = "XTERM_STRESS_TAG=" + std::to_string(::getpid()) + "-" + std::to_string(++serversStarted);
  // A failed Start leaves pid_ at -1, and the next attempt asks for a port again. What each
  // attempt wrote to stderr_ adds up for the exception.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) Start(openFiles);
  if (pid_ < 0) throw std::runtime_error("the server did not start: " + stderr_);
}

void ServerUnderTest::Start(rlim_t openFiles) {
  port_ = FreePort();
  const std::string binary = serverPath;
  std::vector<std::string> args{binary, "--port", std::to_string(port_)};
  args.insert(args.end(), args_.begin(), args_.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The inherited HOME is dropped so that the one added below is the only one.
    if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
  }
  env.push_back("HOME=" + quietHome);
  env.push_back(tag_);
  std::vector<char*> argv, envp;
  // The pointers refer into the strings of args and env, so neither vector may change from here
  // until the exec. All of this is built before the fork because allocating memory in the child is
  // not async-signal-safe.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (openFiles > 0) {
      // Soft and hard limit are both set, and in the child only, so the test process keeps its
      // own.
      const rlimit limit{openFiles, openFiles};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::dup2(fds[1], 2);
    ::close_range(3, ~0U, 0);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  err_ = fds[0];
  pid_ = pid;
  const unsigned short port = port_;
  // An early exit ends the wait too, so Running is asked again to tell it from an answer.
  const bool up = WaitFor([&] { return !Running() || Answers(port); }, 10s) && Running();
  if (!up) {
    // Drains the pipe before it is closed, to keep the reason for the failure.
    Stderr();
    Kill();
    ::close(err_);
    err_ = -1;
  }
}

ServerUnderTest::~ServerUnderTest() {
  Kill();
  // Shells that outlived their server: end them, by process id.
  WaitFor([&] { return Tagged().empty(); }, 5s);
  for (const pid_t pid : Tagged()) ::kill(pid, SIGKILL);
  // Killed processes may have been handed to this one, so they are reaped while waiting.
  WaitFor([&] {
    ReapOrphans();
    return Tagged().empty();
  }, 5s);
  if (err_ >= 0) ::close(err_);
}

bool ServerUnderTest::Running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
  // Once reaped, the process id may be reused, so it must not be signalled again.
  pid_ = -1;
  return false;
}

void ServerUnderTest::Kill() {
  // Also keeps kill from getting -1, which would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

const std::string& ServerUnderTest::Stderr() {
  char buf[4096];
  // The pipe does not block, so this takes what is there and stops; earlier output stays in
  // stderr_.
  for (ssize_t n; err_ >= 0 && (n = ::read(err_, buf, sizeof buf)) > 0;) stderr_.append(buf, static_cast<size_t>(n));
  return stderr_;
}

// The parts are read one after another while processes come and go, so this is no atomic snapshot.
Usage ServerUnderTest::Measure() const {
  Usage usage;
  const std::string proc = "/proc/" + std::to_string(pid_);
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir)) usage.descriptors += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  const std::string status = ReadFile(proc + "/status");
  usage.threads = static_cast<int>(StatusField(status, "Threads"));
  usage.rssKiB = StatusField(status, "VmRSS");
  for (const pid_t pid : AllPids()) {
    const auto stat = ReadStat(pid);
    if (!stat || stat->parent != pid_) continue;
    usage.children.insert(pid);
    if (stat->state == 'Z') usage.zombies.insert(pid);
  }
  usage.tagged = Tagged();
  return usage;
}

std::string ServerUnderTest::DescribeDescriptors() const {
  std::string text;
  const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied)) {
    // With an error code, a descriptor closed in the meantime gives an empty target and not an
    // exception.
    std::error_code ec;
    text += " " + entry.path().filename().string() + "->" + std::filesystem::read_symlink(entry.path(), ec).string();
  }
  return text;
}

std::set<pid_t> ServerUnderTest::Tagged() const {
  std::set<pid_t> tagged;
  // Entries in environ end with a zero byte. Including it keeps a tag ending in "-1" from matching
  // one ending in "-12"; the zero byte in front, below, ties the match to the start of an entry. A
  // zombie's environ reads as empty, so only live processes are found.
  const std::string needle = tag_ + '\0';
  for (const pid_t pid : AllPids()) {
    if (pid == pid_) continue;
    const std::string env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    if (env.starts_with(needle) || env.find('\0' + needle) != std::string::npos) tagged.insert(pid);
  }
  return tagged;
}

}  // namespace xterm::stress
