#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace xterm {

/// Failed logins, counted per (address, user) and per address, and what
/// they cost the next checks. Failures of one pair hold its next answers
/// back longer and longer, and refuse its checks once they would be held
/// back too long; failures of one address, over every user, refuse its
/// checks once a larger bound is reached, until time forgives them. IPv4
/// addresses count whole; IPv6 ones by their /64 for pairs and their /48 for
/// the address, which one site usually holds whole. Plain data: the caller
/// keeps it on one thread at a time.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    /// A pair's checks are refused while its answers are held back beyond this.
    Clock::duration mostHeldBack = std::chrono::seconds(10);
    /// Failures an address may have outstanding, over all its users.
    int addressBurst = 100;
    /// One of an address's failures is forgiven per this much time.
    Clock::duration addressForgives = std::chrono::seconds(1);
    /// The most pairs and the most addresses remembered, each.
    std::size_t tableSize = 4096;
  };

  explicit LoginThrottle(Limits limits) : limits_(limits) {}

  /// The address as a pair counts it: IPv4 whole, IPv6 by its /64.
  static boost::asio::ip::address PairAddress(const boost::asio::ip::address& client);

  /// Whether a check of `user` from `client` may go on to the hash. When it
  /// may, the address is charged a failure in advance, so that checks
  /// still in flight count; a success gives it back.
  bool Allow(const boost::asio::ip::address& client, std::string_view user, Clock::time_point now);

  /// Counts the outcome of a check that Allow let through; gives the time
  /// its answer may go out. Successes wait too: an answer that came early
  /// would tell a right guess from a wrong one before the wait is over.
  Clock::time_point Record(const boost::asio::ip::address& client, std::string_view user, bool success,
                           Clock::time_point now);

 private:
  /// One user from one address (an IPv6 /64).
  struct PairKey {
    boost::asio::ip::address address;
    std::string user;  ///< cut short: a long name costs no memory
    bool operator==(const PairKey&) const = default;
  };
  struct PairKeyHash {
    std::size_t operator()(const PairKey& key) const;
  };
  /// Failures in a row of one pair.
  struct PairFailures {
    int count = 0;
    Clock::time_point notBefore;  ///< no answer to this pair goes out earlier
    Clock::time_point lastSeen;
  };
  /// Failures of one address (an IPv6 /48), a bucket that drains with time.
  struct AddressFailures {
    double level = 0;
    Clock::time_point updated;
  };

  PairKey KeyOf(const boost::asio::ip::address& client, std::string_view user) const;
  /// `bucket` drained up to `now`.
  double Drained(const AddressFailures& bucket, Clock::time_point now) const;
  PairFailures& PairEntry(const PairKey& key, Clock::time_point now);
  AddressFailures& AddressEntry(const boost::asio::ip::address& key, Clock::time_point now);

  Limits limits_;
  std::unordered_map<PairKey, PairFailures, PairKeyHash> pairs_;
  std::unordered_map<boost::asio::ip::address, AddressFailures> addresses_;
};

}  // namespace xterm
