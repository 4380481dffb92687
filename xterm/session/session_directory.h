#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "xterm/session/handover.h"

namespace xterm {

/// Which event loop holds each kept session, and which sessions have been
/// detached longest. It lives on one loop, its home: every call posts its
/// work there, so any loop may call it and nothing needs a lock. What it
/// knows may lag a move by a moment; a claim that misses then finds no
/// session, like a claim for an unknown token.
class SessionDirectory {
 public:
  /// `timeout`: how long a detached session waits to be taken back.
  /// `mostDetached`: beyond this many detached sessions one ends: the
  /// oldest of the user whose session detached, if that user has another
  /// one detached, else the oldest of all. `instance`: the name this server
  /// puts at the front of its tokens (TokenText), or none.
  SessionDirectory(boost::asio::any_io_executor home, std::chrono::seconds timeout, std::size_t mostDetached,
                   std::string instance = {});
  SessionDirectory(const SessionDirectory&) = delete;
  SessionDirectory& operator=(const SessionDirectory&) = delete;

  std::chrono::seconds Timeout() const { return timeout_; }
  const std::string& Instance() const { return instance_; }

  /// The session of `key` is served by a connection on `loop`.
  void Attached(std::string key, boost::asio::any_io_executor loop);
  /// The session of `key`, started by `user`, has lost its connection and
  /// is kept on `loop`.
  void Detached(std::string key, boost::asio::any_io_executor loop, std::string user);
  /// The session of `from` has a new token and is found by `to` only.
  void Renamed(std::string from, std::string to);
  /// The session of `key` has ended.
  void Ended(std::string key);
  /// Finds the session of `token` for `user` and has its holder deliver it
  /// to `claimant`, or delivers nothing.
  void Claim(const SessionToken& token, std::string user, std::shared_ptr<Handover> claimant);

 private:
  struct Place {
    boost::asio::any_io_executor loop;
    std::optional<std::uint64_t> detached;  ///< order of detaching, while detached
    std::string user;                       ///< while detached
  };
  void Undetach(Place& place);
  /// Which detached session ends when there are too many: `user`'s oldest
  /// but `newest`, or failing that the oldest of all.
  std::uint64_t EvictionOf(const std::string& user, std::uint64_t newest) const;

  boost::asio::any_io_executor home_;
  std::chrono::seconds timeout_;
  std::size_t mostDetached_;
  std::string instance_;
  std::unordered_map<std::string, Place> places_;
  std::map<std::uint64_t, std::string> detachedOrder_;  ///< oldest first
  std::set<std::pair<std::string, std::uint64_t>> detachedByUser_;  ///< each user's oldest first
  std::uint64_t detachCount_ = 0;
};

}  // namespace xterm
