/*
 * Checks extractSong against archives built in memory: which bytes it returns, what it prints and
 * which files it leaves open. A DamagedArchiveWriter collects songs and deliberate damage,
 * installInto turns them into named images in a MemoryFileOpener, and an ArchiveFileSet reads
 * those images for extractSong, which fills a blob and a console. A layout has to be complete
 * before it is installed, while damage to the images comes after. The expected offsets follow from
 * the layout: a block table takes 0x400 bytes and its songs follow it one after another.
 */
#include "archive/song_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "damaged_archive_writer.h"

namespace zum {
namespace {

// Bytes that count up from seed and wrap at 256, so pattern(3, 0xFE) is FE FF 00. Different seeds
// make a read from the wrong offset show up as wrong bytes.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

// The song number a test names as the command line would ("1", " +7").
std::uint32_t numberOf(std::string_view text) {
  // stoul skips leading white space and accepts a plus sign, so " +7" gives 7. Text without a
  // number throws, which fails the test.
  return static_cast<std::uint32_t>(std::stoul(std::string(text)));
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An archive in memory; tests lay it out with the writer, install it, and
// may damage the installed images further.
class ArchiveFixture : public testing::Test {
 protected:
  void install() { writer.installInto(opener); }

  // Clears the console first, so its text covers this one call. The blob is left as it was,
  // because extractSong has to empty it itself.
  std::uint32_t extract(std::string_view text) {
    console.clear();
    return extractSong(files, numberOf(text), console, blob);
  }

  DamagedArchiveWriter writer;
  MemoryFileOpener opener;
  // Declared after opener because it is built from it, and members are initialized in the order of
  // their declaration.
  ArchiveFileSet files{opener};
  StringConsole console;
  SongBlob blob;
};

using SongIndexTest = ArchiveFixture;

// Each offset is the previous one plus the previous length: song 7 starts at 0xC00 + 30 = 0xC1E
// and song 255 at 0xC1E + 20 = 0xC32. Songs 256 and 65536 are the last of their blocks, so their
// lengths come from their two section headers of 12 bytes each.
TEST_F(SongIndexTest, FindsSongsThroughBothTables) {
  // The last song of a block ends where its headers say, not at the junk
  // that follows it.
  const Bytes lastOfBlock0 =
      concat(makeSection(3, 9, Bytes{1, 2, 3}), makeSection(2, 5, Bytes{4, 5}));
  const Bytes lastOfAll = concat(makeSection(1, 1, Bytes{7}), makeSection(0, 0, {}));
  writer.addSong(1, pattern(30, 0x10));
  writer.addSong(7, pattern(20, 0x40));
  writer.addSong(255, pattern(40, 0x80));
  // The sections take 12 + 3 and 12 + 2 bytes, so the expected length is 29 (0x1D) although five
  // more bytes are stored.
  writer.addSong(256, concat(lastOfBlock0, pattern(5, 0xEE)));
  writer.addSong(257, pattern(16, 0xC0));
  writer.addSong(65536, lastOfAll);
  install();

  // Block 0's table at 0x800, its songs from 0xC00; block 1 at 0x1000;
  // block 255 at 0x1800.
  const struct {
    const char* text;
    Bytes blob;
    const char* line;
  } cases[] = {
      {"1", pattern(30, 0x10), "Song 00001, Offset:0x00000C00, Length:0x0000001E\n"},
      {" +7", pattern(20, 0x40), "Song 00007, Offset:0x00000C1E, Length:0x00000014\n"},
      {"255", pattern(40, 0x80), "Song 00255, Offset:0x00000C32, Length:0x00000028\n"},
      {"256", lastOfBlock0, "Song 00256, Offset:0x00000C5A, Length:0x0000001D\n"},
      {"257", pattern(16, 0xC0), "Song 00257, Offset:0x00001400, Length:0x00000010\n"},
      {"65536", lastOfAll, "Song 65536, Offset:0x00001C00, Length:0x00000019\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract(c.text), c.blob.size());
    EXPECT_EQ(blob, c.blob);
    EXPECT_EQ(console.text(), c.line);
  }
}

// Block 1's table lies 0x3000 bytes into file 1 and its first song 0x400 bytes later. The printed
// offset 0x3400 counts from the start of that file, not from the start of the archive.
TEST_F(SongIndexTest, ReadsBlockTableAndSongFromTheFileOfTheBlockTable) {
  writer.addSong(1, pattern(8, 0x01));
  writer.addSong(257, pattern(12, 0x20));
  writer.placeBlock(1, kArchiveFileSpan + 0x3000);
  install();
  // Asserted rather than expected: without a second file the checks below would prove nothing
  // about which file was read.
  ASSERT_EQ(opener.files.count("QENMUS01.KBX"), 1u);
  // File 0 is far shorter than 0x3400: the song can only come from file 1.
  ASSERT_LT(opener.files["QENMUS00.KBX"].size, 0x3400u);

  EXPECT_EQ(extract("257"), 12u);
  EXPECT_EQ(blob, pattern(12, 0x20));
  EXPECT_EQ(console.text(), "Song 00257, Offset:0x00003400, Length:0x0000000C\n");
}

TEST_F(SongIndexTest, TopEntryPositionWrapsAt32Bits) {
  // 0x00200000 sectors * 2048 = 2^32, that is position 0: the block table
  // is read from byte 0 of file 0, over the top table's own bytes.
  writer.overrideTopEntry(0, 0x00200000);
  Bytes table;
  appendBe32(table, 0x600);  // song 1 right after the top table
  appendBe32(table, 0x606);
  // Two entries are enough for song 1, whose length is 0x606 - 0x600 = 6. They take bytes 0 to 7
  // and so leave the top table alone, which is read from 0x200 to 0x5FF.
  writer.putRaw(0, table);
  writer.putRaw(0x600, pattern(6, 0x33));
  install();

  EXPECT_EQ(extract("1"), 6u);
  EXPECT_EQ(blob, pattern(6, 0x33));
  EXPECT_EQ(console.text(), "Song 00001, Offset:0x00000600, Length:0x00000006\n");
}

TEST_F(SongIndexTest, EmptiesTheHandleCacheOnEntry) {
  // With the block table in file 1, file 0 stays cached after the first
  // extraction; the second must not find it there.
  writer.addSong(1, pattern(4, 0));
  // extractSong closes the block table's file on return. Placing that table in file 1 is what
  // leaves file 0 open between the two calls.
  writer.placeBlock(0, kArchiveFileSpan);
  install();
  ASSERT_EQ(extract("1"), 4u);
  // A handle kept from the first call could still read the image, so the failure below shows that
  // file 0 was opened anew.
  opener.files.erase("QENMUS00.KBX");
  EXPECT_EQ(extract("1"), 0u);
  EXPECT_EQ(console.text(), "Unable to open file QENMUS00.KBX\n");
}

// One way to fail and the exact text it prints. damage changes the layout before it is installed,
// damageImages changes the installed files afterwards, and either may be null.
struct FailureCase {
  const char* name;
  std::function<void(DamagedArchiveWriter&)> damage;
  std::function<void(MemoryFileOpener&)> damageImages;
  const char* text;
  const char* console;
};

// Block table entries count from the start of their table, so song 1's entry is 0x400 and 0x800 +
// 0x400 gives 0xC00. The damaged values follow from that: an end entry of 0x3F0 gives the length
// 0x3F0 - 0x400 = 0xFFFFFFF0, negative as a signed number, and 0x0FFFFFFF gives 0x0FFFFBFF, which
// is below the default limit and so fails at the read.
TEST(SongIndexFailures, ReportEachCauseAndExtractNothing) {
  // Base archive: song 1 (30 bytes at 0xC00) in block 0's table at 0x800.
  const FailureCase cases[] = {
      {"missing file 0", nullptr, [](MemoryFileOpener& o) { o.files.clear(); }, "1",
       "Unable to open file QENMUS00.KBX\n"},
      {"missing file 1", [](DamagedArchiveWriter& w) { w.placeBlock(0, kArchiveFileSpan + 0x800); },
       [](MemoryFileOpener& o) { o.files.erase("QENMUS01.KBX"); }, "1",
       "Unable to open file QENMUS01.KBX\n"},
      {"number not looked up", nullptr, [](MemoryFileOpener& o) { o.files.clear(); }, "0",
       "Song number 0 is out of range (1 to 65536)\n"},
      {"offset too large",
       [](DamagedArchiveWriter& w) { w.overrideBlockEntry(0, 0, kArchiveFileSpan - 0x800); }, nullptr, "1",
       "Song offset too large 0x3FFF8000\n"},
      {"zero length", nullptr, nullptr, "2", "Song 00002, Offset:0x00000C1E, Length:0x00000000\n"},
      {"negative length", [](DamagedArchiveWriter& w) { w.overrideBlockEntry(0, 1, 0x3F0); }, nullptr, "1",
       "Song 00001, Offset:0x00000C00, Length:0xFFFFFFF0\n"
       "Song 00001 has a negative length: its block table entries are out of order\n"},
      {"file ends in the top table", [](DamagedArchiveWriter& w) { w.truncateFile(0, 1000); }, nullptr,
       "1",
       "Unable to read the top table from QENMUS00.KBX (0x00000400 bytes at offset "
       "0x00000200)\n"},
      {"file ends in the block table",
       [](DamagedArchiveWriter& w) {
         // Block 1's table reaches from 0x1000 to 0x13FF, so a cut at 0x1200 leaves half of it.
         w.addSong(300, pattern(4, 0));  // block 1 at 0x1000
         w.truncateFile(0, 0x1200);
       },
       nullptr, "300",
       "Unable to read block table 1 from QENMUS00.KBX (0x00000400 bytes at offset "
       "0x00001000)\n"},
      {"file ends in the song", [](DamagedArchiveWriter& w) { w.truncateFile(0, 0xC10); }, nullptr, "1",
       "Song 00001, Offset:0x00000C00, Length:0x0000001E\n"
       "Unable to read song 00001 from QENMUS00.KBX (0x0000001E bytes at offset 0x00000C00)\n"},
      {"length far beyond the file end",
       [](DamagedArchiveWriter& w) { w.overrideBlockEntry(0, 1, 0x0FFFFFFF); }, nullptr, "1",
       "Song 00001, Offset:0x00000C00, Length:0x0FFFFBFF\n"
       "Unable to read song 00001 from QENMUS00.KBX (0x0FFFFBFF bytes at offset 0x00000C00)\n"},
      {"length above the song size limit",
       [](DamagedArchiveWriter& w) { w.overrideBlockEntry(0, 1, 0x7FFFFFFF); }, nullptr, "1",
       "Song 00001, Offset:0x00000C00, Length:0x7FFFFBFF\n"
       "Song 00001 is 0x7FFFFBFF bytes long, above the limit of 268435456 bytes\n"},
      // Song 256 follows song 1 at 0xC1E.
      {"last of block, lyric header cut", [](DamagedArchiveWriter& w) { w.addSong(256, pattern(5, 0)); },
       nullptr, "256",
       "Unable to read the lyric section header of song 00256 from QENMUS00.KBX (0x0000000C "
       "bytes at offset 0x00000C1E)\n"},
      {"last of block, event header beyond the end",
       [](DamagedArchiveWriter& w) {
         // The header claims 100 bytes but 3 are stored. The event header is therefore looked for
         // at 0xC1E + 12 + 100 = 0xC8E, past the end of the file.
         w.addSong(256, makeSection(100, 1, Bytes{1, 2, 3}));
       },
       nullptr, "256",
       "Unable to read the event section header of song 00256 from QENMUS00.KBX (0x0000000C "
       "bytes at offset 0x00000C8E)\n"},
      {"last of block, negative lyric length",
       [](DamagedArchiveWriter& w) {
         // The event section behind it is well formed, yet its place depends on the lyric length,
         // so the lyric header is the one reported.
         w.addSong(256, concat(makeSection(-1, 1, {}), makeSection(0, 0, {})));
       },
       nullptr, "256",
       "The lyric section header of song 00256 holds a negative compressed length FFFFFFFF, so "
       "the song's end is unknown\n"},
      {"last of block, negative event length",
       [](DamagedArchiveWriter& w) {
         // Here the lyric section is sound, so the lookup gets as far as the event header before
         // it finds the negative length.
         w.addSong(256, concat(makeSection(2, 1, Bytes{9, 9}), makeSection(-2, 0, {})));
       },
       nullptr, "256",
       "The event section header of song 00256 holds a negative compressed length FFFFFFFE, so "
       "the song's end is unknown\n"},
      {"last of block, lengths add up past 32 bits",
       [](DamagedArchiveWriter& w) { w.addSong(256, makeSection(0x7FFFFFF0, 1, {})); },
       [](MemoryFileOpener& o) {
         // The writer stored just the lyric header, so the event header goes into the installed
         // image at the place that header points to. The total is 12 + 0x7FFFFFF0 + 12 + 0x10 =
         // 0x80000018, one bit too long for a positive signed 32-bit length.
         o.files["QENMUS00.KBX"].put(std::uint64_t{0xC1E} + 12 + 0x7FFFFFF0,
                                     makeSection(0x10, 0, {}));
       },
       "256",
       "The section headers of song 00256 make it 0x80000018 bytes long, too long to read\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new archive for each case keeps the damage of one case out of the next.
    DamagedArchiveWriter damaged;
    damaged.addSong(1, pattern(30, 0x10));
    if (c.damage) c.damage(damaged);
    MemoryFileOpener images;
    damaged.installInto(images);
    if (c.damageImages) c.damageImages(images);
    ArchiveFileSet archive(images);
    StringConsole out;
    // Starts with three bytes, so an empty blob afterwards proves that extractSong cleared it,
    // even for song number 0, which is refused before a file is opened.
    SongBlob song = pattern(3, 0);
    EXPECT_EQ(extractSong(archive, numberOf(c.text), out, song), 0u);
    EXPECT_TRUE(song.empty());
    EXPECT_EQ(out.text(), c.console);
  }
}

// The limit is inclusive: a song of 30 bytes is refused at 29 and extracted at 30. The refusal
// comes after the line with offset and length.
TEST_F(SongIndexTest, RefusesASongAboveTheSizeLimitBeforeReadingIt) {
  writer.addSong(1, pattern(30, 0x10));
  install();
  EXPECT_EQ(extractSong(files, 1, console, blob, 29), 0u);
  EXPECT_TRUE(blob.empty());
  EXPECT_EQ(console.text(),
            "Song 00001, Offset:0x00000C00, Length:0x0000001E\n"
            "Song 00001 is 0x0000001E bytes long, above the limit of 29 bytes\n");
  console.clear();
  EXPECT_EQ(extractSong(files, 1, console, blob, 30), 30u);
  EXPECT_EQ(blob, pattern(30, 0x10));
}

// The block table's file is released when the extraction ends, however it
// ends; file 0 (the top table) stays in the cache.
TEST_F(SongIndexTest, ReleasesTheBlockFileHandleOnReturn) {
  // Passes opens through to the images and counts the handles alive for each file name: a Counted
  // handle adds one when it is built and takes one off when it is destroyed.
  struct CountingOpener final : FileOpener {
    explicit CountingOpener(MemoryFileOpener& images) : inner(images) {}
    std::unique_ptr<RandomAccessFile> open(const std::string& name) override {
      struct Counted final : RandomAccessFile {
        Counted(std::unique_ptr<RandomAccessFile> opened, int& count)
            : file(std::move(opened)), live(count) {
          ++live;
        }
        ~Counted() override { --live; }
        bool readAt(std::uint64_t offset, MutableByteSpan out) override {
          return file->readAt(offset, out);
        }
        std::optional<std::uint64_t> size() override { return file->size(); }
        std::unique_ptr<RandomAccessFile> file;
        int& live;
      };
      auto file = inner.open(name);
      if (!file) return nullptr;
      // The handle keeps a reference to its counter. std::map leaves references to its elements
      // valid when other names are added.
      return std::make_unique<Counted>(std::move(file), live[name]);
    }
    MemoryFileOpener& inner;
    std::map<std::string, int> live;
  };
  writer.addSong(1, pattern(4, 0));
  writer.addSong(2, pattern(4, 0));
  writer.placeBlock(0, kArchiveFileSpan);
  install();
  CountingOpener counting(opener);
  // Declared after counting, so it is destroyed first: handles it still holds then lower counters
  // that exist.
  ArchiveFileSet archive(counting);
  EXPECT_EQ(extractSong(archive, 1, console, blob), 4u);
  EXPECT_EQ(counting.live["QENMUS01.KBX"], 0);
  EXPECT_EQ(counting.live["QENMUS00.KBX"], 1);
  // A failed read after the block file was opened releases it too.
  EXPECT_EQ(extractSong(archive, 2, console, blob, 1), 0u);
  // Song 2 has 4 bytes against a limit of 1, so extractSong returned early, after file 1 was
  // opened and before the song was read.
  EXPECT_EQ(counting.live["QENMUS01.KBX"], 0);
}

}  // namespace
}  // namespace zum
