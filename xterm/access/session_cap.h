#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace xterm {

/// The most shells alive at once, and of each user. Sessions on every event
/// loop count against it, so the count is atomic, and the users' counts are
/// kept under a lock held for a lookup; a place is taken before a shell
/// starts and given back once that shell has been reaped.
class SessionCap {
 public:
  /// No limit when `limit` is empty, none per user when `perUser` is. With
  /// `once`, the first place is the only one ever given, and `once` runs
  /// when it is given back, on the thread that gives it back.
  explicit SessionCap(std::optional<std::size_t> limit = std::nullopt, std::function<void()> once = {},
                      std::optional<std::size_t> perUser = std::nullopt)
      : limit_(limit), perUser_(perUser), once_(std::move(once)) {}
  SessionCap(const SessionCap&) = delete;
  SessionCap& operator=(const SessionCap&) = delete;

  /// A held place; gives it back when destroyed.
  class Place {
   public:
    Place() = default;
    explicit Place(SessionCap* cap, std::string user = {}) : cap_(cap), user_(std::move(user)) {}
    Place(Place&& other) noexcept : cap_(std::exchange(other.cap_, nullptr)), user_(std::move(other.user_)) {}
    Place& operator=(Place&& other) noexcept {
      std::swap(cap_, other.cap_);
      std::swap(user_, other.user_);
      return *this;
    }
    ~Place() {
      if (!cap_) return;
      if (!user_.empty()) cap_->GiveBackUsers(user_);
      cap_->count_.fetch_sub(1, std::memory_order_relaxed);
      if (cap_->once_) cap_->once_();
    }
    explicit operator bool() const { return cap_ != nullptr; }

   private:
    SessionCap* cap_ = nullptr;
    /// The user counted, when there is a limit per user.
    std::string user_;
  };

  /// A place, or an empty one when all are taken, or all of `user`'s (a
  /// login's user; none when empty). Without a limit every request gets a
  /// place.
  Place Take(std::string_view user = {}) {
    if (once_ && given_.exchange(true, std::memory_order_relaxed)) return Place();
    const bool counted = perUser_ && !user.empty();
    if (counted && !TakeUsers(user)) return Place();
    std::size_t now = count_.load(std::memory_order_relaxed);
    do {
      if (limit_ && now >= *limit_) {
        if (counted) GiveBackUsers(user);
        return Place();
      }
    } while (!count_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return Place(this, counted ? std::string(user) : std::string());
  }

  /// Shells alive now.
  std::size_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  /// One more of `user`'s places, unless all are taken.
  bool TakeUsers(std::string_view user) {
    const std::lock_guard lock(usersMutex_);
    std::size_t& held = users_[std::string(user)];
    if (held >= *perUser_) return false;
    ++held;
    return true;
  }
  void GiveBackUsers(std::string_view user) {
    const std::lock_guard lock(usersMutex_);
    const auto it = users_.find(std::string(user));
    if (it != users_.end() && --it->second == 0) users_.erase(it);
  }

  std::optional<std::size_t> limit_;
  std::optional<std::size_t> perUser_;
  std::function<void()> once_;
  std::mutex usersMutex_;
  /// Each user's places held, for those that hold any.
  std::unordered_map<std::string, std::size_t> users_;
  std::atomic<bool> given_{false};
  std::atomic<std::size_t> count_{0};
};

}  // namespace xterm
