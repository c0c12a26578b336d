// Input layout of the targets that read an archive from memory:
//   bytes 0-1  song number - 1 (big-endian), so 1..65,536
//   byte 2     which of the data files 0..4 exist (bits 0..4)
//   then, for every file that exists but the last one, its length in 3
//   big-endian bytes, and its bytes; the last file takes the rest.
// Every file holds exactly its bytes: no holes, so a length field can claim
// more than a file holds but never make it hold more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive_file_set.h"
#include "memory_file_opener.h"

namespace zum::fuzz {

inline constexpr std::size_t kArchiveHeader = 3;
inline constexpr int kFuzzedFiles = 5;

struct ArchiveInput {
  std::uint32_t songNumber = 1;
  MemoryFileOpener opener;
  std::uint64_t largestFile = 0;
};

inline ArchiveInput archiveInput(const std::uint8_t* data, std::size_t size) {
  ArchiveInput input;
  input.songNumber = (std::uint32_t{data[0]} << 8 | data[1]) + 1;
  const std::uint8_t present = data[2];
  std::size_t position = kArchiveHeader;
  int last = -1;
  for (int i = 0; i < kFuzzedFiles; ++i) {
    if ((present >> i) & 1) last = i;
  }
  for (int i = 0; i < kFuzzedFiles; ++i) {
    if (((present >> i) & 1) == 0) continue;
    std::size_t length = size - position;
    if (i != last) {
      length = 0;
      for (int b = 0; b < 3 && position < size; ++b) length = length << 8 | data[position++];
      length = std::min(length, size - position);
    }
    SparseFile& file = input.opener.files[archiveFileName(i)];
    file.put(0, {data + position, length});
    file.size = length;
    input.largestFile = std::max<std::uint64_t>(input.largestFile, length);
    position += length;
  }
  return input;
}

}  // namespace zum::fuzz
