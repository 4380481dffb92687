/*
 * Runs real shells and programs on real pseudo-terminals and checks the outcome from outside,
 * through the master, the window size ioctl, signals and /proc. The lookup and environment
 * functions are tested on plain data, with directories of scripts or links standing in for PATH.
 * Launch tests set PATH first, launch, type into the master, and then poll with a deadline, since
 * the shell runs concurrently with the test. An io_context is declared before the shell that uses
 * it, so the shell's descriptors are destroyed first. Waits for a process's end are coroutines,
 * which make progress only while a test runs that io_context.
 */
#include "xterm/pty/shell_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace xterm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for what should happen at once: a shell's start-up
// files can take seconds on a loaded machine, and only a failure waits this long.
constexpr std::chrono::seconds kPatience = 30s;

// A PATH of the test's own making: a fresh directory of executables.
class FakePath {
 public:
  // The process id keeps test processes running at the same time apart, and the counter keeps
  // several instances within one process apart.
  FakePath() : dir_(fs::temp_directory_path() / ("shellpath-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(counter_++))) {
    fs::create_directories(dir_);
  }
  ~FakePath() { fs::remove_all(dir_); }

  // Without `executable` the file keeps only the owner's read bit. No execute bit is left for
  // anyone, so even root cannot run it and lookups must pass over it.
  void Script(const std::string& name, const std::string& body, bool executable = true) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }
  // The link's name may differ from its target's, which lets /bin/dash be found under the name
  // "ash".
  void Link(const std::string& name, const fs::path& target) { fs::create_symlink(target, dir_ / name); }
  std::string Str() const { return dir_.string(); }
  fs::path Dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

// Sets PATH for one scope; each test runs in its own process.
class ScopedPath {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not outlive a change to the variable. An unset PATH is remembered as an empty one.
  explicit ScopedPath(const std::string& value) : old_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Polls every 10 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. `done` may run many times and must tolerate that.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Reads what the terminal printed until `needle` shows up or time runs out.
bool ReadUntil(ShellProcess& shell, const std::string& needle, std::chrono::milliseconds limit = kPatience) {
  // Output is gathered over all reads, so a needle split between two of them is still found.
  // Whatever arrived behind the needle is dropped on return, and a later call cannot see it.
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The 50 ms timeout lets the loop look at its deadline even when the terminal stays silent.
    pollfd p{shell.master.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[1024];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      if (seen.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

// Bytes written to the master arrive as if typed, so the terminal may echo them back into what
// ReadUntil sees. A failed assertion here leaves only this helper, not the calling test.
void Type(ShellProcess& shell, const std::string& text) {
  ASSERT_EQ(::write(shell.master.native_handle(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Gives an empty string when the process does not exist; InSession and Alive both rely on that.
std::string ProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  return s;
}

// Processes named `comm` that belong to session `sid`.
std::vector<pid_t> InSession(pid_t sid, const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ProcStat(std::stoi(name));
    // The name sits in parentheses but may itself hold spaces and parentheses, so it ends at the
    // last ')'. In "42 (a) b) S 1 42 42", open is 3 and close is 8, which gives the name "a) b";
    // the fields from close + 2 then start with the state "S".
    const auto open = stat.find('('), close = stat.rfind(')');
    // A process can end between the directory listing and the read, which leaves an empty line to
    // skip.
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != comm) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid && state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

// A zombie counts as dead, though it keeps its /proc entry until it is reaped. The empty check
// must come first: without a ')' the offset would wrap round to 1, and substr would throw on an
// empty string.
bool Alive(pid_t pid) {
  const std::string stat = ProcStat(pid);
  return !stat.empty() && stat.substr(stat.rfind(')') + 2, 1) != "Z";
}

// Runs Wait on a fresh loop; true when it finished within the limit.
bool WaitFor(boost::asio::io_context& io, ShellProcess& shell, std::chrono::milliseconds limit) {
  // The coroutine refers to this local, so after a timeout `io` must not be run again.
  bool done = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await shell.Wait(); done = true; }, boost::asio::detached);
  io.run_for(limit);
  return done;
}

// Asks through the terminal side, so it works only until Wait has released that handle.
winsize WindowSize(const ShellProcess& shell) {
  winsize size{};
  EXPECT_EQ(::ioctl(shell.terminal.Get(), TIOCGWINSZ, &size), 0);
  return size;
}

TEST(ChooseShell, PrefersBashThenZshThenAshThenSh) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> notExecutable;
    std::string expected;
  };
  const Case cases[] = {
      {{"bash", "zsh", "ash"}, {}, "bash"},
      {{"zsh", "ash"}, {}, "zsh"},
      {{"ash"}, {}, "ash"},
      {{}, {}, "sh"},
      {{"zsh"}, {"bash"}, "zsh"},
  };
  for (const auto& c : cases) {
    FakePath dir;
    for (const auto& name : c.present) dir.Script(name, "exit 0");
    for (const auto& name : c.notExecutable) dir.Script(name, "exit 0", false);
    // The lookup has to get past a missing directory and an empty PATH entry before it reaches the
    // scripts.
    const auto [program, path] = ChooseShell(("/nonexistent::" + dir.Str()).c_str());
    EXPECT_EQ(program, c.expected);
    EXPECT_EQ(path, c.expected == "sh" ? "" : (dir.Dir() / c.expected).string());
  }
}

TEST(ShellEnvironment, TerminalVariablesReplaceInheritedOnes) {
  const char* inherited[] = {"TERM=dumb", "HOME=/root", "LINES=5", "A=1", "A=2", "EMPTY=", nullptr};
  // A repeated name stays at the place of its last occurrence: A=1 goes and A=2 keeps its
  // position, while TERM and LINES move to the end with the terminal variables. An empty value is
  // still a value, so EMPTY= remains.
  const std::vector<std::string> expected = {"HOME=/root",          "A=2",      "EMPTY=",
                                             "TERM=xterm-256color", "LINES=40", "COLUMNS=120"};
  EXPECT_EQ(ShellEnvironment(const_cast<char* const*>(inherited)), expected);
}

TEST(ShellEnvironment, GivenVariablesComeLastAndWin) {
  const char* inherited[] = {"TERM=dumb", "A=1", "HOME=/root", nullptr};
  // The given TERM comes after the terminal variables, so TERM=xterm-256color disappears from
  // among them and only LINES and COLUMNS are left there.
  const std::vector<std::string> expected = {"HOME=/root", "LINES=40", "COLUMNS=120", "A=2", "TERM=vt100", "B="};
  EXPECT_EQ(ShellEnvironment(const_cast<char* const*>(inherited), {"A=2", "TERM=vt100", "B="}), expected);
}

TEST(FindProgram, LooksUpBareNamesOnPathAndTakesPathsAsTheyAre) {
  FakePath dir;
  dir.Script("tool", "exit 0");
  dir.Script("plain", "exit 0", false);
  const std::string path = "/nonexistent:" + dir.Str();
  // The last two cases are a directory, which has execute bits but is no file to run, and a name
  // with a '/', which is not looked up on PATH although "tool" exists there.
  const std::pair<std::string, std::string> cases[] = {
      {"tool", (dir.Dir() / "tool").string()},
      {"plain", ""},
      {"missing", ""},
      {(dir.Dir() / "tool").string(), (dir.Dir() / "tool").string()},
      {(dir.Dir() / "plain").string(), ""},
      {dir.Str(), ""},
      {"./tool", ""},
  };
  for (const auto& [name, found] : cases) EXPECT_EQ(FindProgram(name, path.c_str()), found) << name;
}

// What a session runs when given the program at `path`.
Command Program(std::string path, std::vector<std::string> arguments) {
  Command command;
  command.path = std::move(path);
  command.arguments = std::move(arguments);
  return command;
}

// Runs a program as a session would and waits for its end; -1 when it did
// not end within the limit, else its status, or 1000 + the signal.
int EndOf(const Command& command) {
  boost::asio::io_context io;
  ShellProcess program = LaunchShell(io.get_executor(), command);
  EndWatch watch(program);
  // Stays -1 both on a timeout and when the watch gives no end. Exit statuses stop at 255, so
  // adding 1000 keeps signals apart: "exit 7" gives 7, while SIGTERM, 15, gives 1015.
  int result = -1;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const std::optional<ProcessEnd> end = co_await watch.Ended();
        if (end) result = end->signal ? 1000 + end->signal : end->status;
      },
      boost::asio::detached);
  io.run_for(kPatience);
  // Not reaped by the watch: the process group is still there to hang up.
  if (program.pid > 0) {
    // Signal 0 only tests whether the process exists. An ended but unreaped process still does, so
    // this fails if the watch has reaped it.
    EXPECT_EQ(::kill(program.pid, 0), 0);
  }
  return result;
}

// In the script that uses /dev/tty, each step runs only if the one before succeeded. Without a
// terminal on stdin or a controlling tty, the script exits with an ordinary status and never
// reaches its kill, so the expected signal would not appear.
TEST(EndWatch, TellsTheStatusOrSignalWithoutReaping) {
  const auto sh = [](const char* script) { return Program("/bin/sh", {"sh", "-c", script}); };
  EXPECT_EQ(EndOf(sh("exit 7")), 7);
  EXPECT_EQ(EndOf(sh("kill -TERM $$")), 1000 + SIGTERM);
  // The terminal is the program's controlling tty, so a typed interrupt
  // and /dev/tty reach it.
  EXPECT_EQ(EndOf(sh("test -t 0 && echo x > /dev/tty && kill -INT 0")), 1000 + SIGINT);
  EXPECT_EQ(EndOf(Program("/nonexistent/program", {"program"})), 127);
}

TEST(EndWatch, CancelEndsTheWait) {
  boost::asio::io_context io;
  ShellProcess program = LaunchShell(io.get_executor(), Program("/bin/sleep", {"sleep", "1000"}));
  EndWatch watch(program);
  bool done = false;
  // Starts out holding a value, so the empty result checked at the end can only have come from
  // Ended.
  std::optional<ProcessEnd> end{ProcessEnd{}};
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { end = co_await watch.Ended(); done = true; },
      boost::asio::detached);
  // Long enough for the coroutine to start waiting. This run ends by timeout with work still
  // pending, so the context is not stopped and the next run_for carries on without a restart.
  io.run_for(50ms);
  EXPECT_FALSE(done);
  watch.Cancel();
  io.run_for(kPatience);
  EXPECT_TRUE(done);
  EXPECT_FALSE(end.has_value());
}

TEST(LaunchShell, AProgramRunsInItsDirectoryWithItsVariables) {
  FakePath dir;
  boost::asio::io_context io;
  // The exec keeps the same process id alive after the output, so the session and foreground group
  // can still be queried below.
  Command command = Program("/bin/sh", {"sh", "-c", "echo \"[$(pwd)/$MARK/$TERM]\"; exec /bin/sleep 5"});
  command.directory = dir.Str();
  command.environment = {"MARK=given"};
  ShellProcess program = LaunchShell(io.get_executor(), command);
  ASSERT_GT(program.pid, 0);
  EXPECT_TRUE(program.endsSession);
  EXPECT_EQ(program.program, "sh");
  // The temporary directory may be reached through a symbolic link, while the shell can print the
  // resolved path; hence the canonical form.
  EXPECT_TRUE(ReadUntil(program, "[" + fs::canonical(dir.Dir()).string() + "/given/xterm-256color]"));
  EXPECT_EQ(::getsid(program.pid), program.pid);
  // The program's group being in the foreground shows that the terminal is its controlling tty.
  EXPECT_EQ(::tcgetpgrp(program.master.native_handle()), program.pid);
}

TEST(LaunchShell, RunsZshWithDashIWhenBashIsAbsent) {
  FakePath dir;
  const auto record = dir.Dir() / "args";
  dir.Script("zsh", "echo \"$*\" > " + record.string() + "; exec /bin/sleep 5");
  ScopedPath path(dir.Str());
  boost::asio::io_context io;
  ShellProcess shell = LaunchShell(io.get_executor());
  EXPECT_EQ(shell.program, "zsh");
  EXPECT_EQ(shell.arguments, (std::vector<std::string>{"zsh", "-i"}));
  ASSERT_GT(shell.pid, 0);
  // The redirection creates the file before echo writes to it, so existence alone would be too
  // early to read the arguments.
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(record) && fs::file_size(record) > 0; }, kPatience));
  std::string args;
  std::getline(std::ifstream(record), args);
  EXPECT_EQ(args, "-i");
}

TEST(LaunchShell, FallsBackToShWithoutLookup) {
  FakePath dir;
  dir.Link("sh", "/bin/dash");
  // PATH holds nothing but "sh", so none of the three preferred shells can be found.
  ScopedPath path(dir.Str());
  boost::asio::io_context io;
  ShellProcess shell = LaunchShell(io.get_executor());
  EXPECT_EQ(shell.program, "sh");
  EXPECT_EQ(shell.arguments, (std::vector<std::string>{"sh", "-i"}));
  EXPECT_GT(shell.pid, 0);
}

TEST(LaunchShell, ShellGetsTerminalVariablesEvenUnderTermDumb) {
  ::setenv("TERM", "dumb", 1);
  ::setenv("XTERM_TEST_MARKER", "kept", 1);
  boost::asio::io_context io;
  ShellProcess shell = LaunchShell(io.get_executor());
  ASSERT_GT(shell.pid, 0);
  // The echoed input shows the variable names unexpanded, so the expected text can only come from
  // the shell's own output.
  Type(shell, "echo \"[$TERM/$LINES/$COLUMNS/$XTERM_TEST_MARKER]\"\n");
  EXPECT_TRUE(ReadUntil(shell, "[xterm-256color/40/120/kept]"));
}

TEST(LaunchShell, ShellLeadsItsOwnSessionWithOnlyTheTerminalOpen) {
  // Descriptors the server holds must not leak into the shell. The shell
  // opens pipes and files of its own, so only these exact ones count.
  FakePath dir;
  const auto held = dir.Dir() / "held-by-server";
  std::ofstream(held) << "x";
  // Opened without O_CLOEXEC, as are the pipe ends below, so exec alone would not close them in
  // the shell.
  const int leaky = ::open(held.c_str(), O_RDONLY);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The link text of a pipe contains its inode number, which identifies this very pipe among those
  // the shell opens itself.
  const std::string pipe = fs::read_symlink("/proc/self/fd/" + std::to_string(pipeFds[0]));
  boost::asio::io_context io;
  ShellProcess shell = LaunchShell(io.get_executor());
  ASSERT_GT(shell.pid, 0);
  EXPECT_EQ(::getpgid(shell.pid), shell.pid);
  EXPECT_EQ(::getsid(shell.pid), shell.pid);

  const std::string terminal = fs::read_symlink("/proc/self/fd/" + std::to_string(shell.terminal.Get()));
  const fs::path fdDir = "/proc/" + std::to_string(shell.pid) + "/fd";
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fs::read_symlink(fdDir / std::to_string(fd)), terminal);
  for (const auto& entry : fs::directory_iterator(fdDir)) {
    // Entries can vanish while the shell starts up.
    std::error_code gone;
    // When an entry has vanished, the error code prevents a throw and the target is empty, which
    // passes the three checks.
    const std::string target = fs::read_symlink(entry.path(), gone);
    EXPECT_NE(target, held.string()) << entry.path();
    EXPECT_NE(target, pipe) << entry.path();
    EXPECT_EQ(target.find("ptmx"), std::string::npos) << entry.path();
  }
  ::close(leaky);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(ShellProcess, ResizeCutsEachValueTo16Bits) {
  boost::asio::io_context io;
  ShellProcess shell = LaunchShell(io.get_executor());
  winsize size = WindowSize(shell);
  // A new terminal has no size until the first Resize, even though the environment already says 40
  // lines and 120 columns.
  EXPECT_EQ(size.ws_row, 0);
  EXPECT_EQ(size.ws_col, 0);
  // 80 + 65536 is 65616, whose low 16 bits are 80 again.
  shell.Resize(80 + 65536, 30);
  size = WindowSize(shell);
  EXPECT_EQ(size.ws_col, 80);
  EXPECT_EQ(size.ws_row, 30);
}

// Shells that take the terminal as controlling tty (bash) and shells that do
// not (dash) must both see a running command interrupted and hung up.
struct ShellCase {
  const char* name;
  const char* program;
  friend void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }
};
class EachShell : public ::testing::TestWithParam<ShellCase> {
 protected:
  void SetUp() override {
    dir_.Link(GetParam().name, GetParam().program);
    path_ = std::make_unique<ScopedPath>(dir_.Str());
    shell_ = std::make_unique<ShellProcess>(LaunchShell(io_.get_executor()));
    ASSERT_GT(shell_->pid, 0);
    ASSERT_EQ(shell_->program, GetParam().name);
    // The echoed input still contains the two quotes, so "ready" appears only once the shell has
    // run the command and is therefore past its start-up.
    Type(*shell_, "echo rea''dy\n");
    ASSERT_TRUE(ReadUntil(*shell_, "ready"));
  }

  // Starts a foreground sleep and gives its pid.
  pid_t StartSleep() {
    Type(*shell_, "/bin/sleep 1000\n");
    std::vector<pid_t> sleeps;
    // The shell leads its own session, so its process id is also the session id to search for. On
    // a timeout the result is -1, which the callers assert against.
    EXPECT_TRUE(WaitUntil([&] { return !(sleeps = InSession(shell_->pid, "sleep")).empty(); }, kPatience));
    return sleeps.empty() ? -1 : sleeps.front();
  }

  // Destruction runs in reverse order: the shell goes before its io_context, and PATH is restored
  // before the directory is removed.
  FakePath dir_;
  std::unique_ptr<ScopedPath> path_;
  boost::asio::io_context io_;
  std::unique_ptr<ShellProcess> shell_;
};

TEST_P(EachShell, InterruptStopsTheRunningCommand) {
  const pid_t sleep = StartSleep();
  ASSERT_GT(sleep, 0);
  // Give a job-control shell the time to put the job in the foreground; a
  // shell without job control keeps it in its own group.
  EXPECT_TRUE(WaitUntil([&] {
    // Interrupt goes to the foreground group, so sending it before the shell has handed the
    // terminal to the job would miss the sleep.
    const pid_t group = ::getpgid(sleep);
    return group == shell_->pid || ::tcgetpgrp(shell_->master.native_handle()) == group;
  }, kPatience));
  shell_->Interrupt();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(sleep); }, kPatience));
  EXPECT_TRUE(Alive(shell_->pid));
}

TEST_P(EachShell, CloseHangsUpShellAndForegroundCommand) {
  const pid_t sleep = StartSleep();
  ASSERT_GT(sleep, 0);
  shell_->Close();
  // Saved before Wait, which resets the member to -1.
  const pid_t pid = shell_->pid;
  EXPECT_TRUE(WaitFor(io_, *shell_, kPatience));
  EXPECT_EQ(shell_->pid, -1);
  EXPECT_FALSE(shell_->terminal.Valid());
  EXPECT_FALSE(Alive(pid));
  // The sleep is the shell's child, not the test's, so Wait does not cover it and its end has to
  // be polled for.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(sleep); }, kPatience));
}

TEST_P(EachShell, CloseEndsAnIdleShell) {
  const pid_t pid = shell_->pid;
  shell_->Close();
  EXPECT_TRUE(WaitFor(io_, *shell_, kPatience));
  EXPECT_FALSE(Alive(pid));
}

INSTANTIATE_TEST_SUITE_P(Shells, EachShell,
                         ::testing::Values(ShellCase{"bash", "/bin/bash"}, ShellCase{"ash", "/bin/dash"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShellProcess, ControlCharacterDoesNotSignalWithoutControllingTerminal) {
  FakePath dir;
  dir.Link("ash", "/bin/dash");
  ScopedPath path(dir.Str());
  boost::asio::io_context io;
  ShellProcess shell = LaunchShell(io.get_executor());
  Type(shell, "/bin/sleep 1000\n");
  std::vector<pid_t> sleeps;
  ASSERT_TRUE(WaitUntil([&] { return !(sleeps = InSession(shell.pid, "sleep")).empty(); }, kPatience));
  Type(shell, "\x03");
  // That nothing happens cannot be polled for, so the test gives a signal a fixed time to arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Alive(sleeps.front()));
}

TEST(ShellProcess, DestroyedWithoutWaitLeavesNoZombie) {
  pid_t pid;
  {
    boost::asio::io_context io;
    ShellProcess shell = LaunchShell(io.get_executor());
    pid = shell.pid;
    ASSERT_GT(pid, 0);
  }
  errno = 0;
  // With WNOHANG a running child would give 0 and a zombie its own id. Only a child already reaped
  // gives -1 with ECHILD.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A shell that was never launched has pid -1, which must not reach kill: there it addresses every
// process the caller may signal. The last three calls pass simply by returning.
TEST(ShellProcess, WaitWithoutProcessReturnsAtOnce) {
  boost::asio::io_context io;
  ShellProcess shell(io.get_executor());
  EXPECT_TRUE(WaitFor(io, shell, kPatience));
  shell.Resize(80, 24);
  shell.Interrupt();
  shell.Close();
}

}  // namespace
}  // namespace xterm
