#include "driver/ordered_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/interrupt.h"

namespace zum {
namespace {

// Results come out in item order whatever order the workers finish in, and
// a cancellation stops the run after the chunks under way, every item of
// which is emitted, in order: the results are an unbroken run from the
// first item.
TEST(RunOrdered, EmitsInItemOrderAndStopsAfterTheItemsUnderWayWhenCancelled) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "whole");
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::size_t> started;
    std::vector<std::size_t> emitted;
    const unsigned workers = runOrdered<std::size_t>(
        3000, 4,
        [&](std::size_t i) {
          {
            std::lock_guard lock(mutex);
            started.push_back(i);
          }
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
    std::sort(started.begin(), started.end());
    EXPECT_EQ(emitted, started);
    ASSERT_FALSE(emitted.empty());
    if (cancel) {
      EXPECT_LT(emitted.size(), 3000u);
      ASSERT_GT(emitted.size(), 100u);
      for (std::size_t k = 0; k < emitted.size(); ++k) ASSERT_EQ(emitted[k], k);
    } else {
      ASSERT_EQ(emitted.size(), 3000u);
      for (std::size_t k = 0; k < emitted.size(); ++k) ASSERT_EQ(emitted[k], k);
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

TEST(RunOrdered, ClaimsHoldAFewMillisecondsOfWorkAndGetSmallTowardsTheEnd) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    std::size_t left, workers;
    nanoseconds perItem;
    std::size_t items;
  };
  const nanoseconds untimed = nanoseconds::max();
  const Case cases[] = {
      {65536, 2, microseconds(10), 64},  {512, 2, microseconds(1), 64},
      {400, 2, nanoseconds(0), 50},      {100, 4, microseconds(10), 6},
      {7, 2, microseconds(1), 1},        {1, 1, microseconds(1), 1},
      {0, 2, microseconds(1), 1},        {65536, 2, microseconds(100), 20},
      {65536, 2, microseconds(3000), 1}, {65536, 2, untimed, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(itemsPerClaim(c.left, c.workers, c.perItem), c.items)
        << c.left << " left, " << c.workers << " workers, " << c.perItem.count() << " ns";
  }
}

// The chunks the workers get cover every item once, each within the most a
// claim takes, and the last ones are single items; a chunk's work may stop
// early only when the run ends.
TEST(RunOrdered, ChunksCoverEveryItemOnceAndShrinkAtTheEnd) {
  constexpr std::size_t kItems = 5000;
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  std::vector<std::size_t> emitted;
  runOrderedChunks<std::size_t>(
      kItems, 2,
      [&](std::size_t begin, std::size_t end, ChunkOutput<std::size_t>& output) {
        {
          std::lock_guard lock(mutex);
          chunks.emplace_back(begin, end);
        }
        for (std::size_t i = begin; i < end && output.more(); ++i) output.put(i + 1);
      },
      [&](std::size_t i, std::size_t& result) {
        EXPECT_EQ(result, i + 1);
        emitted.push_back(i);
      },
      [](std::size_t) {});
  ASSERT_EQ(emitted.size(), kItems);
  for (std::size_t k = 0; k < kItems; ++k) ASSERT_EQ(emitted[k], k);
  std::sort(chunks.begin(), chunks.end());
  std::size_t at = 0;
  for (const auto& [begin, end] : chunks) {
    EXPECT_EQ(begin, at);
    EXPECT_GT(end, begin);
    EXPECT_LE(end - begin, kMostItemsPerClaim);
    at = end;
  }
  EXPECT_EQ(at, kItems);
  // Each worker's first claim is one item (not timed yet); then quick items
  // go by the most a claim takes, and single items again at the end.
  EXPECT_EQ(chunks.front().second - chunks.front().first, 1u);
  EXPECT_EQ(chunks.back().second - chunks.back().first, 1u);
  std::size_t largest = 0;
  for (const auto& [begin, end] : chunks) largest = std::max(largest, end - begin);
  EXPECT_EQ(largest, kMostItemsPerClaim);
}

// Items that take longer than a claim should hold are claimed one by one.
TEST(RunOrdered, LongItemsAreClaimedOneByOne) {
  std::mutex mutex;
  std::size_t largest = 0;
  runOrderedChunks<int>(
      60, 2,
      [&](std::size_t begin, std::size_t end, ChunkOutput<int>& output) {
        {
          std::lock_guard lock(mutex);
          largest = std::max(largest, end - begin);
        }
        for (std::size_t i = begin; i < end && output.more(); ++i) {
          std::this_thread::sleep_for(kClaimSpan);
          output.put(0);
        }
      },
      [](std::size_t, int&) {}, [](std::size_t) {});
  EXPECT_EQ(largest, 1u);
}

// While the results are not taken, the workers run up to a window of 512
// items per worker ahead and no further; then the run goes on to the end.
TEST(RunOrdered, WorkersWaitAWindowAheadOfTheResultsTaken) {
  constexpr std::size_t kItems = 4000;
  constexpr std::size_t kWindow = 2 * 512;
  std::atomic<std::size_t> highest{0};
  std::size_t emittedCount = 0;
  runOrdered<int>(
      kItems, 2,
      [&](std::size_t i) {
        std::size_t seen = highest.load();
        while (i > seen && !highest.compare_exchange_weak(seen, i)) {
        }
        return 0;
      },
      [&](std::size_t i, int&) {
        if (i == 0) {
          // Hold the results back until the workers are as far as they may go.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (highest.load() + 1 < kWindow && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          EXPECT_EQ(highest.load() + 1, kWindow);
        }
        EXPECT_LT(highest.load(), i + kWindow);
        ++emittedCount;
      },
      [](std::size_t) {});
  EXPECT_EQ(emittedCount, kItems);
}

// An interruption (the first SIGINT once interrupts are watched) stops the
// run as a cancellation does: no new chunks, every item started emitted, in
// order and with no gap. In a child process: the request cannot be taken
// back.
TEST(RunOrdered, AnInterruptionEmitsTheItemsUnderWayAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        watchInterrupts();
        std::mutex mutex;
        std::vector<std::size_t> started;
        std::vector<std::size_t> emitted;
        runOrdered<int>(
            20000, 2,
            [&](std::size_t i) {
              {
                std::lock_guard lock(mutex);
                started.push_back(i);
              }
              if (i == 300) ::raise(SIGINT);
              return 0;
            },
            [&](std::size_t i, int&) { emitted.push_back(i); }, [](std::size_t) {});
        bool inOrder = true;
        for (std::size_t k = 0; k < emitted.size(); ++k) inOrder = inOrder && emitted[k] == k;
        std::sort(started.begin(), started.end());
        const bool has300 = std::binary_search(emitted.begin(), emitted.end(), 300);
        std::exit(interruptRequested() && inOrder && emitted == started && has300 &&
                          emitted.size() < 20000
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// When the system refuses every thread (here: each would need a stack larger
// than the address space), the calling thread runs the items itself in
// chunks, emitting each result at once, and still stops at a cancellation.
TEST(RunOrdered, TheCallingThreadWorksAloneWhenNoThreadCanBeHad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, std::size_t{1} << 46);
        pthread_setattr_default_np(&attributes);
        std::vector<std::size_t> emitted;
        std::vector<std::size_t> ticks;
        std::size_t largest = 0;
        std::atomic<bool> cancelled{false};
        const unsigned workers = runOrderedChunks<std::size_t>(
            1000, 4,
            [&](std::size_t begin, std::size_t end, ChunkOutput<std::size_t>& output) {
              largest = std::max(largest, end - begin);
              for (std::size_t i = begin; i < end && output.more(); ++i) {
                // Each earlier result is out before the next item starts.
                if (emitted.size() != i) std::exit(2);
                output.put(i * 2);
              }
            },
            [&](std::size_t i, std::size_t& result) {
              if (result != i * 2) std::exit(3);
              emitted.push_back(i);
              if (i == 700) cancelled.store(true);
            },
            [&](std::size_t finished) { ticks.push_back(finished); }, &cancelled);
        bool inOrder = emitted.size() == 701 && ticks.size() == 701 && ticks.back() == 701;
        for (std::size_t k = 0; inOrder && k < emitted.size(); ++k) inOrder = emitted[k] == k;
        std::exit(workers == 0 && inOrder && largest == kMostItemsPerClaim ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zum
