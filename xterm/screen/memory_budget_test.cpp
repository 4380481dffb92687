/*
 * Exercises the budget's arithmetic on one thread and then its atomic count under contention. The
 * first test follows one budget through opening, refusal, growth, shrinking, moving and ending, so
 * each expected total depends on the steps before it. The second has four threads resize their own
 * shares against one shared limit.
 */
#include "xterm/screen/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace xterm {
namespace {

TEST(MemoryBudget, SharesGrowWithinTheirMostAndTheRoomLeft) {
  MemoryBudget budget(1000, 600);
  std::optional<MemoryBudget::Share> a = budget.Open(500);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.Open(601)) << "more than any one share may hold";
  // Growing from 500 to 601 needs 101 bytes and 500 are free, so the limit on a single share is
  // what refuses it.
  EXPECT_FALSE(a->Resize(601));
  EXPECT_EQ(a->Bytes(), 500u) << "a refused growth leaves the share as it was";

  std::optional<MemoryBudget::Share> b = budget.Open(400);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Resize(501)) << "only 100 bytes are left";
  EXPECT_TRUE(b->Resize(500));
  EXPECT_EQ(budget.Used(), 1000u);
  EXPECT_FALSE(budget.Open(1));
  // A new share already holds 0 bytes, so Resize(0) returns before it asks for room, even with the
  // budget full.
  EXPECT_TRUE(budget.Open(0));

  EXPECT_TRUE(a->Resize(100)) << "shrinking always succeeds";
  EXPECT_EQ(budget.Used(), 600u);
  MemoryBudget::Share moved = std::move(*a);
  // The move left `a` with no budget and 0 bytes, so destroying it subtracts nothing.
  a.reset();
  EXPECT_EQ(budget.Used(), 600u) << "a moved share is counted once";
  { MemoryBudget::Share ended = std::move(moved); }
  EXPECT_EQ(budget.Used(), 500u) << "an ended share gives its bytes back";

  MemoryBudget::Share unbounded;
  EXPECT_TRUE(unbounded.Resize(std::size_t{1} << 40));
  EXPECT_EQ(budget.Used(), 500u);
}

// Shares on several threads at once, as models on several event loops: the
// sum never passes the limit, and all of it comes back.
TEST(MemoryBudget, ThreadsTogetherNeverPassTheLimit) {
  constexpr std::size_t kLimit = 1 << 20;
  MemoryBudget budget(kLimit, kLimit / 4);
  std::atomic<bool> over{false};
  std::atomic<std::size_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      std::vector<MemoryBudget::Share> shares;
      for (int i = 0; i < 8; ++i) shares.push_back(*budget.Open(0));
      for (int step = 0; step < 20000; ++step) {
        MemoryBudget::Share& share = shares[random() % shares.size()];
        // Requests run from 0 to kLimit / 4 inclusive, so none breaks the limit on one share; each
        // refusal comes from lack of room.
        if (!share.Resize(random() % (kLimit / 4 + 1))) ++refused;
        if (budget.Used() > kLimit) over = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(over);
  EXPECT_GT(refused, 0u) << "the shares asked for more than there was";
  // Each thread's vector ends with its lambda, before join() returns, so every share has given
  // back its bytes.
  EXPECT_EQ(budget.Used(), 0u);
}

}  // namespace
}  // namespace xterm
