/*
 * Checks buildMidiFile byte for byte against images put together by hand from a header, the fixed
 * lead and end events, and the track bytes. Tables are filled through appendToTrack or trackData,
 * whose first use of a slot also raises trackCount, and that count is what the header shows. Since
 * building empties the slots, each table is built once and then checked for leftover buffers.
 */
#include "midi/midi_file.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace zum {
namespace {

// Literal bytes, not the writer's constants, so a changed tempo or time signature there fails
// here. With kEnd they make the 19 framing bytes that each chunk length includes.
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

// ASSERT_TRUE needs a function returning void, and a failure leaves only fill, not the test that
// called it. Empty data appends nothing, so it creates no buffer.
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
  // Filled in descending order, so a writer that followed the order of creation would fail. The
  // lengths expected below are 5 + 19 = 0x18 for slot 0 and 3 + 19 = 0x16 for slot 2.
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

// Only the lowest length byte is filled in, so events may hold at most 236 bytes (236 + 19 = 255).
Bytes chunk(const Bytes& events) {
  const auto length = static_cast<std::uint8_t>(events.size() + kLead.size() + kEnd.size());
  return concat({{'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, length}, kLead, events, kEnd});
}

// The image is made in the longest track's buffer: the chunks before it, in
// slot order, must still come first, whether that buffer has room to spare
// or must grow, and whichever slot holds it.
TEST(BuildMidiFile, ChunksKeepSlotOrderAroundTheLongestTrack) {
  const Bytes shortTrack = {0x00, 0xC0, 0x01};
  const Bytes longTrack = {0x00, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x64, 0x0A, 0xC0, 0x05};
  const struct {
    const char* name;
    std::vector<std::pair<int, Bytes>> slots;  // in the order they are filled
    std::size_t longReserve;                   // room given to the long track first
  } cases[] = {
      {"longest first", {{0, longTrack}, {1, shortTrack}, {5, shortTrack}}, 0},
      {"longest between", {{0, shortTrack}, {1, longTrack}, {5, {0x00, 0xD0, 0x40}}}, 0},
      {"longest between, room to spare", {{0, shortTrack}, {1, longTrack}, {5, shortTrack}}, 4096},
      {"longest last", {{31, longTrack}, {2, shortTrack}, {0, {0x00, 0xFF, 0x05, 0x01, 0x41}}}, 0},
      {"equal lengths", {{3, shortTrack}, {4, {0x00, 0xC1, 0x02}}}, 0},
      {"an empty track before", {{0, {}}, {1, longTrack}}, 4096},
  };
  for (const auto& c : cases) {
    TrackTable table;
    std::map<int, Bytes> bySlot;
    for (const auto& [slot, bytes] : c.slots) {
      // Taken directly instead of through fill, because trackData creates the buffer even when no
      // bytes follow: the empty track still counts and gets a chunk of length 19.
      Bytes& data = trackData(table, slot);
      if (bytes == longTrack) data.reserve(c.longReserve);
      data.insert(data.end(), bytes.begin(), bytes.end());
      bySlot[slot] = bytes;
    }
    const auto count = static_cast<std::uint8_t>(c.slots.size());
    Bytes expected = header(count > 1 ? 0x01 : 0x00, 0x00, count);
    // The map iterates by slot number, so the case filled as 31, 2, 0 is expected as 0, 2, 31.
    for (const auto& [slot, bytes] : bySlot) expected = concat({expected, chunk(bytes)});

    EXPECT_EQ(buildMidiFile(table), expected) << c.name;
    for (const auto& slot : table.slots) EXPECT_FALSE(slot) << c.name;
  }
}

TEST(BuildMidiFile, HeaderTakesTheLowSixteenBitsOfTheTrackCount) {
  const struct {
    std::int32_t trackCount;
    Bytes header;
  } cases[] = {
      {1, header(0x00, 0x00, 0x01)},       {2, header(0x01, 0x00, 0x02)},
      {0x1234, header(0x01, 0x12, 0x34)},  {0x10001, header(0x00, 0x00, 0x01)},
      {0x10000, header(0x00, 0x00, 0x00)},
  };
  // The format follows the cut-down count: 0x10001 becomes 1 and gives format 0. 0x10000 becomes 0
  // but is still positive as a whole, so a header is written.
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
