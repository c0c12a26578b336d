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

// Archive positions for the blocks (ascending by index), laid out as the
// header comment says; placed blocks keep their (sector-aligned) position and
// the others start after every placed block of file 0. None, with a message
// in error, when a block is larger than a file or the blocks need positions
// beyond 32 bits.
std::optional<std::map<int, std::uint32_t>> layOutBlocks(const std::vector<BlockExtent>& blocks,
                                                         std::string& error);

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
  // (the current directory when empty). Every file is written under a
  // temporary name first; only when all are complete are they renamed over
  // the final names, so a failure leaves the existing files as they were.
  // False, with the reason in error, on any layout or I/O failure.
  bool writeTo(const std::string& directory, std::string& error) const;
  bool writeTo(const std::string& directory) const;

 private:
  std::map<std::uint32_t, Bytes> songs_;
  std::map<int, std::uint32_t> placedBlocks_;
};

}  // namespace zum
