#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "xterm/base/file_contents.h"
#include "xterm/base/unique_fd.h"
#include "xterm/privileged/helper_messages.h"
#include "xterm/pty/shell_process.h"

namespace xterm {

/// The network process's side of the privileged helper: asks it to check
/// passwords, to start the shells of the logins it proved and for the
/// server's files. One thread of its own owns the socket and the logins and
/// makes every exchange but the password checks, in order, as the helper
/// answers them; the event loops never wait for the helper. Password checks
/// go over sockets of their own, one check at a time on each, so that
/// several run at once and none waits for a shell's start.
class HelperClient {
 public:
  HelperClient(UniqueFd socket, std::vector<UniqueFd> checkSockets);
  /// Waits for the exchange in progress, if any, as Stop does.
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  /// The user, when PAM takes the password and the account may log in; the
  /// helper's handle for that login is kept for the user's next sessions.
  /// Blocks: called from the verifier's workers, off the event loops, by as
  /// many at once as ChecksAtOnce; more wait for a check socket.
  std::optional<std::string> Authenticate(const std::string& user, const std::string& password,
                                          const boost::asio::ip::address& client);
  /// How many password checks the helper takes at once.
  std::size_t ChecksAtOnce() const { return checkSockets_.size(); }

  /// Starts the login shell of `user`'s latest proved login, on
  /// `executor`'s loop; a shell with every member missing when there is
  /// none or the helper refuses.
  boost::asio::awaitable<ShellProcess> Launch(boost::asio::any_io_executor executor, std::string user,
                                              const boost::asio::ip::address& client);
  /// Starts a login shell as the helper's --shell-user.
  boost::asio::awaitable<ShellProcess> LaunchShellUser(boost::asio::any_io_executor executor,
                                                       const boost::asio::ip::address& client);

  /// The files the helper was started with, as it opened them as root at
  /// its start or its latest SIGHUP, in HelperFile order; nullopt when the
  /// helper is gone or answers nonsense. Blocks: called at start and at a
  /// reload.
  std::optional<std::array<OpenedFile, kHelperFiles>> OpenFiles();

  /// Waits for the exchanges asked for so far, and ends the client's
  /// thread. Called once no event loop runs and before any of them is
  /// destroyed, so that a shell started meanwhile is handed to a loop that
  /// is still there, to be dropped with it.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Login {
    std::string handle;
    Clock::time_point expiry;
  };
  /// A shell the helper started, before a loop adopts it.
  struct Started {
    UniqueFd master;
    pid_t pid = -1;
    UniqueFd pidfd;
  };

  // The rest runs on the client's own thread only.

  /// Sends one request on `socket` and takes its reply, with what it
  /// carried; nullopt for a request that would not fit one packet, and
  /// when the helper is gone or answers nonsense.
  static std::optional<HelperReply> Exchange(int socket, const HelperRequest& request, std::vector<UniqueFd>& fds);
  std::optional<HelperReply> Exchange(const HelperRequest& request, std::vector<UniqueFd>& fds) {
    return Exchange(socket_.Get(), request, fds);
  }
  /// On the caller's thread: the check over a free check socket.
  std::optional<std::string> AuthenticateHere(const std::string& user, const std::string& password,
                                              std::string host);
  /// A check socket no other check uses, waited for; and its return.
  int TakeCheckSocket();
  void ReturnCheckSocket(int socket);
  /// The handle of `user`'s latest proved login still in use.
  std::optional<std::string> LoginOf(const std::string& user);
  std::optional<Started> StartHere(const HelperRequest& request);
  /// Starts the shell of `user`'s login, or the --shell-user's for none.
  boost::asio::awaitable<std::optional<Started>> StartThere(std::optional<std::string> user, std::string host);
  std::optional<std::array<OpenedFile, kHelperFiles>> OpenFilesHere();

  // On the caller's loop: has the client's thread start the shell of
  // `user`'s login, or the --shell-user's for none, and adopts it.
  boost::asio::awaitable<ShellProcess> Adopted(boost::asio::any_io_executor executor,
                                               std::optional<std::string> user, std::string host);

  UniqueFd socket_;
  /// The check sockets, and those no check uses now, shared by the
  /// verifier's workers under the mutex.
  std::vector<UniqueFd> checkSockets_;
  std::mutex checkMutex_;
  std::condition_variable checkReturned_;
  std::vector<int> freeCheckSockets_;
  /// Each user's latest proved login.
  std::unordered_map<std::string, Login> logins_;
  /// The client's thread; last, so that it ends before what it uses.
  boost::asio::thread_pool thread_{1};
};

}  // namespace xterm
