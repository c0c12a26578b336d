// The archive's two-level index, read one way for every command.
//
// file 0, byte 512: topTable, 256 big-endian sector numbers; block table b
//   lies at archive position entry * 2048 (mod 2^32).
// at a block table: 256 big-endian song offsets, relative to the start of the
//   block table and within the same file.
// Song n (1..65,536) is entry k = (n - 1) % 256 of block b = (n - 1) / 256.
// Its bytes run from blockTable[k] to blockTable[k + 1] (a signed 32-bit
// difference); the song's bytes are always in the block table's file.
//
// The last song of a block (k = 255) has no next entry: it ends where its own
// two section headers say, 24 + CL(lyric) + CL(event). It is
// - absent when both compressed lengths are 0 (the empty song a writer puts
//   after a block's songs so that no reader takes what follows for a song),
//   or when its entry points at the very end of its file (nothing follows);
// - unreadable when a header cannot be read, a compressed length is negative
//   or the sum does not fit in 31 bits;
// - present otherwise, whatever its lengths are (a stream of one byte is
//   there, and its conversion says what is wrong with it).
//
// Which songs are there:
// - a block whose top-table entry is 0 holds none (sector 0 is the file's
//   header, never a block table), unless the caller reads the index as
//   stored (the plain command has always read a block table there);
// - a block whose file is missing, or whose table lies past its file's end,
//   holds none: the lookup is absent, with the reason in its error;
// - a data file that is there but cannot be opened or read makes its songs
//   unreadable, with the file's name and the system's reason;
// - a song of length 0 is absent; a negative length, a start beyond a file's
//   span, a song past its file's end or above the caller's size limit is
//   unreadable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "archive/archive_file_set.h"
#include "common/error.h"

namespace zum {

inline constexpr std::uint32_t kTopTableOffset = 512;
inline constexpr int kBlockEntryCount = 256;
// The top table and every block table: 256 four-byte entries.
inline constexpr std::size_t kIndexTableSize = 4 * kBlockEntryCount;
inline constexpr std::int64_t kMaxSongNumber = 65536;

enum class SongPresence : std::uint8_t { kAbsent, kPresent, kUnreadable };

// Where a song's bytes are, as its block table says.
struct SongPlace {
  std::uint8_t fileIndex = 0;  // the file that holds the song's block table
  std::uint32_t offset = 0;    // within that file
  // The difference of its entries as stored (a negative one reads as a
  // negative 32-bit number), or the last song's length from its headers.
  std::uint32_t length = 0;
};

struct SongLookup {
  SongPresence presence = SongPresence::kAbsent;
  // The block table was read and the entry gives a start within the file
  // span: place holds it. Otherwise the error says what stopped the walk.
  bool placed = false;
  SongPlace place;
  // Why the song is unreadable; for an absent song that was not placed, why
  // (its block holds no songs, or nothing follows its block table).
  Error error;
  // Absent because its block cannot be reached (its file is missing, or the
  // block table lies past the file's end), not because the entry is free.
  bool blockMissing = false;
};

struct IndexRules {
  // Read a block table at sector 0 too, as the plain command always has.
  bool readSectorZero = false;
  // Songs longer than this are unreadable (kTooLarge).
  std::uint64_t maxSongSize = ~std::uint64_t{0};
};

// One block as read: its table's entries as offsets in its file, or why
// there are none.
struct IndexBlock {
  bool usable = false;  // entries hold the block table
  bool absent = false;  // with or without a reason in error
  std::uint32_t fileIndex = 0;
  std::uint32_t offset = 0;  // of the block table in its file
  std::uint64_t fileSize = 0;
  std::array<std::uint32_t, kBlockEntryCount> entries{};
  Error error;
};

// Finds songs in the index of the files, reading the top table and each block
// table once.
class IndexReader {
 public:
  IndexReader(ArchiveFileSet& files, IndexRules rules) : files_(files), rules_(rules) {}

  SongLookup findSong(std::uint32_t songNumber) {
    SongLookup lookup;
    findSong(songNumber, lookup);
    return lookup;
  }
  // The same into lookup, whose storage is reused (for a walk over every song).
  // Inline for the common case, an entry of a readable block that is plainly
  // present or free: a walk over 65,536 songs costs little more than the
  // reads of the tables.
  void findSong(std::uint32_t songNumber, SongLookup& lookup) {
    const std::uint32_t entry = (songNumber - 1) % kBlockEntryCount;
    const Block& b = block((songNumber - 1) / kBlockEntryCount);
    if (b.usable && entry + 1 < kBlockEntryCount && !lookup.error) {
      const std::uint32_t start = b.entries[entry];
      const std::uint32_t length = b.entries[entry + 1] - start;
      if (start < kArchiveFileSpan && static_cast<std::int32_t>(length) >= 0 &&
          length <= rules_.maxSongSize && std::uint64_t{start} + length <= b.fileSize) {
        lookup.presence = length == 0 ? SongPresence::kAbsent : SongPresence::kPresent;
        lookup.placed = true;
        lookup.place = {static_cast<std::uint8_t>(b.fileIndex), start, length};
        lookup.blockMissing = false;
        return;
      }
    }
    findAnySong(songNumber, lookup);
  }
  // The top table's error, if it cannot be read (the archive cannot be used).
  Error readTopTable();

 private:
  using Block = IndexBlock;
  void findAnySong(std::uint32_t songNumber, SongLookup& lookup);
  const Block& block(std::uint32_t blockIndex) {
    auto& cached = blocks_[blockIndex];
    if (!cached) {
      cached = std::make_unique<Block>();
      readBlock(blockIndex, *cached);
    }
    return *cached;
  }
  void readBlock(std::uint32_t blockIndex, Block& block);

  ArchiveFileSet& files_;
  IndexRules rules_;
  std::optional<Error> topError_;
  std::array<std::uint32_t, kBlockEntryCount> top_{};
  std::array<std::unique_ptr<Block>, kBlockEntryCount> blocks_;
  std::array<std::optional<std::uint64_t>, kArchiveFileCount> fileSizes_;
};

// "song 00042": how messages name a song.
std::string songLabel(std::uint32_t songNumber);
// "Unable to read WHAT from FILE (0x%08X bytes at offset 0x%08X)".
std::string unreadableText(const std::string& what, std::uint32_t fileIndex, std::uint64_t size,
                           std::uint64_t offset);
// "Song %05d is 0x%08X bytes long, above the limit of %llu bytes".
std::string aboveLimitText(std::uint32_t songNumber, std::uint32_t length, std::uint64_t limit);
// "Song %05d has a negative length: its block table entries are out of order".
std::string negativeLengthText(std::uint32_t songNumber);

}  // namespace zum
