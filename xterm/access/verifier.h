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

/// How much a Verifier takes on: the throttle's limits, how many checks
/// may wait for its workers at once, from everywhere and from one address
/// (an IPv6 /64), how long one may take, and how many run at once.
struct VerifierLimits {
  LoginThrottle::Limits throttle;
  std::size_t mostPending = 64;
  std::size_t mostPendingPerAddress = 4;
  /// A check not answered by then is answered busy.
  std::chrono::steady_clock::duration mostWait = std::chrono::seconds(10);
  /// Workers, for a PasswordCheck; a file's entries are hashed on one.
  std::size_t workers = 1;
  /// With a PasswordCheck: a failure is answered no earlier than the
  /// median time of the latest successful checks after it began, this
  /// until they tell.
  std::chrono::steady_clock::duration firstFailureFloor = std::chrono::seconds(1);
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
/// core from the I/O threads (a PasswordCheck, which mostly waits, may have
/// several). Each answer goes back to its caller's loop as soon as it is
/// decided.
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
    bool throttled = false;  ///< refused unchecked: too many failures or pending checks of this pair or address
    bool busy = false;       ///< refused: too many checks wait for the workers, or this one took too long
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

  /// Ends the workers: the checks queued for them are dropped, and those
  /// they make now are handed back to their loops. Called once no event loop runs
  /// and before any of them is destroyed, so that nothing reaches a dead
  /// loop; checks then never complete.
  void Stop();

 private:
  struct Hasher;
  struct Ledger;
  /// A check's answer, and the time it may go out.
  struct Outcome {
    Verdict verdict;
    std::chrono::steady_clock::time_point answerAt;
  };

  /// The entries, touched only by the worker.
  std::unique_ptr<Hasher> hasher_;
  /// The cache, the throttle and the count of pending checks, shared by
  /// the loops and the worker under its mutex.
  std::unique_ptr<Ledger> ledger_;
  /// How long a check may take before it is answered busy.
  std::chrono::steady_clock::duration mostWait_;
  /// The workers; empty once stopped.
  std::optional<boost::asio::thread_pool> worker_;
};

}  // namespace xterm
