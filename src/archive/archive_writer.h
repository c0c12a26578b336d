// Lays songs out as archive data files with the two-level index: the top table
// at byte 512 of file 0, then for each block that holds songs its block table
// on a sector boundary followed by its songs, all in one file. Blocks follow
// one another in ascending order from sector 1 of QENMUS00.KBX; a block that
// would cross the end of a file's span (0x3FFF8000 bytes) starts the next
// file instead, since a block table's offsets reach only into its own file.
// Within a block an entry without a song points where the next song starts
// (length 0), and the entries after the last song hold the block's end. When
// the last entry (song 256 of the block) is free, the block ends with an
// empty song: two section headers with lengths 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_file_set.h"
#include "common/bytes.h"
#include "song/song_format.h"

namespace zum {

// The largest song: with its block table it must fit in one data file.
inline constexpr std::uint64_t kMaxSongSize = kArchiveFileSpan - 4 * 256;

// One block to place: its index, its bytes (table and songs) and, when the
// caller fixed it, its position.
struct BlockExtent {
  int block = 0;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> placed;
};

// Byte ranges [first, second) of one data file that no block may cover.
using ReservedRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Archive positions for the blocks (ascending by index), laid out as the
// header comment says; placed blocks keep their (sector-aligned) position, a
// block with a preferred file (preferredFiles: block to file index) takes the
// first room in that file (else it is laid out like the others), and the others start after every placed block
// of file 0. No block covers a reserved range. None, with a message in error,
// when a block is larger than a file or the blocks need positions beyond 32
// bits.
std::optional<std::map<int, std::uint32_t>> layOutBlocks(
    const std::vector<BlockExtent>& blocks, std::string& error,
    const std::map<int, ReservedRanges>& reserved = {},
    const std::map<int, int>& preferredFiles = {});

// How a new archive replaces the one in a directory.
//
// The data files are replaced one by one, each by a complete file renamed
// over the old one (common/output_file), and QENMUS00.KBX, which holds the
// top table, last. Until it is replaced the old top table is the index, so
// every byte it reaches in the other files is kept in their new images at
// the same offsets (ArchiveWriter::keepBytes), and the new blocks go around
// them:
// whatever moment a crash stops the commit at, the files on disk read as the
// old archive or as the new one. Files of the old archive that the new one
// does not use are removed once QENMUS00.KBX is in place.
struct ArchiveCommit {
  // The old archive's data files as named in the directory, by index (names
  // found in another letter case are written back under those names).
  std::map<int, std::string> existingNames;
  // Called before each data file after the first is replaced, with the
  // number already replaced; false stops the commit there (what is on disk
  // then still reads as the old archive).
  std::function<bool(int)> proceed;
};

enum class CommitResult { kCommitted, kFailed, kStopped };

class ArchiveWriter {
 public:
  // Song n (1..65,536) with its bytes; a later call for the same number
  // replaces the song. False, with the reason in *error when given, for a
  // number outside 1..65,536 or a song larger than kMaxSongSize.
  bool addSong(std::uint32_t songNumber, Bytes blob, std::string* error = nullptr);
  bool hasSong(std::uint32_t songNumber) const { return songs_.count(songNumber) != 0; }
  std::size_t songCount() const { return songs_.size(); }

  // Puts the block table of block b (0..255) at archive position (rounded
  // down to a multiple of 2048), with its songs after it in the same file.
  void placeBlock(int block, std::uint32_t position);

  // The data file images by file index (only files that hold something); none
  // with the reason in error when the songs do not fit (see layOutBlocks).
  std::optional<std::map<int, SparseFile>> build(std::string& error) const;
  // The same, empty when the songs do not fit.
  std::map<int, SparseFile> build() const;

  // Writes the images as (sparse) files named "QENMUS%02d.KBX" in directory
  // (the current directory when empty), as commitTo does without an old
  // archive to keep. False, with the reason in error, on any layout or I/O
  // failure.
  bool writeTo(const std::string& directory, std::string& error) const;
  bool writeTo(const std::string& directory) const;
  // Replaces the archive in directory as ArchiveCommit says. kFailed with the
  // reason in error; kStopped when proceed said so.
  CommitResult commitTo(const std::string& directory, const ArchiveCommit& commit,
                        std::string& error) const;

  // Lays block b out in data file fileIndex when there is room there.
  void preferFile(int block, int fileIndex) { preferredFiles_[block] = fileIndex; }
  // Keeps bytes of data file fileIndex (1 and up): no block is laid over
  // them, and they are part of that file's image whenever it is written.
  void keepBytes(int fileIndex, SparseFile bytes) { kept_[fileIndex] = std::move(bytes); }

 private:
  std::map<std::uint32_t, Bytes> songs_;
  std::map<int, std::uint32_t> placedBlocks_;
  std::map<int, int> preferredFiles_;
  std::map<int, SparseFile> kept_;
};

}  // namespace zum
