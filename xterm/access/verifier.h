#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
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
  /// Starts the worker with these entries.
  explicit Verifier(Credentials credentials);
  /// Waits for the checks already handed to the worker, then joins it.
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  /// The user name when `authorization` (the raw header value, may be empty)
  /// holds a valid pair; nullopt otherwise. Resumes on the caller's executor.
  /// After failures from `client`, its next answers are held back.
  boost::asio::awaitable<std::optional<std::string>> Check(std::string authorization, boost::asio::ip::address client);

  /// Swaps in new entries (a reload) and drops the cache of verified pairs;
  /// may be called from any thread.
  void Replace(Credentials credentials);

 private:
  struct State;
  /// Touched only by the worker.
  std::unique_ptr<State> state_;
  /// The worker: one thread.
  boost::asio::thread_pool worker_{1};
};

}  // namespace xterm
