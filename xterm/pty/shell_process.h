#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/base/unique_fd.h"

namespace xterm {

/// What a session runs on its pty. With an empty `path`, an interactive
/// shell found on PATH at each launch, as without any of this; otherwise the
/// program at `path`, found once at start-up, with `arguments` (its name as
/// written first), which gets the terminal as its controlling tty, as a
/// terminal's login does. Either runs in `directory` when it is set, with
/// `environment` (NAME=VALUE) over the inherited and terminal variables.
struct Command {
  std::string path;
  std::vector<std::string> arguments;
  std::string directory;
  std::vector<std::string> environment;
};

/// How a process ended: killed by `signal` when that is not 0, else exited
/// with `status`.
struct ProcessEnd {
  int status = 0;
  int signal = 0;
};

/// One interactive shell on the terminal side of its own pseudo-terminal.
///
/// Any member can be missing when a launch step failed; every operation
/// tolerates that. Used in this order: LaunchShell, any number of Resize and
/// Interrupt calls with master reads and writes, then Close, then Wait. A
/// ShellProcess destroyed without Wait still hangs up, kills and reaps its
/// shell, so it never leaves a zombie.
struct ShellProcess {
  /// The pty master, non-blocking; closed (and invalid) after Close.
  boost::asio::posix::stream_descriptor master;
  /// The server's own handle to the terminal side, kept open until Wait.
  UniqueFd terminal;
  /// "bash", "zsh", "ash" or "sh", and the path it was found at ("" for sh).
  std::string program;
  std::string programPath;
  /// The program name as written, then "-i".
  std::vector<std::string> arguments;
  /// The shell's process id, or -1 when it was not started.
  pid_t pid = -1;
  /// A pidfd for the shell, so waiting for it never blocks the event loop.
  UniqueFd pidfd;
  /// A program given in place of the shell: its end ends the session.
  bool endsSession = false;
  /// This process started the shell and reaps it; false for an adopted one.
  bool child = true;
  /// How the shell ended, once Wait has reaped it.
  ProcessEnd ended;

  explicit ShellProcess(const boost::asio::any_io_executor& executor);
  ShellProcess(ShellProcess&& other) noexcept;
  ShellProcess& operator=(ShellProcess&&) = delete;
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;
  ~ShellProcess();

  /// Sets the window size (each value cut to 16 bits), then sends SIGWINCH
  /// to the shell alone.
  void Resize(std::int64_t cols, std::int64_t rows);
  /// Interrupts as Ctrl+C on a keyboard would. With the terminal's ISIG on,
  /// sends SIGINT to its foreground process group, or to the shell's group
  /// when the terminal has none; for an adopted shell, has the pty send it
  /// to its foreground group. With ISIG off (raw mode), writes the
  /// terminal's interrupt character (VINTR, or 0x03 when it is disabled) to
  /// the program that reads the terminal instead.
  void Interrupt();
  /// Closes the master and hangs up the shell and its foreground job.
  void Close();
  /// Waits for the shell to end, reaps it and releases the terminal side.
  boost::asio::awaitable<void> Wait();

 private:
  void Reap();
};

/// Tells, on the loop of a shell's master, when its process has ended,
/// without reaping it: its process group stays there to be hung up.
class EndWatch {
 public:
  explicit EndWatch(ShellProcess& shell);

  /// Waits until the process has ended and gives how; nullopt after Cancel.
  /// A process that never started ended with status 127, as a shell says of
  /// a command it could not run.
  boost::asio::awaitable<std::optional<ProcessEnd>> Ended();
  /// Ends a wait in progress.
  void Cancel();

 private:
  pid_t pid_;
  /// A copy of the shell's pidfd, registered with this loop only.
  boost::asio::posix::stream_descriptor pidfd_;
  bool cancelled_ = false;
};

/// Starts `command` (by default an interactive shell) on a fresh
/// pseudo-terminal. Never throws and never refuses: a failed step leaves
/// the matching member missing.
ShellProcess LaunchShell(const boost::asio::any_io_executor& executor, const Command& command = {});

/// Takes over a shell that another process started on its own pty: the
/// master, the shell's process id and a pidfd that reads once the session
/// has ended. The shell is not this process's child: it is neither reaped
/// nor killed from here; closing the master hangs it up.
ShellProcess AdoptShell(const boost::asio::any_io_executor& executor, UniqueFd master, pid_t pid, UniqueFd pidfd);

/// Starts a session's shell for the user who logged in from `client`, as a
/// server that runs shells as other users does; the loop serves on while it
/// waits.
using ShellLauncher = std::function<boost::asio::awaitable<ShellProcess>(
    const boost::asio::any_io_executor&, const Command&, const std::string& user,
    const boost::asio::ip::address& client)>;

/// What `launcher` starts for `user`, or LaunchShell's shell when it is empty.
boost::asio::awaitable<ShellProcess> LaunchFor(const ShellLauncher& launcher,
                                               const boost::asio::any_io_executor& executor, const Command& command,
                                               const std::string& user, const boost::asio::ip::address& client);

/// Finds the first of bash, zsh and ash that is an executable file on PATH.
/// Gives {"sh", ""} when none is.
std::pair<std::string, std::string> ChooseShell(const char* path);

/// Where a program runs from: `name` itself when it holds a '/', else the
/// first executable file of that name on `path`, as a shell looks it up;
/// empty when there is none.
std::string FindProgram(std::string_view name, const char* path);

/// The environment a shell gets: `inherited`, then the three terminal
/// variables, then `extra`, keeping only the last occurrence of each name.
std::vector<std::string> ShellEnvironment(char* const* inherited, const std::vector<std::string>& extra = {});

}  // namespace xterm
