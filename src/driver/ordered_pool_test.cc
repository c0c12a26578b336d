#include "driver/ordered_pool.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zum {
namespace {

// Results come out in item order whatever order the workers finish in, and
// a cancellation stops the run after a prefix of the items, in order.
TEST(RunOrdered, EmitsInItemOrderAndStopsAfterAPrefixWhenCancelled) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "whole");
    std::atomic<bool> cancelled{false};
    std::vector<std::size_t> emitted;
    const unsigned workers = runOrdered<std::size_t>(
        3000, 4,
        [](std::size_t i) {
          // Later items finish first now and then.
          if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
          return i * 3;
        },
        [&](std::size_t i, std::size_t& result) {
          EXPECT_EQ(result, i * 3);
          emitted.push_back(i);
          if (cancel && i == 100) cancelled.store(true);
        },
        [](std::size_t) {}, &cancelled);
    EXPECT_EQ(workers, 4u);
    ASSERT_FALSE(emitted.empty());
    for (std::size_t k = 0; k < emitted.size(); ++k) ASSERT_EQ(emitted[k], k);
    if (cancel) {
      EXPECT_LT(emitted.size(), 3000u);
    } else {
      EXPECT_EQ(emitted.size(), 3000u);
    }
  }
}

TEST(RunOrdered, StartsNoMoreThreadsThanItems) {
  std::vector<std::size_t> emitted;
  EXPECT_EQ(runOrdered<int>(
                2, 64, [](std::size_t) { return 1; },
                [&](std::size_t i, int&) { emitted.push_back(i); }, [](std::size_t) {}),
            2u);
  EXPECT_EQ(emitted, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace zum
