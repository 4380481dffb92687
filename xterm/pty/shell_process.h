#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "xterm/pty/unique_fd.h"

namespace xterm {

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

  explicit ShellProcess(const boost::asio::any_io_executor& executor);
  ShellProcess(ShellProcess&& other) noexcept;
  ShellProcess& operator=(ShellProcess&&) = delete;
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;
  ~ShellProcess();

  /// Sets the window size (each value cut to 16 bits), then sends SIGWINCH
  /// to the shell alone.
  void Resize(std::int64_t cols, std::int64_t rows);
  /// Sends SIGINT to the terminal's foreground process group, or to the
  /// shell's group when the terminal has none.
  void Interrupt();
  /// Closes the master and hangs up the shell and its foreground job.
  void Close();
  /// Waits for the shell to end, reaps it and releases the terminal side.
  boost::asio::awaitable<void> Wait();

 private:
  void Reap();
};

/// Starts an interactive shell on a fresh pseudo-terminal. Never throws and
/// never refuses: a failed step leaves the matching member missing.
ShellProcess LaunchShell(const boost::asio::any_io_executor& executor);

/// Finds the first of bash, zsh and ash that is an executable file on PATH.
/// Gives {"sh", ""} when none is.
std::pair<std::string, std::string> ChooseShell(const char* path);

/// The environment a shell gets: `inherited`, then the three terminal
/// variables, keeping only the last occurrence of each name.
std::vector<std::string> ShellEnvironment(char* const* inherited);

}  // namespace xterm
