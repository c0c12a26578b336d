// An archive writer with damage knobs, for tests of how damaged archives are
// read: raw index entries, files cut short and raw bytes, all applied over
// the layout the product writer computes.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"

namespace zum {

class DamagedArchiveWriter : public ArchiveWriter {
 public:
  // Raw top-table entry (a sector number).
  void overrideTopEntry(int block, std::uint32_t sector);
  // Raw block-table entry (relative to its block table); gives a songless
  // block a table.
  void overrideBlockEntry(int block, int entry, std::uint32_t value);
  // Cuts file fileIndex to size bytes.
  void truncateFile(int fileIndex, std::uint64_t size);
  // Raw bytes at an archive position, written last.
  void putRaw(std::uint32_t position, Bytes bytes);

 protected:
  void finishImages(std::map<int, SparseFile>& images,
                    const std::map<int, std::uint32_t>& tablePositions) const override;

 private:
  std::map<int, std::uint32_t> topOverrides_;
  std::map<std::pair<int, int>, std::uint32_t> blockOverrides_;
  std::map<int, std::uint64_t> truncations_;
  std::vector<std::pair<std::uint32_t, Bytes>> raw_;
};

}  // namespace zum
