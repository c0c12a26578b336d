#include "archive/archive_writer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <filesystem>
#include <fstream>

#include "archive/song_index.h"
#include "damaged_archive_writer.h"
#include "lzw/lzw_decoder.h"
#include "process.h"

namespace zum {
namespace {

std::uint32_t be32At(const SparseFile& file, std::uint64_t offset) {
  Bytes field(4);
  EXPECT_TRUE(file.read(offset, field)) << "offset " << offset;
  return loadBe32(field.data());
}

Bytes bytesAt(const SparseFile& file, std::uint64_t offset, std::size_t size) {
  Bytes bytes(size);
  EXPECT_TRUE(file.read(offset, bytes)) << "offset " << offset;
  return bytes;
}

std::set<int> fileIndexes(const std::map<int, SparseFile>& images) {
  std::set<int> indexes;
  for (const auto& [index, image] : images) indexes.insert(index);
  return indexes;
}

TEST(ArchiveWriter, LaysOutBlocksAfterTheTopTableInSectorSteps) {
  ArchiveWriter writer;
  writer.addSong(3, Bytes(7, 0x33));
  writer.addSong(1, Bytes(9, 0x99));
  writer.addSong(1, Bytes(5, 0x11));  // replaces the first song 1
  writer.addSong(300, Bytes(4, 0x44));
  const auto images = writer.build();
  ASSERT_EQ(fileIndexes(images), std::set<int>{0});
  const SparseFile& file = images.at(0);

  EXPECT_EQ(be32At(file, 512 + 0), 1u);  // block 0 at 0x800
  EXPECT_EQ(be32At(file, 512 + 4), 2u);  // block 1 at 0x1000
  for (std::uint64_t block = 2; block < 256; ++block) EXPECT_EQ(be32At(file, 512 + 4 * block), 0u);

  // Relative entries; a missing song takes the next song's start and the
  // entries after the last song hold the end.
  const struct {
    std::uint32_t table;
    int entry;
    std::uint32_t value;
  } entries[] = {
      {0x800, 0, 0x400},   {0x800, 1, 0x405},   {0x800, 2, 0x405},
      {0x800, 3, 0x40C},   {0x800, 255, 0x40C}, {0x1000, 0, 0x400},
      {0x1000, 43, 0x400}, {0x1000, 44, 0x404}, {0x1000, 255, 0x404},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(::testing::Message() << "table " << e.table << " entry " << e.entry);
    EXPECT_EQ(be32At(file, e.table + 4u * static_cast<std::uint32_t>(e.entry)), e.value);
  }
  EXPECT_EQ(bytesAt(file, 0xC00, 5), Bytes(5, 0x11));
  EXPECT_EQ(bytesAt(file, 0xC05, 7), Bytes(7, 0x33));
  EXPECT_EQ(bytesAt(file, 0x1400, 4), Bytes(4, 0x44));
    // Entry 255 is free: the block ends with an empty song's two headers.
  EXPECT_EQ(bytesAt(file, 0x1404, 24), Bytes(24, 0));
  EXPECT_EQ(file.size, 0x1404u + kEmptySongSize);
}

TEST(ArchiveWriter, PlacedBlocksKeepTheirPositionAndOthersFollowThoseInFile0) {
  ArchiveWriter writer;
  writer.addSong(1, Bytes(16, 0x01));
  writer.addSong(257, Bytes(2, 0x02));
  writer.addSong(513, Bytes(3, 0x03));
  writer.placeBlock(0, 0x8000);
  writer.placeBlock(2, kArchiveFileSpan + 0x4000);
  const auto images = writer.build();
  ASSERT_EQ(fileIndexes(images), (std::set<int>{0, 1}));
  const SparseFile& file0 = images.at(0);
  const SparseFile& file1 = images.at(1);

  EXPECT_EQ(be32At(file0, 512 + 0), 0x8000u / 2048);
  EXPECT_EQ(be32At(file0, 512 + 4), 0x8800u / 2048);  // after block 0's 0x410 bytes
  EXPECT_EQ(be32At(file0, 512 + 8), (kArchiveFileSpan + 0x4000) / 2048);
  EXPECT_EQ(be32At(file0, 0x8800), 0x400u);
  EXPECT_EQ(bytesAt(file0, 0x8C00, 2), Bytes(2, 0x02));
  EXPECT_EQ(be32At(file1, 0x4000), 0x400u);
  EXPECT_EQ(be32At(file1, 0x4004), 0x403u);
  EXPECT_EQ(bytesAt(file1, 0x4400, 3), Bytes(3, 0x03));
  EXPECT_EQ(file1.size, 0x4403u + kEmptySongSize);
}

TEST(DamagedArchiveWriter, DamageGoesOverTheLayoutAndRawBytesComeLast) {
  DamagedArchiveWriter writer;
  writer.overrideTopEntry(5, 0x1234);
  writer.overrideBlockEntry(0, 7, 0xDEAD);  // gives the songless block 0 a table
  writer.truncateFile(0, 0x900);
  writer.putRaw(0x2000, Bytes{1, 2});
  writer.putRaw(kArchiveFileSpan * 2 + 8, Bytes{3});
  const auto images = writer.build();
  ASSERT_EQ(fileIndexes(images), (std::set<int>{0, 2}));
  const SparseFile& file0 = images.at(0);

  EXPECT_EQ(be32At(file0, 512 + 0), 1u);
  EXPECT_EQ(be32At(file0, 512 + 20), 0x1234u);
  EXPECT_EQ(be32At(file0, 0x800 + 4 * 6), 0x400u);
  EXPECT_EQ(be32At(file0, 0x800 + 4 * 7), 0xDEADu);
  // The cut removed the table from 0x900 on; the raw bytes grew the file
  // again, leaving a hole.
  EXPECT_EQ(be32At(file0, 0x900), 0u);
  EXPECT_EQ(file0.size, 0x2002u);
  EXPECT_EQ(bytesAt(file0, 0x2000, 2), (Bytes{1, 2}));
  EXPECT_EQ(bytesAt(images.at(2), 8, 1), Bytes{3});
}

TEST(ArchiveWriter, RefusesSongNumbersOutsideTheIndex) {
  ArchiveWriter writer;
  std::string error;
  EXPECT_FALSE(writer.addSong(0, Bytes{1}, &error));
  EXPECT_EQ(error, "song number 0 is outside 1..65536");
  EXPECT_FALSE(writer.addSong(65537, Bytes{1}, &error));
  EXPECT_EQ(error, "song number 65537 is outside 1..65536");
  EXPECT_TRUE(writer.addSong(65536, Bytes{1}, &error));
  EXPECT_EQ(writer.songCount(), 1U);
  EXPECT_TRUE(writer.hasSong(65536));
}

// Sizes only, so blocks of a gigabyte cost nothing here.
TEST(LayOutBlocks, BlocksThatWouldCrossAFileSpanStartTheNextFile) {
  const std::uint64_t big = kArchiveFileSpan / 2;
  std::string error;
  const auto positions = layOutBlocks(
      {{0, big, {}}, {1, big, {}}, {2, 0x401, {}}, {3, kArchiveFileSpan, {}}, {4, 0x400, {}}},
      error);
  ASSERT_TRUE(positions) << error;
  EXPECT_EQ(positions->at(0), 0x800U);
  // Block 1 would end 0x800 bytes past file 0's span.
  EXPECT_EQ(positions->at(1), kArchiveFileSpan);
  EXPECT_EQ(positions->at(2), kArchiveFileSpan + big);
  // A block that fills a whole file takes one to itself.
  EXPECT_EQ(positions->at(3), 2 * kArchiveFileSpan);
  EXPECT_EQ(positions->at(4), 3 * kArchiveFileSpan);
  for (const auto& [block, position] : *positions) EXPECT_EQ(position % kSectorSize, 0U);
}

// What an old index reads in file 1 stays where it is: blocks go around it.
TEST(LayOutBlocks, BlocksGoAroundReservedBytesAndIntoTheirPreferredFile) {
  std::string error;
  const std::map<int, ReservedRanges> reserved = {{1, {{0x100, 0x900}, {0x2000, 0x2400}}}};
  // Block 0 wants file 1: the first room is after the first reserved range,
  // and it is too large for the gap before the second. Block 1 fills file 0,
  // so block 2 goes on into file 1 after block 0, past the reserved bytes.
  const auto positions =
      layOutBlocks({{0, 0x1800, {}}, {1, kArchiveFileSpan - 0x1000, {}}, {2, 0x1000, {}}}, error,
                   reserved, {{0, 1}});
  ASSERT_TRUE(positions) << error;
  EXPECT_EQ(positions->at(0), kArchiveFileSpan + 0x2800);
  EXPECT_EQ(positions->at(1), 0x800U);
  EXPECT_EQ(positions->at(2), kArchiveFileSpan + 0x1000);
}

TEST(ArchiveWriter, KeptBytesAreInTheImagesOfTheFilesWritten) {
  ArchiveWriter writer;
  ASSERT_TRUE(writer.addSong(257, Bytes(10, 0x07)));
  writer.preferFile(1, 1);
  SparseFile kept;
  kept.put(0, Bytes(0x500, 0xAA));
  writer.keepBytes(1, kept);
  SparseFile unused;
  unused.put(0, Bytes(4, 0xBB));
  writer.keepBytes(2, unused);  // file 2 gets no block: it is not written
  const auto images = writer.build();
  ASSERT_EQ(images.count(1), 1U);
  EXPECT_EQ(images.count(2), 0U);
  Bytes head(0x500);
  ASSERT_TRUE(images.at(1).read(0, head));
  EXPECT_EQ(head, Bytes(0x500, 0xAA));
  // Block 1's table takes the next sector after the kept bytes.
  Bytes top(kIndexTableSize);
  ASSERT_TRUE(images.at(0).read(kTopTableOffset, top));
  EXPECT_EQ(loadBe32(top.data() + 4), (kArchiveFileSpan + 0x800) / kSectorSize);
}

TEST(LayOutBlocks, RefusesWhatNoFileOrNoPositionHolds) {
  std::string error;
  EXPECT_FALSE(layOutBlocks({{7, std::uint64_t{kArchiveFileSpan} + 1, {}}}, error));
  EXPECT_EQ(error, "block 7 (songs 1793 to 2048) needs 1073709057 bytes, more than one data "
                   "file holds (1073709056)");
  // Five full files (file 0 after its top table): file 4 starts at
  // 0xFFFE0000, still a 32-bit position; a sixth block would start past 2^32.
  std::vector<BlockExtent> blocks = {{0, kArchiveFileSpan - kSectorSize, {}}};
  for (int b = 1; b < 5; ++b) blocks.push_back({b, kArchiveFileSpan, {}});
  const auto five = layOutBlocks(blocks, error);
  ASSERT_TRUE(five) << error;
  EXPECT_EQ(five->at(4), 0xFFFE0000U);
  blocks.push_back({5, 0x400, {}});
  EXPECT_FALSE(layOutBlocks(blocks, error));
  EXPECT_EQ(error, "the songs need more room than 32-bit archive positions reach (up to QENMUS04.KBX)");
}

TEST(ArchiveWriter, WritesEveryFileOrLeavesTheOldOnes) {
  const testing::TempDir temp;
  const std::filesystem::path dir = temp.path();
  ArchiveWriter old;
  old.addSong(1, Bytes(10, 0x01));
  ASSERT_TRUE(old.writeTo(dir.string()));
  const std::string before = testing::readFileBytes(dir / "QENMUS00.KBX");
  EXPECT_EQ(before.size(), 0xC0AU + kEmptySongSize);

  // File 1's name is taken by a directory: nothing is replaced and no
  // temporary file stays behind.
  ArchiveWriter next;
  next.addSong(1, Bytes(20, 0x02));
  next.addSong(257, Bytes(5, 0x03));
  next.placeBlock(1, kArchiveFileSpan);
  std::filesystem::create_directory(dir / "QENMUS01.KBX");
  std::string error;
  EXPECT_FALSE(next.writeTo(dir.string(), error));
  EXPECT_EQ(error, "cannot replace " + dir.string() + "/QENMUS01.KBX: it is not a plain file");
  EXPECT_EQ(testing::readFileBytes(dir / "QENMUS00.KBX"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            2);

  std::filesystem::remove(dir / "QENMUS01.KBX");
  ASSERT_TRUE(next.writeTo(dir.string(), error)) << error;
  EXPECT_EQ(std::filesystem::file_size(dir / "QENMUS00.KBX"), 0xC14U + kEmptySongSize);
  EXPECT_EQ(std::filesystem::file_size(dir / "QENMUS01.KBX"), 0x405U + kEmptySongSize);
  EXPECT_FALSE(next.writeTo((dir / "missing").string(), error));
  EXPECT_EQ(error, "Cannot open output file " + (dir / "missing").string() +
                       "/QENMUS01.KBX: No such file or directory");
}

TEST(MakeSection, BigEndianLengthsThenFourZeroBytesThenTheStream) {
  EXPECT_EQ(makeSection(-1, 0x01020304, Bytes{0xAB, 0xCD}),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0xAB, 0xCD}));
}

TEST(MakeSongBlob, SectionsDecodeToTheParts) {
  const Bytes lyric = {'l', 'a', ' ', 'l', 'a', ' ', 'l', 'a', 0x10, 0x00};
  const Bytes events = {0x90, 0x3C, 0x40, 0x00, 0x1B, 0x90, 0x3C, 0x40, 0x00, 0x1B};
  const Bytes blob = makeSongBlob(lyric, events);

  std::size_t section = 0;
  for (const Bytes* part : {&lyric, &events}) {
    SCOPED_TRACE(section);
    const auto compressed = readBe32(blob, section);
    const auto uncompressed = readBe32(blob, section + 4);
    ASSERT_TRUE(compressed && uncompressed);
    EXPECT_EQ(*uncompressed, part->size());
    EXPECT_EQ(readBe32(blob, section + 8), 0u);
    ASSERT_LE(section + 12 + *compressed, blob.size());
    Bytes decoded(part->size() + 10);
    NullConsole console;
    const LzwResult result =
        decodeLzw(ByteSpan(blob).subspan(section + 12, *compressed), decoded, console);
    decoded.resize(static_cast<std::size_t>(result.count));
    EXPECT_EQ(decoded, *part);
    section += 12 + *compressed;
  }
  EXPECT_EQ(section, blob.size());
}

}  // namespace
}  // namespace zum
