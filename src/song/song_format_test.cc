/*
 * Pins the byte layout of sections and records, then reads songs back through the section reader.
 * The layout test compares exact bytes, the round trip builds a blob and decodes its event
 * section, and the last test feeds damaged blobs and compares both the returned error and the text
 * printed before it. A change to a printed text in the reader has to be made here as well.
 */
#include "song/song_format.h"

#include <gtest/gtest.h>

#include "lzw/lzw_encoder.h"
#include "song/song_sections.h"

namespace zum {
namespace {

TEST(SongFormat, SectionsAndRecordsAreLaidOutAsTheArchiveStoresThem) {
  // 3900 is 0x0F3C, stored high byte first; -1 becomes four FF bytes, as makeSection does not
  // reject it.
  EXPECT_EQ(makeSection(3900, -1, Bytes{0xAB}),
            (Bytes{0x00, 0x00, 0x0F, 0x3C, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xAB}));
  Bytes records;
  appendLyricRecord(records, 'a', 0x1234);
  appendEventRecord(records, 1, 2, 0x90, 60, 100);
  EXPECT_EQ(records, (Bytes{'a', 0, 0x34, 0x12, 1, 2, 0x90, 60, 100}));

  const Bytes section = makeSection(-2, 7, {});
  const auto header = readSectionHeader(section, 0);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->compressedLength, -2);
  EXPECT_EQ(header->uncompressedLength, 7);
  EXPECT_FALSE(readSectionHeader(section, 1));  // 11 bytes left
}

// The builder's song reads back through the reader: both sections' lengths,
// and their streams decode to the parts.
TEST(SongFormat, BuiltSongReadsBack) {
  // An x at tick 5 and a line break at tick 9, 8 bytes in all.
  const Bytes lyrics = {'x', 0, 5, 0, kLineBreakCode, 0, 9, 0};
  // A note of 10 ticks on key 60, then a 0xC0 record 20 ticks later.
  const Bytes events = {0, 10, 0x00, 60, 100, 20, 0, 0xC0, 5, 0};
  const Bytes blob = makeSongBlob(lyrics, events);
  StringConsole console;
  const auto lyricLengths = readSectionLengths(blob, 0, SectionKind::kLyric, console);
  ASSERT_TRUE(lyricLengths);
  EXPECT_EQ(lyricLengths->uncompressed, 8);
  EXPECT_EQ(static_cast<std::size_t>(lyricLengths->compressed), encodeLzw(lyrics).size());
  // The event section has no stored offset; it follows the lyric header and the compressed lyric
  // stream.
  const std::size_t eventOffset = kSectionHeaderSize + static_cast<std::size_t>(lyricLengths->compressed);
  const auto eventLengths = readSectionLengths(blob, eventOffset, SectionKind::kEvent, console);
  ASSERT_TRUE(eventLengths);
  const auto decoded = decodeSection(blob, eventOffset, *eventLengths, SectionKind::kEvent, console);
  ASSERT_TRUE(decoded);
  // The buffer is longer than the part by the spare bytes, so only the part itself is compared.
  EXPECT_EQ(Bytes(decoded->bytes.get(), decoded->bytes.get() + events.size()), events);
  EXPECT_TRUE(decoded->damage.empty());
  EXPECT_EQ(decoded->size, events.size() + kDecodedSpareBytes);
}

// A failure is returned, not printed: its text completes the progress line.
TEST(SongFormat, ReaderReturnsTheTextThatCompletesTheProgressLine) {
  // In order: a negative compressed length, a negative uncompressed length, a song of 6 bytes that
  // ends inside the second field, and a stream that is too short. In the last, 12 + 2 bytes end at
  // 0x0E while the header asks for 12 + 20 = 0x20.
  const struct {
    Bytes blob;
    const char* printed;
    const char* message;
  } cases[] = {
      {makeSection(static_cast<std::int32_t>(0x80000000u), 1, {}), "Getting lyric compressed length... ",
       "Bad lyric compressed length 80000000"},
      {makeSection(2, -1, Bytes{0, 0}),
       "Getting lyric compressed length... 0x00000002\nGetting lyric uncompressed length... ",
       "Bad lyric uncompressed length FFFFFFFF"},
      {Bytes{0, 0, 0, 2, 0, 0},
       "Getting lyric compressed length... 0x00000002\nGetting lyric uncompressed length... ",
       "Song data ends at 0x00000006, before the lyric uncompressed length"},
      {makeSection(20, 1, Bytes{0, 0}),
       "Getting lyric compressed length... 0x00000014\nGetting lyric uncompressed length... 0x00000001\n",
       "Song data ends at 0x0000000E, before the end of the lyric part at 0x00000020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    StringConsole console;
    const auto lengths = readSectionLengths(c.blob, 0, SectionKind::kLyric, console);
    ASSERT_FALSE(lengths);
    EXPECT_EQ(lengths.error().message, c.message);
    EXPECT_EQ(console.text(), c.printed);
  }
}

}  // namespace
}  // namespace zum
