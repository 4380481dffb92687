#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

namespace xterm {

/// The most shells alive at once. Sessions on every event loop count against
/// it, so the count is atomic; a place is taken before a shell starts and
/// given back once that shell has been reaped.
class SessionCap {
 public:
  /// No limit when `limit` is empty. With `once`, the first place is the
  /// only one ever given, and `once` runs when it is given back, on the
  /// thread that gives it back.
  explicit SessionCap(std::optional<std::size_t> limit = std::nullopt, std::function<void()> once = {})
      : limit_(limit), once_(std::move(once)) {}
  SessionCap(const SessionCap&) = delete;
  SessionCap& operator=(const SessionCap&) = delete;

  /// A held place; gives it back when destroyed.
  class Place {
   public:
    Place() = default;
    explicit Place(SessionCap* cap) : cap_(cap) {}
    Place(Place&& other) noexcept : cap_(std::exchange(other.cap_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
      std::swap(cap_, other.cap_);
      return *this;
    }
    ~Place() {
      if (!cap_) return;
      cap_->count_.fetch_sub(1, std::memory_order_relaxed);
      if (cap_->once_) cap_->once_();
    }
    explicit operator bool() const { return cap_ != nullptr; }

   private:
    SessionCap* cap_ = nullptr;
  };

  /// A place, or an empty one when all are taken. Without a limit every
  /// request gets a place.
  Place Take() {
    if (once_ && given_.exchange(true, std::memory_order_relaxed)) return Place();
    std::size_t now = count_.load(std::memory_order_relaxed);
    do {
      if (limit_ && now >= *limit_) return Place();
    } while (!count_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return Place(this);
  }

  /// Shells alive now.
  std::size_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::optional<std::size_t> limit_;
  std::function<void()> once_;
  std::atomic<bool> given_{false};
  std::atomic<std::size_t> count_{0};
};

}  // namespace xterm
