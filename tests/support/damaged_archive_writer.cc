#include "damaged_archive_writer.h"

#include "archive/song_index.h"

namespace zum {
namespace {

void truncateImage(SparseFile& image, std::uint64_t size) {
  for (auto it = image.chunks.begin(); it != image.chunks.end();) {
    if (it->first >= size) {
      it = image.chunks.erase(it);
      continue;
    }
    if (it->first + it->second.size() > size) {
      it->second.resize(static_cast<std::size_t>(size - it->first));
    }
    ++it;
  }
  image.size = size;
}

void putBe32(SparseFile& image, std::uint64_t offset, std::uint32_t value) {
  Bytes field(4);
  storeBe32(field.data(), value);
  image.put(offset, field);
}

}  // namespace

void DamagedArchiveWriter::overrideTopEntry(int block, std::uint32_t sector) {
  topOverrides_[block] = sector;
}

void DamagedArchiveWriter::overrideBlockEntry(int block, int entry, std::uint32_t value) {
  blockOverrides_[{block, entry}] = value;
  addBlockTable(block);
}

void DamagedArchiveWriter::truncateFile(int fileIndex, std::uint64_t size) {
  truncations_[fileIndex] = size;
}

void DamagedArchiveWriter::putRaw(std::uint32_t position, Bytes bytes) {
  raw_.emplace_back(position, std::move(bytes));
}

void DamagedArchiveWriter::finishImages(std::map<int, SparseFile>& images,
                                        const std::map<int, std::uint32_t>& tablePositions) const {
  for (const auto& [index, sector] : topOverrides_) {
    if (index < 0 || index >= kBlockEntryCount) continue;
    putBe32(images[0], kTopTableOffset + 4 * static_cast<std::uint64_t>(index), sector);
  }
  for (const auto& [where, value] : blockOverrides_) {
    const auto table = tablePositions.find(where.first);
    if (table == tablePositions.end() || where.second < 0 || where.second >= kBlockEntryCount) {
      continue;
    }
    putBe32(images[static_cast<int>(table->second / kArchiveFileSpan)],
            table->second % kArchiveFileSpan + 4 * static_cast<std::uint64_t>(where.second), value);
  }
  for (const auto& [fileIndex, size] : truncations_) truncateImage(images[fileIndex], size);
  for (const auto& [position, bytes] : raw_) {
    images[static_cast<int>(position / kArchiveFileSpan)].put(position % kArchiveFileSpan, bytes);
  }
}

}  // namespace zum
