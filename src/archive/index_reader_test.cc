#include "archive/index_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "archive/archive_contents.h"
#include "archive/archive_index.h"
#include "archive/archive_writer.h"
#include "archive/song_index.h"
#include "damaged_archive_writer.h"

namespace zum {
namespace {

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Song 1 (10 bytes) and what layout adds, as in-memory data files.
MemoryFileOpener archiveWith(const std::function<void(DamagedArchiveWriter&)>& layout) {
  DamagedArchiveWriter writer;
  writer.addSong(1, Bytes(10, 0x55));
  if (layout) layout(writer);
  MemoryFileOpener opener;
  writer.installInto(opener);
  return opener;
}

// What each command makes of the last song of block 0 (song 256), for the
// ways its section headers can read. Song 1 is an ordinary song; block 0's
// songs end at 0xC00 + 10 bytes.
TEST(IndexReader, EveryCommandFollowsOneRuleForTheLastSongOfABlock) {
  enum class Plain { kExtracted, kRefused };
  struct Case {
    const char* name;
    std::function<void(DamagedArchiveWriter&)> layout;
    SongPresence presence;  // the batch, the listing and adding songs
    Plain plain;            // ZUM2MIDI 256
    std::uint32_t length;   // the length the plain command extracts
  };
  const Case cases[] = {
      {"an ordinary song",
       [](DamagedArchiveWriter& w) {
         w.addSong(256, concat(makeSection(3, 9, Bytes{1, 2, 3}), makeSection(2, 5, Bytes{4, 5})));
       },
       SongPresence::kPresent, Plain::kExtracted, 29},
      // A one-byte stream cannot hold a code, but it is a song: its
      // conversion says what is wrong with it.
      {"a one-byte lyric stream",
       [](DamagedArchiveWriter& w) {
         w.addSong(256, concat(makeSection(1, 1, Bytes{7}), makeSection(0, 0, {})));
       },
       SongPresence::kPresent, Plain::kExtracted, 25},
      {"a negative uncompressed length",
       [](DamagedArchiveWriter& w) {
         w.addSong(256, concat(makeSection(2, -1, Bytes{7, 7}), makeSection(0, 0, {})));
       },
       SongPresence::kPresent, Plain::kExtracted, 26},
      // The writer's empty song after the last song of a block is no song to
      // a batch; the plain command has always extracted it.
      {"both lengths 0", nullptr, SongPresence::kAbsent, Plain::kExtracted, 24},
      {"nothing after the block", [](DamagedArchiveWriter& w) { w.truncateFile(0, 0xC00 + 10); },
       SongPresence::kAbsent, Plain::kRefused, 0},
      {"a header cut short", [](DamagedArchiveWriter& w) { w.truncateFile(0, 0xC00 + 10 + 20); },
       SongPresence::kUnreadable, Plain::kRefused, 0},
      {"a negative compressed length",
       [](DamagedArchiveWriter& w) {
         w.addSong(256, concat(makeSection(-3, 1, {}), makeSection(0, 0, {})));
       },
       SongPresence::kUnreadable, Plain::kRefused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileOpener opener = archiveWith(c.layout);
    ArchiveFileSet files(opener);
    EXPECT_EQ(IndexReader(files, IndexRules{}).findSong(256).presence, c.presence);

    std::string error;
    const auto index = ArchiveIndex::read(opener, error);
    ASSERT_TRUE(index) << error;
    const SongState states[] = {SongState::kAbsent, SongState::kPresent, SongState::kBroken};
    EXPECT_EQ(index->entry(256).state, states[static_cast<int>(c.presence)]);

    std::map<std::uint32_t, Bytes> songs;
    const ArchiveContentsResult contents = readArchiveSongs(opener, songs, error);
    EXPECT_EQ(contents, c.presence == SongPresence::kUnreadable ? ArchiveContentsResult::kDamaged
                                                                : ArchiveContentsResult::kRead);
    if (contents == ArchiveContentsResult::kRead) {
      EXPECT_EQ(songs.count(256), c.presence == SongPresence::kPresent ? 1u : 0u);
      EXPECT_EQ(songs.count(1), 1u);
    }

    StringConsole console;
    SongBlob blob;
    EXPECT_EQ(extractSong(files, 256, console, blob), c.plain == Plain::kExtracted ? c.length : 0u)
        << console.text();
  }
}

// Where the commands part: a top-table entry of 0 and a block in a missing
// file hold no songs for a batch, while the plain command reads the block
// table at the start of file 0 as it always has, and names the missing file.
TEST(IndexReader, BlocksWithoutATableAndBlocksInAMissingFile) {
  MemoryFileOpener opener = archiveWith([](DamagedArchiveWriter& w) {
    w.addSong(257, Bytes(10, 0x66));
    w.placeBlock(1, kArchiveFileSpan);
  });
  opener.files.erase("QENMUS01.KBX");

  ArchiveFileSet files(opener);
  IndexReader batch(files, IndexRules{});
  const SongLookup unused = batch.findSong(513);
  EXPECT_EQ(unused.presence, SongPresence::kAbsent);
  EXPECT_FALSE(unused.blockMissing);
  const SongLookup missing = batch.findSong(257);
  EXPECT_EQ(missing.presence, SongPresence::kAbsent);
  EXPECT_TRUE(missing.blockMissing);
  EXPECT_EQ(missing.error.text(), "Unable to open file QENMUS01.KBX: No such file or directory");

  std::map<std::uint32_t, Bytes> songs;
  std::string error;
  EXPECT_EQ(readArchiveSongs(opener, songs, error), ArchiveContentsResult::kDamaged);
  EXPECT_EQ(error, "Unable to open file QENMUS01.KBX: No such file or directory");

  IndexReader plain(files, IndexRules{.readSectorZero = true});
  const SongLookup asStored = plain.findSong(513);
  EXPECT_TRUE(asStored.placed);
  EXPECT_EQ(asStored.place.fileIndex, 0);
  EXPECT_EQ(asStored.place.length, 0u);  // bytes 0..7 of file 0 are zero

  // Above the caller's limit, and past the file's end.
  IndexReader limited(files, IndexRules{.readSectorZero = false, .maxSongSize = 9});
  EXPECT_EQ(limited.findSong(1).error.text(),
            "Song 00001 is 0x0000000A bytes long, above the limit of 9 bytes");
  opener.files["QENMUS00.KBX"].size = 0xC00 + 5;
  ArchiveFileSet shortFiles(opener);
  EXPECT_EQ(IndexReader(shortFiles, IndexRules{}).findSong(1).error.text(),
            "Unable to read song 00001 from QENMUS00.KBX (0x0000000A bytes at offset 0x00000C00)");
}

}  // namespace
}  // namespace zum
