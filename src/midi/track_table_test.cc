/*
 * Checks the variable-length encoder against known byte forms, then appendToTrack on fresh tables:
 * buffer creation and counting, the choice between one byte and a quantity, refusals, and growth
 * past the first reservation.
 */
#include "midi/track_table.h"

#include <gtest/gtest.h>

namespace zum {
namespace {

// Four bytes are enough for values up to 0x0FFFFFFF, the largest the encoder is defined for.
Bytes varLen(std::uint32_t value) {
  std::uint8_t out[4] = {};
  const int count = encodeVarLen(value, out);
  return Bytes(out, out + count);
}

// The values sit on both sides of each change in length: 7, 14 and 21 bits are the most that one,
// two and three bytes hold.
TEST(EncodeVarLen, EncodesTheStandardForms) {
  const struct {
    std::uint32_t value;
    Bytes expected;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {200, {0x81, 0x48}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x81, 0x80, 0x00}},
      {0x001FFFFF, {0xFF, 0xFF, 0x7F}},
      {0x00200000, {0x81, 0x80, 0x80, 0x00}},
      {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varLen(c.value), c.expected) << "value " << c.value;
  }
}

TEST(AppendToTrack, FirstAppendCreatesTheBufferAndCountsIt) {
  TrackTable table;
  // 300 is 2 * 128 + 44, hence 82 2C.
  EXPECT_TRUE(appendToTrack(table, 1, 300, true));
  ASSERT_TRUE(table.slots[1]);
  EXPECT_EQ(table.slots[1]->data, (Bytes{0x82, 0x2C}));
  EXPECT_EQ(table.trackCount, 1);

  EXPECT_TRUE(appendToTrack(table, 1, 5, true));
  EXPECT_EQ(table.slots[1]->data, (Bytes{0x82, 0x2C, 0x05}));
  EXPECT_EQ(table.trackCount, 1);

  // Emptying the slots does not reset the count of buffers ever created.
  table.emptySlots();
  EXPECT_FALSE(table.slots[1]);
  EXPECT_TRUE(appendToTrack(table, 1, 0, true));
  EXPECT_EQ(table.trackCount, 2);
}

TEST(AppendToTrack, WritesTheLowByteUnlessAPositiveVarLen) {
  const struct {
    std::int32_t value;
    bool asVarLen;
    Bytes expected;
  } cases[] = {
      {300, false, {0x2C}},
      {127, true, {0x7F}},
      {128, true, {0x81, 0x00}},
      {-1, true, {0xFF}},  // the comparison is signed
      {0x0FFFFFFF, true, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  // A new table per case, so that the slot holds just this one append.
  for (const auto& c : cases) {
    TrackTable table;
    EXPECT_TRUE(appendToTrack(table, 0, c.value, c.asVarLen));
    ASSERT_TRUE(table.slots[0]);
    EXPECT_EQ(table.slots[0]->data, c.expected) << "value " << c.value;
  }
}

// Covers the slots just outside both ends of the range and the first value too large for four
// bytes.
TEST(AppendToTrack, RefusesWhatHasNoFormWithoutTouchingTheTable) {
  TrackTable table;
  EXPECT_FALSE(appendToTrack(table, -1, 1, false));
  EXPECT_FALSE(appendToTrack(table, kTrackSlotCount, 1, false));
  EXPECT_FALSE(appendToTrack(table, 3, 0x10000000, true));
  EXPECT_EQ(table.trackCount, 0);
  for (const auto& slot : table.slots) EXPECT_FALSE(slot);

  // The same value as a single byte is fine.
  EXPECT_TRUE(appendToTrack(table, 31, 0x10000000, false));
  EXPECT_EQ(table.slots[31]->data, (Bytes{0x00}));
}

TEST(AppendToTrack, TracksGrowPastTheFirstReservation) {
  TrackTable table;
  Bytes expected;
  // Values 0 to 127 take one byte and 128 to 299 two, so 300 appends give 128 + 344 = 472 bytes
  // and the whole run 125824, above the reservation of 100000.
  for (std::int32_t i = 0; i < 80'000; ++i) {
    const std::int32_t value = i % 300;
    ASSERT_TRUE(appendToTrack(table, 1, value, true)) << "append " << i;
    const Bytes form = value > 127 ? varLen(static_cast<std::uint32_t>(value))
                                   : Bytes{static_cast<std::uint8_t>(value)};
    expected.insert(expected.end(), form.begin(), form.end());
  }
  // Guards the test itself: if the reservation were raised above this size, no growth would be
  // tested.
  ASSERT_GT(expected.size(), kTrackInitialCapacity);
  EXPECT_EQ(table.slots[1]->data, expected);
}

}  // namespace
}  // namespace zum
