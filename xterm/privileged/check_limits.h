#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace xterm {

/// What the helper itself allows of password checks, whatever the network
/// process asks: a process taken over by an attacker may skip the throttle
/// in front of the helper, but not these.
struct CheckLimits {
  using Clock = std::chrono::steady_clock;
  /// A failed check is answered no earlier than this after it began, so
  /// that no failure is quicker than another and guesses come slowly.
  Clock::duration failureFloor = std::chrono::seconds(1);
  /// Failures one user name may have outstanding, and how often one is
  /// forgiven.
  int userBurst = 10;
  Clock::duration userForgives = std::chrono::seconds(6);
  /// The same over every user.
  int allBurst = 60;
  Clock::duration allForgives = std::chrono::milliseconds(250);
};

/// The failures of password checks, per user name and over all users, as
/// buckets that drain with time. A check is charged a failure as it starts,
/// so that checks in flight count; a success gives it back.
class CheckBudget {
 public:
  using Clock = CheckLimits::Clock;

  explicit CheckBudget(const CheckLimits& limits) : limits_(limits) {}

  /// Whether a check of `user` may start now; when it may, it is charged.
  bool Take(std::string_view user, Clock::time_point now);
  /// The check of `user` that Take let through succeeded.
  void GiveBack(std::string_view user, Clock::time_point now);

 private:
  struct Bucket {
    double level = 0;
    Clock::time_point updated;
  };
  /// `bucket`'s level drained up to `now`, one failure per `forgives`.
  static double Drained(const Bucket& bucket, Clock::duration forgives, Clock::time_point now);
  /// The bucket of `user`, made when there is none.
  Bucket& UserBucket(std::string_view user, Clock::time_point now);

  CheckLimits limits_;
  Bucket all_;
  std::unordered_map<std::string, Bucket> users_;
};

}  // namespace xterm
