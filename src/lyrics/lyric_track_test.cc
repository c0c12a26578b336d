#include "lyrics/lyric_track.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "lyrics/lyric_transcoder.h"
#include "lyric_part.h"

namespace zum {
namespace {

std::int32_t lengthOf(std::size_t records) {
  return static_cast<std::int32_t>(records * kLyricRecordSize);
}

class ConvertLyricsTest : public testing::Test {
 protected:
  Bytes convert(const Bytes& buffer, std::int32_t expectedLength) {
    convertLyrics(buffer, expectedLength, tracks, console);
    return tracks.slots[kLyricSlot] ? tracks.slots[kLyricSlot]->data : Bytes{};
  }

  TrackTable tracks;
  StringConsole console;
};

TEST_F(ConvertLyricsTest, OneLyricEventPerRecordOnSlotZero) {
  const Bytes track = convert(lyricPart({{0x41, 10}, {0x42, 10}, {0x43, 0}}), lengthOf(3));
  EXPECT_EQ(track, (Bytes{0x0A, 0xFF, 0x05, 0x01, 0x41,    //
                          0x00, 0xFF, 0x05, 0x01, 0x42,    //
                          0x00, 0xFF, 0x05, 0x01, 0x43}));
  EXPECT_EQ(console.text(), "ABC");
  EXPECT_EQ(tracks.trackCount, 1);
  for (int slot = 1; slot < kTrackSlotCount; ++slot) {
    EXPECT_FALSE(tracks.slots[static_cast<std::size_t>(slot)].has_value()) << slot;
  }
}

TEST_F(ConvertLyricsTest, TimeIsLittleEndianAndLongDeltasAreVarLen) {
  const Bytes track = convert(lyricPart({{0x41, 100}, {0x42, 300}}), lengthOf(2));
  EXPECT_EQ(track, (Bytes{0x64, 0xFF, 0x05, 0x01, 0x41,  //
                          0x81, 0x48, 0xFF, 0x05, 0x01, 0x42}));
}

TEST_F(ConvertLyricsTest, TwoByteLetterAndLineBreak) {
  const Bytes track = convert(lyricPart({{0x5F, 0}, {0x0D, 0}}), lengthOf(2));
  EXPECT_EQ(track, (Bytes{0x00, 0xFF, 0x05, 0x02, 0x41, 0xD9,  //
                          0x00, 0xFF, 0x05, 0x01, 0x0D}));
  EXPECT_EQ(console.text(), "A\n");
}

// A time that goes back cannot be a delta: the lyric lands at the current
// track time, and the next lyric still lands at its own time.
TEST_F(ConvertLyricsTest, TimeGoingBackLandsAtTheCurrentTime) {
  const Bytes track =
      convert(lyricPart({{0x41, 100}, {0x42, 50}, {0x43, 120}, {0x44, 0}}), lengthOf(4));
  EXPECT_EQ(track, (Bytes{0x64, 0xFF, 0x05, 0x01, 0x41,    //
                          0x00, 0xFF, 0x05, 0x01, 0x42,    //
                          0x14, 0xFF, 0x05, 0x01, 0x43,    //
                          0x00, 0xFF, 0x05, 0x01, 0x44}));
}

// The loop runs while the next record starts below the expected length, so
// a length of 0 still takes one record and a partial record is taken whole.
TEST_F(ConvertLyricsTest, RecordCountFollowsTheExpectedLength) {
  const Bytes part = lyricPart({{0x41, 0}, {0x42, 0}, {0x43, 0}});
  const struct {
    std::int32_t expectedLength;
    Bytes text;
  } cases[] = {
      {-4, {0x41}}, {0, {0x41}}, {1, {0x41}}, {4, {0x41}},
      {5, {0x41, 0x42}}, {8, {0x41, 0x42}}, {9, {0x41, 0x42, 0x43}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectedLength);
    TrackTable table;
    NullConsole quiet;
    convertLyrics(part, c.expectedLength, table, quiet);
    ASSERT_TRUE(table.slots[kLyricSlot].has_value());
    Bytes text;
    const Bytes& data = table.slots[kLyricSlot]->data;
    for (std::size_t i = 4; i < data.size(); i += 5) text.push_back(data[i]);
    EXPECT_EQ(data.size(), c.text.size() * 5);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ConvertLyricsTest, PartialLastRecordReadsTheSpareBytes) {
  // A 6-byte part: one record, then the code and junk byte of a second whose
  // time falls into the zeroed spare bytes.
  Bytes part{0x41, 0xA5, 0x05, 0x00, 0x5F, 0xA5};
  part.resize(part.size() + kSpareBytes, 0);
  const Bytes track = convert(part, 6);
  EXPECT_EQ(track, (Bytes{0x05, 0xFF, 0x05, 0x01, 0x41,  //
                          0x00, 0xFF, 0x05, 0x02, 0x41, 0xD9}));
}

TEST_F(ConvertLyricsTest, BytesBeyondTheBufferReadAsZero) {
  // An exact-size buffer: the high time byte and the whole second record lie
  // past its end.
  const Bytes shortPart{0x41, 0xA5, 0x05};
  const Bytes track = convert(shortPart, 8);
  EXPECT_EQ(track, (Bytes{0x05, 0xFF, 0x05, 0x01, 0x41,  //
                          0x00, 0xFF, 0x05, 0x01, 0x00}));
}

TEST_F(ConvertLyricsTest, EchoesAWholeLyricLine) {
  // "Đêm trăng", a line break, "mưa", and a code without a letter.
  const Bytes part = lyricPart({{0xAE, 10}, {0x88, 0}, {0x6D, 0}, {0x20, 0}, {0x74, 20},
                                {0x72, 0}, {0xE8, 0}, {0x6E, 0}, {0x67, 0}, {0x0D, 30},
                                {0x6D, 40}, {0x9F, 0}, {0x61, 0}, {0x8C, 50}});
  const Bytes track = convert(part, lengthOf(14));
  // Only the letters whose first byte is plain ASCII show.
  EXPECT_EQ(console.text(), "em trang\nma*8C*");

  Bytes text;
  for (std::size_t i = 0; i + 3 < track.size();) {
    while (track[i] & 0x80) ++i;  // delta
    ASSERT_EQ(track[i + 1], 0xFF);
    ASSERT_EQ(track[i + 2], 0x05);
    const std::size_t count = track[i + 3];
    text.insert(text.end(), track.begin() + static_cast<std::ptrdiff_t>(i + 4),
                track.begin() + static_cast<std::ptrdiff_t>(i + 4 + count));
    i += 4 + count;
  }
  EXPECT_EQ(vniToUtf8(text), "Đêm trăng\rmưa\xC2\x8C");
}

// A long part through every code, with times that rise, repeat and fall:
// track bytes and echo equal what one record at a time through
// appendToTrack and transcodeLyricChar gives, and a console that drops the
// text gets the same track.
TEST_F(ConvertLyricsTest, LongPartMatchesTheRecordByRecordForm) {
  Bytes part;
  TrackTable expectedTracks;
  StringConsole expectedConsole;
  std::uint32_t lastTime = 0;
  for (std::uint32_t i = 0; i < 256 * 24; ++i) {
    const auto code = static_cast<std::uint8_t>(i * 7);
    const std::uint32_t time = i % 5 == 0 ? 0 : (i * 37) % 60000;
    part.insert(part.end(), {code, 0x5A, static_cast<std::uint8_t>(time & 0xFF),
                             static_cast<std::uint8_t>(time >> 8)});
    std::uint32_t delta = 0;
    if (time > lastTime) {
      delta = time - lastTime;
      lastTime = time;
    }
    appendToTrack(expectedTracks, kLyricSlot, static_cast<std::int32_t>(delta), true);
    appendToTrack(expectedTracks, kLyricSlot, 0xFF, false);
    appendToTrack(expectedTracks, kLyricSlot, 0x05, false);
    std::uint8_t text[2];
    const int count = transcodeLyricChar(code, text, expectedConsole);
    appendToTrack(expectedTracks, kLyricSlot, count, false);
    for (int k = 0; k < count; ++k) appendToTrack(expectedTracks, kLyricSlot, text[k], false);
  }
  const auto length = static_cast<std::int32_t>(part.size());
  part.resize(part.size() + kSpareBytes, 0);

  const Bytes track = convert(part, length);
  EXPECT_EQ(track, expectedTracks.slots[kLyricSlot]->data);
  ASSERT_GT(expectedConsole.text().size(), 4096u);
  EXPECT_EQ(console.text(), expectedConsole.text());
  EXPECT_EQ(tracks.trackCount, 1);

  TrackTable quietTracks;
  NullConsole quiet;
  convertLyrics(part, length, quietTracks, quiet);
  EXPECT_EQ(quietTracks.slots[kLyricSlot]->data, track);
}

}  // namespace
}  // namespace zum
