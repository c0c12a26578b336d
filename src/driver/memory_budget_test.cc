#include "driver/memory_budget.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_writer.h"

namespace zum {
namespace {

// Many workers asking for shares at once never hold more than the budget
// together; a share larger than the budget waits until it is alone.
TEST(MemoryBudget, WorkersTogetherStayWithinItAndALargeShareRunsAlone) {
  MemoryBudget budget(100);
  std::atomic<int> inside{0};
  std::atomic<bool> largeWasAlone{true};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < 50; ++round) {
        const bool large = w == 0 && round % 10 == 0;
        MemoryBudget::Hold hold = budget.acquire(large ? 250 : 30);
        const int now = ++inside;
        if (large && now != 1) largeWasAlone = false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(largeWasAlone);
  EXPECT_EQ(budget.peak(), 250u);  // the large share, alone; small ones at most 3 x 30
}

TEST(MemoryBudget, ASharesGrowthIsRefusedWhileOthersHoldTheRest) {
  MemoryBudget budget(100);
  MemoryBudget::Hold first = budget.acquire(60);
  MemoryBudget::Hold second = budget.acquire(30);
  EXPECT_FALSE(second.resize(50));
  EXPECT_EQ(second.bytes(), 30u);
  first.release();
  EXPECT_TRUE(second.resize(500));  // alone now: any size
  EXPECT_EQ(budget.peak(), 500u);
}

// The share follows the lengths the section headers claim; a part above the
// size limit is refused before it is allocated and counts for nothing.
TEST(MemoryBudget, TheShareOfASongFollowsItsClaimedParts) {
  const Bytes small = makeSongBlob(Bytes(400, 0x41), Bytes(1000, 0));
  Bytes claims = makeSection(4, 100000000, Bytes(4, 0));
  const Bytes eventSection = makeSection(4, 50000000, Bytes(4, 0));
  claims.insert(claims.end(), eventSection.begin(), eventSection.end());
  const std::uint64_t base = conversionShare({}, 0);
  EXPECT_EQ(conversionShare(small, 1 << 20) - base, small.size() + 6 * (400 + 1000));
  EXPECT_EQ(conversionShare(claims, 1u << 30) - base, claims.size() + 6 * 150000000ull);
  EXPECT_EQ(conversionShare(claims, 60000000) - base, claims.size() + 6 * 50000000ull);
}

}  // namespace
}  // namespace zum
