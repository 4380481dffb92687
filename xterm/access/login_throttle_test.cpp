#include "xterm/access/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace xterm {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

/// A throttle on a clock of its own: `now` moves only when a test says.
struct Fixture {
  LoginThrottle throttle;
  Clock::time_point now = Clock::time_point() + 24h;

  explicit Fixture(LoginThrottle::Limits limits = {}) : throttle(limits) {}

  /// A check that the throttle let through and that failed; how long its
  /// answer is held back, or nullopt when it was refused unchecked.
  std::optional<Clock::duration> Fail(const char* client, const std::string& user) {
    const ip::address address = ip::make_address(client);
    if (!throttle.Allow(address, user, now)) return std::nullopt;
    return throttle.Record(address, user, false, now) - now;
  }
  bool Succeed(const char* client, const std::string& user) {
    const ip::address address = ip::make_address(client);
    if (!throttle.Allow(address, user, now)) return false;
    return throttle.Record(address, user, true, now) == now;
  }
};

TEST(LoginThrottle, HoldsBackOnePairLongerAndLongerAndThenRefusesIt) {
  Fixture f({.mostHeldBack = 1s});
  // Checks that come at once: each answer waits for the one before it.
  EXPECT_EQ(f.Fail("192.0.2.1", "alice"), 0ms);
  EXPECT_EQ(f.Fail("192.0.2.1", "alice"), 250ms);
  EXPECT_EQ(f.Fail("192.0.2.1", "alice"), 750ms);
  // Held back 1.75 s now: beyond the bound, refused unchecked.
  EXPECT_EQ(f.Fail("192.0.2.1", "alice"), std::nullopt);
  // Another user from the same address, and alice from elsewhere, go on.
  EXPECT_EQ(f.Fail("192.0.2.1", "bob"), 0ms);
  EXPECT_TRUE(f.Succeed("192.0.2.2", "alice"));
  // Once the waits are over, a success from the address clears the pair.
  f.now += 2s;
  EXPECT_EQ(f.Fail("192.0.2.1", "alice"), 0ms);
  f.now += 5s;
  EXPECT_TRUE(f.Succeed("192.0.2.1", "alice"));
  EXPECT_EQ(f.Fail("192.0.2.1", "alice"), 0ms);
}

TEST(LoginThrottle, BoundsAnAddressOverAllItsUsersUntilTimeForgives) {
  Fixture f({.addressBurst = 5, .addressForgives = 10s});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.Fail("192.0.2.1", "user" + std::to_string(i)), 0ms) << i;
  EXPECT_EQ(f.Fail("192.0.2.1", "someone else"), std::nullopt);
  EXPECT_FALSE(f.Succeed("192.0.2.1", "alice"));
  EXPECT_EQ(f.Fail("192.0.2.2", "someone else"), 0ms);
  // One failure is forgiven each 10 s.
  f.now += 10s;
  EXPECT_EQ(f.Fail("192.0.2.1", "someone else"), 0ms);
  EXPECT_EQ(f.Fail("192.0.2.1", "another"), std::nullopt);
  // A success does not count against the address.
  f.now += 20s;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(f.Succeed("192.0.2.1", "alice")) << i;
}

TEST(LoginThrottle, CountsIpv6PairsBySlash64AndAddressesBySlash48) {
  Fixture f({.mostHeldBack = 1s, .addressBurst = 4});
  EXPECT_EQ(f.Fail("2001:db8:0:1::1", "alice"), 0ms);
  EXPECT_EQ(f.Fail("2001:db8:0:1::2", "alice"), 250ms);
  // Another /64: another pair, but the same /48.
  EXPECT_EQ(f.Fail("2001:db8:0:2::1", "alice"), 0ms);
  EXPECT_EQ(f.Fail("2001:db8:0:3::1", "alice"), 0ms);
  EXPECT_EQ(f.Fail("2001:db8:0:4::1", "alice"), std::nullopt);
  EXPECT_EQ(f.Fail("2001:db8:1:4::1", "alice"), 0ms);
  // An IPv4-mapped address is the IPv4 one.
  EXPECT_EQ(f.Fail("192.0.2.1", "alice"), 0ms);
  EXPECT_EQ(f.Fail("::ffff:192.0.2.1", "alice"), 250ms);
}

TEST(LoginThrottle, KeepsItsCountsWhileManyOthersComeAndGo) {
  // Room for four pairs and four addresses: the attacker's own counts stay
  // while a thousand others, each failing once, pass through.
  Fixture f({.mostHeldBack = 1s, .addressBurst = 3, .addressForgives = 1h, .tableSize = 4});
  for (int i = 0; i < 3; ++i) f.Fail("198.51.100.1", "alice");
  f.now += 1s;
  for (int i = 0; i < 3; ++i) f.Fail("2001:db8::1", "alice");
  for (int i = 0; i < 1000; ++i) {
    const std::string client = "2001:db8:" + std::to_string(1 + i % 9000) + "::1";
    f.Fail(client.c_str(), "name" + std::to_string(i));
    f.Fail("10.0.0.1", "name" + std::to_string(i));
  }
  EXPECT_EQ(f.Fail("198.51.100.1", "bob"), std::nullopt);
  EXPECT_EQ(f.Fail("2001:db8::2", "bob"), std::nullopt);
  // A pair's count stays too, while a thousand names of the same address
  // fail once each: its fourth failure in a row is held back 1.75 s.
  LoginThrottle pairs({.mostHeldBack = 10s, .tableSize = 4});
  const ip::address attacker = ip::make_address("198.51.100.1");
  Clock::time_point now = Clock::time_point() + 24h;
  for (int i = 0; i < 3; ++i) pairs.Record(attacker, "alice", false, now);
  for (int i = 0; i < 1000; ++i) pairs.Record(attacker, "name" + std::to_string(i), false, now);
  EXPECT_EQ(pairs.Record(attacker, "alice", false, now) - now, 1750ms);
}

}  // namespace
}  // namespace xterm
