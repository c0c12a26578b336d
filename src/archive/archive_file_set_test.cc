/*
 * Checks the mapping from positions to files, the handle cache, the sparse image and real disk
 * reads. The cache tests use an opener that records each requested name, so the number of opens
 * shows whether a handle was reused. The last test writes an archive to a temporary directory and
 * reads it back through the disk opener, which exercises writer, index lookup and file access
 * together.
 */
#include "archive/archive_file_set.h"

#include <gtest/gtest.h>

#include "memory_file_opener.h"

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/song_index.h"
#include "process.h"

namespace zum {
namespace {

TEST(ArchiveFileName, TwoDecimalDigits) {
  EXPECT_EQ(archiveFileName(0), "QENMUS00.KBX");
  EXPECT_EQ(archiveFileName(9), "QENMUS09.KBX");
}

// The third put joins both chunks into 2..12, holding 1, 2, seven 7s and a 9. The last put then
// replaces only the first byte, giving 8, 2, 7 and so on.
TEST(SparseFile, HolesReadAsZeroAndReadsStopAtTheSize) {
  SparseFile file;
  file.put(2, Bytes{1, 2, 3, 4});
  file.put(10, Bytes{9, 9});
  file.put(4, Bytes{7, 7, 7, 7, 7, 7, 7});  // over the end of one chunk and the start of the other
  file.put(20, {});                         // nothing to write: size unchanged
  file.put(2, Bytes{8});                    // at the start of an existing chunk
  EXPECT_EQ(file.size, 12u);

  // Filled with 0xAA so that a hole left unwritten by read() would show.
  Bytes all(12, 0xAA);
  ASSERT_TRUE(file.read(0, all));
  EXPECT_EQ(all, (Bytes{0, 0, 8, 2, 7, 7, 7, 7, 7, 7, 7, 9}));

  Bytes tail(2);
  EXPECT_TRUE(file.read(10, tail));
  EXPECT_EQ(tail, (Bytes{7, 9}));
  // Two bytes from 11 would end at 13, past the size of 12.
  EXPECT_FALSE(file.read(11, tail));
  EXPECT_FALSE(file.read(13, MutableByteSpan{}));
  EXPECT_TRUE(file.read(12, MutableByteSpan{}));
  Bytes beyond(4);
  // The offset is 2^64 - 2; adding 4 would wrap to 2 and look like a valid end.
  EXPECT_FALSE(file.read(~std::uint64_t{0} - 1, beyond));  // no wrap in offset + size
}

// Records the names it is asked for and serves an empty file for each name
// not listed as missing.
class RecordingOpener final : public FileOpener {
 public:
  RecordingOpener() { memory.files["any"]; }

  std::vector<std::string> opened;
  std::vector<std::string> missing;

  std::unique_ptr<RandomAccessFile> open(const std::string& name) override {
    // Recorded before the check for missing names, so failed opens are counted too.
    opened.push_back(name);
    for (const std::string& gone : missing) {
      if (gone == name) return nullptr;
    }
    return memory.open("any");
  }

 private:
  MemoryFileOpener memory;
};

TEST(ArchiveFileSet, MapsPositionsToFilesAndCachesOneHandleEach) {
  // The cases sit on both sides of file boundaries: four spans make 0xFFFE0000, so that is the
  // first byte of file 4 and the position before it is the last of file 3.
  const struct {
    std::uint32_t position;
    const char* name;
  } cases[] = {
      {0, "QENMUS00.KBX"},
      {kArchiveFileSpan - 1, "QENMUS00.KBX"},
      {kArchiveFileSpan, "QENMUS01.KBX"},
      {0xFFFDFFFF, "QENMUS03.KBX"},
      {0xFFFE0000, "QENMUS04.KBX"},
      {0xFFFFFFFF, "QENMUS04.KBX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    // A fresh opener and set per case keep one case's cached handles out of the next.
    RecordingOpener opener;
    ArchiveFileSet files(opener);
    StringConsole console;
    RandomAccessFile* first = files.openArchiveFile(c.position, console);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(files.openArchiveFile(c.position, console), first);
    EXPECT_EQ(opener.opened, std::vector<std::string>{c.name});

    files.closeArchiveFile(c.position);
    EXPECT_NE(files.openArchiveFile(c.position, console), nullptr);
    files.clearCache();
    EXPECT_NE(files.openArchiveFile(c.position, console), nullptr);
    // One open for the first request, one after closeArchiveFile() and one after clearCache(); the
    // repeated request in between added none.
    EXPECT_EQ(opener.opened, std::vector<std::string>(3, c.name));
    EXPECT_EQ(console.text(), "");
  }
}

TEST(ArchiveFileSet, NamesTheFileItCannotOpen) {
  RecordingOpener opener;
  opener.missing = {"QENMUS02.KBX"};
  ArchiveFileSet files(opener);
  StringConsole console;
  EXPECT_EQ(files.openArchiveFile(2 * kArchiveFileSpan + 5, console), nullptr);
  // This opener sets no reason, so only the message line is printed.
  EXPECT_EQ(console.text(), "Unable to open file QENMUS02.KBX\n");
  // Nothing is cached for a failed open: the next call tries again.
  EXPECT_EQ(files.openArchiveFile(2 * kArchiveFileSpan, console), nullptr);
  EXPECT_EQ(opener.opened.size(), 2u);
}

TEST(DiskFileOpener, ExtractsFromSparseFilesWrittenToADirectory) {
  const testing::TempDir temp;
  const std::filesystem::path& directory = temp.path();

  const Bytes song = {0x51, 0x52, 0x53, 0x54, 0x55};
  constexpr std::uint32_t kOffsetInFile1 = 0x100000;
  ArchiveWriter writer;
  writer.addSong(3, song);
  // Block 0 holds song 3. Placing it in file 1 makes the lookup cross from the top table in file 0
  // to another file.
  writer.placeBlock(0, kArchiveFileSpan + kOffsetInFile1);
  ASSERT_TRUE(writer.writeTo(directory.string()));
  EXPECT_EQ(std::filesystem::file_size(directory / "QENMUS01.KBX"),
            kOffsetInFile1 + 1024 + song.size() + kEmptySongSize);

  DiskFileOpener opener(directory.string());
  ArchiveFileSet files(opener);
  StringConsole console;
  SongBlob blob;
  EXPECT_EQ(extractSong(files, 3, console, blob), song.size());
  EXPECT_EQ(blob, song);
  // The song follows the 1024-byte block table: 0x100000 + 0x400 = 0x100400.
  EXPECT_EQ(console.text(), "Song 00003, Offset:0x00100400, Length:0x00000005\n");

  auto file = opener.open("QENMUS01.KBX");
  ASSERT_NE(file, nullptr);
  Bytes last(2);
  EXPECT_TRUE(file->readAt(kOffsetInFile1 + 1024 + 3, last));
  EXPECT_EQ(last, (Bytes{0x54, 0x55}));
  // This starts one byte before the end of the file, so a two-byte read comes up short.
  EXPECT_FALSE(file->readAt(kOffsetInFile1 + 1024 + 4 + kEmptySongSize, last));
  // The archive has only the index in file 0 and the block in file 1, so file 2 was not written.
  EXPECT_EQ(opener.open("QENMUS02.KBX"), nullptr);
}

}  // namespace
}  // namespace zum
