#include "events/pending_note_off_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace zum {
namespace {

TEST(PendingNoteOffQueue, PopsTheEarliestDueEntryFirstAddedFirstAmongEqualTimes) {
  PendingNoteOffQueue queue;
  queue.addNoteOff(50, 1, 11, 0);
  queue.addNoteOff(30, 2, 12, 1);
  queue.addNoteOff(30, 3, 13, 2);
  queue.addNoteOff(40, 4, 14, 3);
  EXPECT_EQ(queue.count(), 4);

  auto first = queue.popDue(35);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time, 30);
  EXPECT_EQ(first->note, 2);
  EXPECT_EQ(first->velocity, 12);
  EXPECT_EQ(first->channel, 1);
  auto second = queue.popDue(35);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->note, 3);
  EXPECT_FALSE(queue.popDue(35));
  EXPECT_EQ(queue.count(), 2);

  // An entry due exactly at the limit is due; the rest keep their order.
  auto third = queue.popDue(40);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->note, 4);
  queue.addNoteOff(50, 5, 15, 4);
  auto fourth = queue.popDue(1000);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->note, 1);
  auto fifth = queue.popDue(1000);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->note, 5);
  EXPECT_EQ(queue.count(), 0);
}

TEST(PendingNoteOffQueue, EmptyQueueHasNothingDue) {
  PendingNoteOffQueue queue;
  EXPECT_FALSE(queue.popDue(0x7FFFFFFF));
  EXPECT_EQ(queue.count(), 0);
}

// The order the queue promises, spelled out: a vector in insertion order,
// scanned for the first entry with the smallest time.
class ReferenceQueue {
 public:
  void add(const PendingNoteOff& entry) { entries_.push_back(entry); }
  std::optional<PendingNoteOff> popDue(std::int32_t limit) {
    if (entries_.empty()) return std::nullopt;
    std::size_t earliest = 0;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].time < entries_[earliest].time) earliest = i;
    }
    if (entries_[earliest].time > limit) return std::nullopt;
    const PendingNoteOff due = entries_[earliest];
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(earliest));
    return due;
  }

 private:
  std::vector<PendingNoteOff> entries_;
};

// Adds and takes out as the event converter does (many equal times, limits
// moving forward) and compares every entry taken out with the reference.
void expectSameOrder(std::uint32_t seed, int rounds, int maxAdds, std::int32_t timeSpread) {
  std::mt19937 rng(seed);
  PendingNoteOffQueue queue;
  ReferenceQueue reference;
  std::int32_t clock = 0;
  int serial = 0;
  for (int round = 0; round < rounds; ++round) {
    const int adds = static_cast<int>(rng() % static_cast<std::uint32_t>(maxAdds + 1));
    for (int i = 0; i < adds; ++i) {
      const PendingNoteOff entry{
          clock + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(timeSpread)),
          static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
          static_cast<std::uint8_t>(serial >> 16)};
      ++serial;
      queue.addNoteOff(entry.time, entry.note, entry.velocity, entry.channel);
      reference.add(entry);
    }
    clock += static_cast<std::int32_t>(rng() % 4);
    for (;;) {
      const auto got = queue.popDue(clock);
      const auto want = reference.popDue(clock);
      ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
      if (!got) break;
      ASSERT_EQ(got->time, want->time);
      ASSERT_EQ(got->note, want->note);
      ASSERT_EQ(got->velocity, want->velocity);
      ASSERT_EQ(got->channel, want->channel);
    }
  }
  for (;;) {
    const auto got = queue.popDue(0x7FFFFFFF);
    const auto want = reference.popDue(0x7FFFFFFF);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) break;
    ASSERT_EQ(got->time, want->time);
    ASSERT_EQ(got->note, want->note);
    ASSERT_EQ(got->velocity, want->velocity);
  }
  EXPECT_EQ(queue.count(), 0);
}

TEST(PendingNoteOffQueue, TakesEntriesOutInTheReferenceOrder) {
  // Few notes at a time with many ties, as in songs.
  expectSameOrder(1, 3000, 4, 3);
  // Chords of many notes with durations spread over the whole byte.
  expectSameOrder(2, 500, 40, 256);
  // Times spread far beyond 256 ticks: the queue leaves its ring.
  expectSameOrder(3, 300, 60, 100000);
  expectSameOrder(4, 2000, 3, 300);
}

// After a tick is emptied the queue looks for the next tick in use, going
// round its 256 ticks: every distance from every tick, with a later tick
// at the far end of the window that must not be taken first.
TEST(PendingNoteOffQueue, FindsTheNextTickAtEveryDistanceFromEveryTick) {
  PendingNoteOffQueue queue;
  for (std::int32_t start = 0; start < 256; ++start) {
    for (std::int32_t gap = 1; gap < 256; ++gap) {
      const std::int32_t first = 3 * 256 + start;
      queue.addNoteOff(first + 255, 3, 0, 0);
      queue.addNoteOff(first + gap, 2, 0, 0);
      queue.addNoteOff(first, 1, 0, 0);
      std::vector<std::int32_t> times;
      while (const auto due = queue.popDue(0x7FFFFFFF)) times.push_back(due->time);
      const std::vector<std::int32_t> want =
          gap == 255 ? std::vector<std::int32_t>{first, first + 255, first + 255}
                     : std::vector<std::int32_t>{first, first + gap, first + 255};
      ASSERT_EQ(times, want) << "start " << start << " gap " << gap;
    }
  }
}

TEST(PendingNoteOffQueue, ManySimultaneousNotesComeOutInInsertionOrder) {
  // 20,000 notes at two times, added interleaved, then a later one.
  PendingNoteOffQueue queue;
  constexpr int kNotes = 20000;
  for (int i = 0; i < kNotes; ++i) {
    queue.addNoteOff(i % 2 == 0 ? 100 : 90, static_cast<std::uint8_t>(i),
                     static_cast<std::uint8_t>(i >> 8), 0);
  }
  queue.addNoteOff(95, 0xAA, 0xBB, 3);
  EXPECT_EQ(queue.count(), kNotes + 1);
  const auto expectRun = [&](std::int32_t time, int parity) {
    for (int i = parity; i < kNotes; i += 2) {
      const auto due = queue.popDue(1000);
      ASSERT_TRUE(due);
      ASSERT_EQ(due->time, time);
      ASSERT_EQ(due->note, static_cast<std::uint8_t>(i)) << i;
      ASSERT_EQ(due->velocity, static_cast<std::uint8_t>(i >> 8)) << i;
    }
  };
  expectRun(90, 1);
  const auto middle = queue.popDue(1000);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->time, 95);
  EXPECT_EQ(middle->note, 0xAA);
  EXPECT_EQ(middle->channel, 3);
  expectRun(100, 0);
  EXPECT_EQ(queue.count(), 0);
}

TEST(PendingNoteOffQueue, KeepsTheOrderAcrossTheChangeOfLayoutAndBack) {
  // Ties within 256 ticks, then one far out (all move to the heap), more
  // ties, an emptied queue, and the ring again.
  PendingNoteOffQueue queue;
  ReferenceQueue reference;
  const auto add = [&](std::int32_t time, std::uint8_t note) {
    queue.addNoteOff(time, note, 1, 2);
    reference.add(PendingNoteOff{time, note, 1, 2});
  };
  const auto drainTo = [&](std::int32_t limit) {
    for (;;) {
      const auto got = queue.popDue(limit);
      const auto want = reference.popDue(limit);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!got) break;
      ASSERT_EQ(got->time, want->time);
      ASSERT_EQ(got->note, want->note);
    }
  };
  std::uint8_t note = 0;
  for (std::int32_t t : {300, 200, 455, 200, 300, 201}) add(t, note++);
  drainTo(200);
  for (std::int32_t t : {1000, 300, 201, 455, 1000}) add(t, note++);
  drainTo(301);
  for (std::int32_t t : {455, 5, 1000}) add(t, note++);
  drainTo(0x7FFFFFFF);
  EXPECT_EQ(queue.count(), 0);
  for (std::int32_t t : {40, 30, 40, 285, 30}) add(t, note++);
  drainTo(35);
  for (std::int32_t t : {286, 40}) add(t, note++);
  drainTo(0x7FFFFFFF);
  EXPECT_EQ(queue.count(), 0);
}

TEST(PendingNoteOffQueue, AddsToATickWhileItIsTakenOutOneByOne) {
  // Entries taken out of the earliest time one at a time while more join
  // that time and the next ones: the entries of a time stay in order as
  // they are moved about to make room.
  std::mt19937 rng(5);
  PendingNoteOffQueue queue;
  ReferenceQueue reference;
  int serial = 0;
  for (int round = 0; round < 4000; ++round) {
    const int adds = static_cast<int>(rng() % (round % 500 < 250 ? 4 : 40));
    for (int i = 0; i < adds; ++i) {
      const PendingNoteOff entry{1000 + static_cast<std::int32_t>(rng() % 3),
                                 static_cast<std::uint8_t>(serial),
                                 static_cast<std::uint8_t>(serial >> 8), 0};
      ++serial;
      queue.addNoteOff(entry.time, entry.note, entry.velocity, entry.channel);
      reference.add(entry);
    }
    const int takes = static_cast<int>(rng() % 24);
    for (int i = 0; i < takes && queue.count() > 0; ++i) {
      const PendingNoteOff got = queue.takeEarliest();
      const auto want = reference.popDue(0x7FFFFFFF);
      ASSERT_TRUE(want);
      ASSERT_EQ(got.time, want->time) << "round " << round;
      ASSERT_EQ(got.note, want->note) << "round " << round;
      ASSERT_EQ(got.velocity, want->velocity) << "round " << round;
    }
  }
}

TEST(PendingNoteOffQueue, OrdersTimesAcrossTheWholeSignedRange) {
  PendingNoteOffQueue queue;
  const std::int32_t times[] = {5, -7, 0x7FFFFFFF, -0x7FFFFFFF - 1, 0, 5};
  for (std::uint8_t i = 0; i < 6; ++i) queue.addNoteOff(times[i], i, 0, 0);
  const std::int32_t sorted[] = {-0x7FFFFFFF - 1, -7, 0, 5, 5, 0x7FFFFFFF};
  const std::uint8_t notes[] = {3, 1, 4, 0, 5, 2};
  for (int i = 0; i < 6; ++i) {
    const auto due = queue.popDue(0x7FFFFFFF);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->time, sorted[i]);
    EXPECT_EQ(due->note, notes[i]);
  }
}

}  // namespace
}  // namespace zum
