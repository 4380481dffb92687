#include "xterm/access/login_throttle.h"

#include <algorithm>
#include <functional>

#include "xterm/access/client_address.h"
#include "xterm/access/make_room.h"

namespace xterm {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

/// A pair quiet this long starts again from no failures.
constexpr auto kForgetPairAfter = 15min;
/// Enough of a user name to tell real ones apart.
constexpr std::size_t kUserBytes = 64;

/// The wait after `failures` failures in a row: 250 ms, doubling up to 8 s.
Clock::duration FailureDelay(int failures) {
  return std::min<Clock::duration>(250ms * (1 << std::min(failures - 1, 6)), 8s);
}

}  // namespace

std::size_t LoginThrottle::PairKeyHash::operator()(const PairKey& key) const {
  return std::hash<net::ip::address>()(key.address) * 31 + std::hash<std::string>()(key.user);
}

net::ip::address LoginThrottle::PairAddress(const net::ip::address& client) { return AddressBlock(client); }

LoginThrottle::PairKey LoginThrottle::KeyOf(const net::ip::address& client, std::string_view user) const {
  return PairKey{PairAddress(client), std::string(user.substr(0, kUserBytes))};
}

double LoginThrottle::Drained(const AddressFailures& bucket, Clock::time_point now) const {
  using Seconds = std::chrono::duration<double>;
  return std::max(0.0, bucket.level - Seconds(now - bucket.updated) / Seconds(limits_.addressForgives));
}

LoginThrottle::PairFailures& LoginThrottle::PairEntry(const PairKey& key, Clock::time_point now) {
  const auto stale = [now](const PairFailures& f) { return now - f.lastSeen > kForgetPairAfter; };
  if (const auto it = pairs_.find(key); it != pairs_.end()) {
    if (stale(it->second)) it->second = PairFailures{};
    return it->second;
  }
  // The lightest entry goes first, the oldest of those: an attacker cannot
  // push out its own heavy entry with light ones, so going round many
  // addresses or names does not wipe its counts.
  MakeRoom(pairs_, limits_.tableSize, stale,
           [](const PairFailures& f) { return std::pair(f.count, f.lastSeen); });
  return pairs_[key];
}

LoginThrottle::AddressFailures& LoginThrottle::AddressEntry(const net::ip::address& key, Clock::time_point now) {
  if (const auto it = addresses_.find(key); it != addresses_.end()) return it->second;
  MakeRoom(
      addresses_, limits_.tableSize, [&](const AddressFailures& f) { return Drained(f, now) == 0; },
      [&](const AddressFailures& f) { return std::pair(Drained(f, now), f.updated); });
  return addresses_[key];
}

bool LoginThrottle::Allow(const net::ip::address& client, std::string_view user, Clock::time_point now) {
  const net::ip::address address = AddressBlock(client, 48);
  const auto bucket = addresses_.find(address);
  const double level = bucket == addresses_.end() ? 0 : Drained(bucket->second, now);
  if (level + 1 > limits_.addressBurst) return false;
  const auto pair = pairs_.find(KeyOf(client, user));
  if (pair != pairs_.end() && pair->second.notBefore > now + limits_.mostHeldBack) return false;
  AddressEntry(address, now) = AddressFailures{level + 1, now};
  return true;
}

Clock::time_point LoginThrottle::Record(const net::ip::address& client, std::string_view user, bool success,
                                        Clock::time_point now) {
  const PairKey key = KeyOf(client, user);
  const auto known = pairs_.find(key);
  const Clock::time_point answerAt =
      known == pairs_.end() || now - known->second.lastSeen > kForgetPairAfter ? now
                                                                              : std::max(now, known->second.notBefore);
  if (success) {
    if (known != pairs_.end()) pairs_.erase(known);
    // The failure charged in advance was none.
    if (const auto bucket = addresses_.find(AddressBlock(client, 48)); bucket != addresses_.end()) {
      bucket->second = AddressFailures{std::max(0.0, Drained(bucket->second, now) - 1), now};
    }
    return answerAt;
  }
  PairFailures& failures = PairEntry(key, now);
  ++failures.count;
  failures.lastSeen = now;
  failures.notBefore = answerAt + FailureDelay(failures.count);
  return answerAt;
}

}  // namespace xterm
