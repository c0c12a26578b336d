#include "archive/archive_writer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lzw/lzw_decoder.h"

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
    SCOPED_TRACE(testing::Message() << "table " << e.table << " entry " << e.entry);
    EXPECT_EQ(be32At(file, e.table + 4u * static_cast<std::uint32_t>(e.entry)), e.value);
  }
  EXPECT_EQ(bytesAt(file, 0xC00, 5), Bytes(5, 0x11));
  EXPECT_EQ(bytesAt(file, 0xC05, 7), Bytes(7, 0x33));
  EXPECT_EQ(bytesAt(file, 0x1400, 4), Bytes(4, 0x44));
  EXPECT_EQ(file.size, 0x1404u);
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
  EXPECT_EQ(file1.size, 0x4403u);
}

TEST(ArchiveWriter, DamageGoesOverTheLayoutAndRawBytesComeLast) {
  ArchiveWriter writer;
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
