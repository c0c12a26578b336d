// An archive writer with damage knobs, for tests of how damaged archives are
// read: raw index entries, files cut short and raw bytes, all applied to the
// images the product writer builds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"
#include "memory_file_opener.h"

namespace zum {

class DamagedArchiveWriter {
 public:
  // The songs and placements, as for ArchiveWriter.
  bool addSong(std::uint32_t songNumber, Bytes blob) { return writer_.addSong(songNumber, std::move(blob)); }
  void placeBlock(int block, std::uint32_t position) { writer_.placeBlock(block, position); }

  // Raw top-table entry (a sector number).
  void overrideTopEntry(int block, std::uint32_t sector);
  // Raw block-table entry (relative to its block table). A block without
  // songs or a place of its own gets a table after everything else in
  // QENMUS00.KBX.
  void overrideBlockEntry(int block, int entry, std::uint32_t value);
  // Cuts file fileIndex to size bytes.
  void truncateFile(int fileIndex, std::uint64_t size);
  // Raw bytes at an archive position, written last.
  void putRaw(std::uint32_t position, Bytes bytes);

  // The product writer's images with the damage applied; empty when the
  // songs do not fit.
  std::map<int, SparseFile> build() const;
  // Writes the images as (sparse) files "QENMUS%02d.KBX" in directory, in
  // place (not atomically: for tests). False on any failure.
  bool writeTo(const std::string& directory) const;
  void installInto(MemoryFileOpener& opener) const { installImages(build(), opener); }

 private:
  ArchiveWriter writer_;
  std::map<int, std::uint32_t> topOverrides_;
  std::map<std::pair<int, int>, std::uint32_t> blockOverrides_;
  std::map<int, std::uint64_t> truncations_;
  std::vector<std::pair<std::uint32_t, Bytes>> raw_;
};

}  // namespace zum
