#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "xterm/access/credentials.h"

namespace xterm {

/// Checks Basic credentials against the file's entries, off the event loops:
/// one worker thread owns the entries, the cache of verified pairs and the
/// table of failures, and runs every hash, so hashing never takes more than
/// one core from the I/O threads.
class Verifier {
 public:
  /// Starts the worker with these entries. Once earlier failures from a
  /// client hold its answers back by more than `mostHeldBack`, its further
  /// checks are refused at once, unchecked, so that a flood of wrong logins
  /// cannot pile up waiting connections.
  explicit Verifier(Credentials credentials,
                    std::chrono::steady_clock::duration mostHeldBack = std::chrono::seconds(10));
  /// Waits for the checks already handed to the worker, then joins it.
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  /// What a check found.
  struct Verdict {
    std::optional<std::string> user;  ///< the user, when the pair is right
    bool throttled = false;           ///< refused unchecked: too many answers to this client are held back
  };

  /// Checks `authorization` (the raw header value, may be empty). Resumes on
  /// the caller's executor. After failures from `client`, its next answers
  /// are held back.
  boost::asio::awaitable<Verdict> Check(std::string authorization, boost::asio::ip::address client);

  /// Swaps in new entries (a reload) and drops the cache of verified pairs;
  /// may be called from any thread.
  void Replace(Credentials credentials);

 private:
  struct State;
  /// Touched only by the worker.
  std::unique_ptr<State> state_;
  std::chrono::steady_clock::duration mostHeldBack_;
  /// The worker: one thread.
  boost::asio::thread_pool worker_{1};
};

}  // namespace xterm
