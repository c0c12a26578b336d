// Lays songs out as archive data files with the two-level index: the top table
// at byte 512 of file 0, then for each block that holds songs its block table
// on a sector boundary followed by its songs. Used by the tests (which also
// need damaged layouts) and by the demo archive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "archive/archive_file_set.h"
#include "common/bytes.h"

namespace zum {

// A song's bytes from its two decoded parts: each part is compressed with
// encodeLzw and given its 12-byte header (CL, UL, 4 zero bytes).
Bytes makeSongBlob(ByteSpan lyricPart, ByteSpan eventPart);

// One section with explicit header fields, for damaged songs: CL and UL as
// given, then the stream bytes as given (whatever CL says).
Bytes makeSection(std::int32_t compressedLength, std::int32_t uncompressedLength,
                  ByteSpan stream);

class ArchiveWriter {
 public:
  // Song n (1..65,536) with its bytes. A later call for the same number
  // replaces the song.
  void addSong(std::uint32_t songNumber, Bytes blob);

  // Puts the block table of block b (0..255) at archive position (a multiple
  // of 2048), with its songs after it in the same file. Blocks not placed are
  // laid out in file 0 in ascending order after the top table and after any
  // placed block that lies in file 0.
  void placeBlock(int block, std::uint32_t position);

  // Damage: raw top-table entry (a sector number), raw block-table entry
  // (relative to its block table), or a file cut short. Applied over the
  // layout that build() computes.
  void overrideTopEntry(int block, std::uint32_t sector);
  void overrideBlockEntry(int block, int entry, std::uint32_t value);
  void truncateFile(int fileIndex, std::uint64_t size);
  // Raw bytes at an archive position, written last.
  void putRaw(std::uint32_t position, Bytes bytes);

  // The data file images by file index (only files that hold something).
  std::map<int, SparseFile> build() const;
  // Writes the images as (sparse) files named "QENMUS%02d.KBX" in directory;
  // false on any I/O error.
  bool writeTo(const std::string& directory) const;
  // Makes the images available by name to an in-memory opener.
  void installInto(MemoryFileOpener& opener) const;

 private:
  std::map<std::uint32_t, Bytes> songs_;
  std::map<int, std::uint32_t> placedBlocks_;
  std::map<int, std::uint32_t> topOverrides_;
  std::map<std::pair<int, int>, std::uint32_t> blockOverrides_;
  std::map<int, std::uint64_t> truncations_;
  std::vector<std::pair<std::uint32_t, Bytes>> raw_;
};

}  // namespace zum
