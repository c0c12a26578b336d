#include "events/pending_note_off_queue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zum
