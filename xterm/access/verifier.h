#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "xterm/access/credentials.h"
#include "xterm/access/login_throttle.h"

namespace xterm {

/// How much a Verifier takes on: the throttle's limits, and how many checks
/// may wait for its worker at once.
struct VerifierLimits {
  LoginThrottle::Limits throttle;
  std::size_t mostPending = 64;
};

/// Checks a user's password from a client elsewhere (PAM, through the
/// privileged helper), blocking; gives the user's name when the password is
/// right and the account may log in.
using PasswordCheck = std::function<std::optional<std::string>(const std::string& user, const std::string& password,
                                                               const boost::asio::ip::address& client)>;

/// Checks Basic credentials against the file's entries, or with a
/// PasswordCheck. Pairs verified
/// lately are answered at once from a cache; every other check passes the
/// throttle of failed logins and is hashed off the event loops, on one
/// worker thread that owns the entries, so hashing never takes more than one
/// core from the I/O threads.
class Verifier {
 public:
  /// Starts the worker with these entries.
  explicit Verifier(Credentials credentials, VerifierLimits limits = {});
  /// Starts the worker with this check in place of entries; Replace does
  /// nothing then.
  explicit Verifier(PasswordCheck check, VerifierLimits limits = {});
  /// Stops, as Stop does.
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  /// What a check found.
  struct Verdict {
    std::optional<std::string> user;  ///< the user, when the pair is right
    bool throttled = false;           ///< refused unchecked: too many failures of this pair or address
    bool busy = false;                ///< refused unchecked: too many checks wait for the worker
  };

  /// Checks `authorization` (the raw header value, may be empty) from
  /// `client`. Resumes on the caller's executor. After failures of this
  /// user from `client`, its next answers are held back.
  boost::asio::awaitable<Verdict> Check(std::string authorization, boost::asio::ip::address client);

  /// How many checks wait for the worker now.
  std::size_t Pending() const;

  /// Swaps in new entries (a reload) and drops the cache of verified pairs;
  /// called on the loop that stops the verifier.
  void Replace(Credentials credentials);

  /// Ends the worker: the checks queued for it are dropped, and the one it
  /// hashes now is handed back to its loop. Called once no event loop runs
  /// and before any of them is destroyed, so that nothing reaches a dead
  /// loop; checks then never complete.
  void Stop();

 private:
  struct Hasher;
  struct Ledger;
  /// The entries, touched only by the worker.
  std::unique_ptr<Hasher> hasher_;
  /// The cache, the throttle and the count of pending checks, shared by
  /// the loops and the worker under its mutex.
  std::unique_ptr<Ledger> ledger_;
  /// The worker: one thread; empty once stopped.
  std::optional<boost::asio::thread_pool> worker_;
};

}  // namespace xterm
