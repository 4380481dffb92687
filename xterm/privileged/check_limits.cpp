/*
 * Limits password checks with leaky buckets, one per user name and one over all. Take charges both
 * before a check runs and GiveBack refunds both after a success, so what remains is failures and
 * checks in flight. Levels drain only when read, from the time since their last update.
 */
#include "xterm/privileged/check_limits.h"

#include <algorithm>

namespace xterm {
namespace {

/// Enough of a user name to tell real ones apart.
constexpr std::size_t kUserBytes = 64;
/// The most user names remembered.
constexpr std::size_t kMostUsers = 4096;

}  // namespace

double CheckBudget::Drained(const Bucket& bucket, Clock::duration forgives, Clock::time_point now) {
  using Seconds = std::chrono::duration<double>;
  // With a level of 3, 12 seconds gone and one forgiven per 6 seconds, 1 is left.
  return std::max(0.0, bucket.level - Seconds(now - bucket.updated) / Seconds(forgives));
}

CheckBudget::Bucket& CheckBudget::UserBucket(std::string_view user, Clock::time_point now) {
  const std::string key(user.substr(0, kUserBytes));
  if (const auto it = users_.find(key); it != users_.end()) return it->second;
  if (users_.size() >= kMostUsers) {
    // A fully drained bucket equals a new one, so dropping it forgets nothing.
    std::erase_if(users_, [&](const auto& entry) { return Drained(entry.second, limits_.userForgives, now) == 0; });
  }
  // Still full: the lightest goes, so that many names do not wipe a heavy one.
  if (users_.size() >= kMostUsers) {
    users_.erase(std::min_element(users_.begin(), users_.end(), [&](const auto& a, const auto& b) {
      return Drained(a.second, limits_.userForgives, now) < Drained(b.second, limits_.userForgives, now);
    }));
  }
  return users_[key];
}

bool CheckBudget::Take(std::string_view user, Clock::time_point now) {
  const double all = Drained(all_, limits_.allForgives, now);
  Bucket& mine = UserBucket(user, now);
  const double level = Drained(mine, limits_.userForgives, now);
  // Both limits are tested before either bucket is charged, so a refused check costs nothing and
  // does not prolong the wait.
  if (all + 1 > limits_.allBurst || level + 1 > limits_.userBurst) return false;
  all_ = Bucket{all + 1, now};
  mine = Bucket{level + 1, now};
  return true;
}

void CheckBudget::GiveBack(std::string_view user, Clock::time_point now) {
  all_ = Bucket{std::max(0.0, Drained(all_, limits_.allForgives, now) - 1), now};
  Bucket& mine = UserBucket(user, now);
  mine = Bucket{std::max(0.0, Drained(mine, limits_.userForgives, now) - 1), now};
}

}  // namespace xterm
