#pragma once

// The server executable run as a separate process for load and fault tests,
// and what /proc says about it and about the shells it started.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace xterm::stress {

/// Where the server executable is; set once from the command line.
extern std::string serverPath;
/// A HOME whose .bashrc makes bash start fast and quietly; set once at start.
extern std::string quietHome;

/// What the server holds at one moment, read from /proc.
struct Usage {
  int descriptors = 0;
  int threads = 0;
  long rssKiB = 0;
  std::set<pid_t> children;  ///< direct children, zombies included
  std::set<pid_t> zombies;   ///< direct children that died and are not reaped
  std::set<pid_t> tagged;    ///< live processes started for this server, the server aside
};

/// One running server process on a free loopback port. Every process it
/// starts carries a tag in its environment, so leftovers can be found even
/// after they were orphaned.
class ServerUnderTest {
 public:
  /// Starts the server with `args` after its port; `openFiles` > 0 sets its
  /// descriptor limit.
  explicit ServerUnderTest(rlim_t openFiles = 0, std::vector<std::string> args = {});
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;
  /// Stops the server and kills whatever it left behind.
  ~ServerUnderTest();

  unsigned short Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  /// True while the process has not exited.
  bool Running();
  /// SIGKILL, then reap.
  void Kill();
  /// Everything the server wrote to standard error so far.
  const std::string& Stderr();
  Usage Measure() const;
  /// The server's open descriptors and what each refers to, for failure messages.
  std::string DescribeDescriptors() const;
  /// Live processes carrying this server's tag, the server aside.
  std::set<pid_t> Tagged() const;

 private:
  void Start(rlim_t openFiles);

  std::vector<std::string> args_;
  std::string tag_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  int err_ = -1;
  std::string stderr_;
};

/// Calls `done` every 50 ms until it is true or `limit` passes; its last answer.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// Reaps orphans that were handed to this process (it is their subreaper).
void ReapOrphans();

/// The command name of a process ("bash", "sleep"), or empty if it is gone.
std::string CommandOf(pid_t pid);
/// The session id of a live process, or -1.
pid_t SessionOf(pid_t pid);

}  // namespace xterm::stress
