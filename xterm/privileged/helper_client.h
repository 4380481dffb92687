#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "xterm/base/file_contents.h"
#include "xterm/privileged/helper_messages.h"
#include "xterm/pty/shell_process.h"
#include "xterm/pty/unique_fd.h"

namespace xterm {

/// The network process's side of the privileged helper: asks it to check
/// passwords and to start the shells of the logins it proved. Used from any
/// thread; one exchange at a time, as the helper answers in order.
class HelperClient {
 public:
  explicit HelperClient(UniqueFd socket);

  /// The user, when PAM takes the password and the account may log in; the
  /// helper's handle for that login is kept for the user's next sessions.
  /// Blocks: called from the verifier's worker, off the event loops.
  std::optional<std::string> Authenticate(const std::string& user, const std::string& password);

  /// Starts the login shell of `user`'s latest proved login; a shell with
  /// every member missing when there is none or the helper refuses.
  ShellProcess Launch(const boost::asio::any_io_executor& executor, const std::string& user);
  /// Starts a login shell as the helper's --shell-user.
  ShellProcess LaunchShellUser(const boost::asio::any_io_executor& executor);

  /// The files the helper was started with, each opened again as root, in
  /// HelperFile order; nullopt when the helper is gone or answers nonsense.
  std::optional<std::array<OpenedFile, kHelperFiles>> OpenFiles();

 private:
  using Clock = std::chrono::steady_clock;
  struct Login {
    std::string handle;
    Clock::time_point expiry;
  };

  /// Sends one request and takes its reply, with what it carried; nullopt
  /// when the helper is gone or answers nonsense.
  std::optional<HelperReply> Exchange(const HelperRequest& request, std::vector<UniqueFd>& fds);
  /// Asks for a session; the shell it started, or one with every member
  /// missing. Called with the mutex held.
  ShellProcess Start(const boost::asio::any_io_executor& executor, const HelperRequest& request);

  std::mutex mutex_;
  UniqueFd socket_;
  /// Each user's latest proved login.
  std::unordered_map<std::string, Login> logins_;
};

}  // namespace xterm
