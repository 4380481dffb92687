#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace xterm {

/// The bytes that the screen models of every event loop may hold together.
/// Models on several loops draw on it with no lock between them, so the
/// count is one atomic: a share grows only by a compare-and-swap that sees
/// room, which keeps the sum within the limit without any loop waiting for
/// another, and a share gives its bytes back when it shrinks or ends.
class MemoryBudget {
 public:
  /// `limit` for all shares together; `mostEach` for any one of them.
  MemoryBudget(std::size_t limit, std::size_t mostEach) : limit_(limit), mostEach_(mostEach) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  /// What one model holds of a budget. A share with no budget (the default)
  /// may grow without bound: a model that nothing shares memory with.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      std::swap(budget_, other.budget_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    ~Share() { Resize(0); }

    /// Makes the share `bytes`. Shrinking always succeeds; growing succeeds
    /// only within the share's most and the budget's room, and otherwise
    /// leaves the share as it was.
    bool Resize(std::size_t bytes) {
      if (!budget_ || bytes == bytes_) {
        bytes_ = bytes;
        return true;
      }
      if (bytes < bytes_) {
        budget_->used_.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
      } else if (bytes > budget_->mostEach_ || !budget_->Take(bytes - bytes_)) {
        return false;
      }
      bytes_ = bytes;
      return true;
    }
    std::size_t Bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    explicit Share(MemoryBudget* budget) : budget_(budget) {}
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  /// A share of `bytes`, or nothing when they do not fit.
  std::optional<Share> Open(std::size_t bytes) {
    Share share(this);
    if (!share.Resize(bytes)) return std::nullopt;
    return share;
  }

  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }
  std::size_t MostEach() const { return mostEach_; }

 private:
  bool Take(std::size_t bytes) {
    std::size_t now = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - now) return false;
    } while (!used_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }

  std::size_t limit_;
  std::size_t mostEach_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace xterm
