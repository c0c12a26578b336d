/*
 * Checks the writer's output byte for byte against images put together by hand: the framing of one
 * chunk, the order of several, and the header's count and format. The tables are filled through
 * appendToTrack, except where the test sets trackCount itself.
 */
#include "midi/midi_file.h"

#include <gtest/gtest.h>

namespace zum {
namespace {

// Spelled out as literal bytes, so that a change to the writer's constants makes the tests fail.
const Bytes kLead = {0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,
                     0x00, 0xFF, 0x51, 0x03, 0x07, 0x00, 0x00};
const Bytes kEnd = {0x00, 0xFF, 0x2F, 0x00};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes header(std::uint8_t format, std::uint8_t countHigh, std::uint8_t countLow) {
  return {'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06,  //
          0x00, format, countHigh, countLow, 0x00, 0x1B};
}

// A failed ASSERT_TRUE returns from this helper only; the calling test carries on.
void fill(TrackTable& table, int slot, const Bytes& data) {
  for (const auto byte : data) ASSERT_TRUE(appendToTrack(table, slot, byte, false));
}

TEST(BuildMidiFile, OneSlotGivesAFormatZeroFileWithTheFramedChunk) {
  TrackTable table;
  const Bytes events = {0x00, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x64, 0x0A, 0xC0, 0x05};
  fill(table, 1, events);

  // The chunk length 0x1E is 30: 11 event bytes plus 19 of framing.
  const Bytes expected =
      concat({header(0x00, 0x00, 0x01), {'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, 0x1E}, kLead,
              events, kEnd});
  EXPECT_EQ(buildMidiFile(table), expected);
  EXPECT_FALSE(table.slots[1]) << "the buffer is released with its chunk";
}

TEST(BuildMidiFile, ChunksFollowSlotOrderAndSkipEmptySlots) {
  TrackTable table;
  // Slot 2 is filled before slot 0 to show that slot order decides, not filling order. The lengths
  // are 5 + 19 = 0x18 and 3 + 19 = 0x16.
  fill(table, 2, {0x00, 0xC0, 0x01});
  fill(table, 0, {0x00, 0xFF, 0x05, 0x01, 0x41});

  const Bytes expected = concat({header(0x01, 0x00, 0x02),
                                 {'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, 0x18}, kLead,
                                 {0x00, 0xFF, 0x05, 0x01, 0x41}, kEnd,
                                 {'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, 0x16}, kLead,
                                 {0x00, 0xC0, 0x01}, kEnd});
  EXPECT_EQ(buildMidiFile(table), expected);
  for (const auto& slot : table.slots) EXPECT_FALSE(slot);
}

TEST(BuildMidiFile, HeaderTakesTheLowSixteenBitsOfTheTrackCount) {
  const struct {
    // 0x10000 is positive, so a header is still written, but its low 16 bits give a count of 0 and
    // format 0.
    std::int32_t trackCount;
    Bytes header;
  } cases[] = {
      {1, header(0x00, 0x00, 0x01)},       {2, header(0x01, 0x00, 0x02)},
      {0x1234, header(0x01, 0x12, 0x34)},  {0x10001, header(0x00, 0x00, 0x01)},
      {0x10000, header(0x00, 0x00, 0x00)},
  };
  for (const auto& c : cases) {
    TrackTable table;  // no filled slot: the count alone makes the header
    table.trackCount = c.trackCount;
    EXPECT_EQ(buildMidiFile(table), c.header) << "trackCount " << c.trackCount;
  }
  TrackTable empty;
  EXPECT_TRUE(buildMidiFile(empty).empty());
}

}  // namespace
}  // namespace zum
