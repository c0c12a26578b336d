/*
 * Records the wanted damage and applies it to the images of the product writer each time they are
 * built. The setters only store values; build works on a copy of the writer, so it can be called
 * repeatedly and more damage can be added in between. The order in build matters: missing tables
 * first, then block entries, top entries, truncations and raw bytes.
 */
#include "damaged_archive_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include "archive/index_reader.h"

namespace zum {
namespace {

// Drops the chunks that start at or past size and shortens one that crosses it: with size 120, a
// chunk of 50 bytes at offset 100 keeps 20. A size beyond the present one only raises image.size.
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

// The top-table entry of block b in the images, as a position.
std::uint32_t tablePosition(std::map<int, SparseFile>& images, int block) {
  Bytes field(4);
  // A failed read gives 0, the same as an empty entry, and build takes both to mean that the block
  // has no table.
  if (!images[0].read(kTopTableOffset + 4 * static_cast<std::uint64_t>(block), field)) return 0;
  return loadBe32(field.data()) * kSectorSize;
}

}  // namespace

void DamagedArchiveWriter::overrideTopEntry(int block, std::uint32_t sector) {
  topOverrides_[block] = sector;
}

void DamagedArchiveWriter::overrideBlockEntry(int block, int entry, std::uint32_t value) {
  blockOverrides_[{block, entry}] = value;
}

void DamagedArchiveWriter::truncateFile(int fileIndex, std::uint64_t size) {
  truncations_[fileIndex] = size;
}

void DamagedArchiveWriter::putRaw(std::uint32_t position, Bytes bytes) {
  raw_.emplace_back(position, std::move(bytes));
}

std::map<int, SparseFile> DamagedArchiveWriter::build() const {
  ArchiveWriter writer = writer_;
  std::map<int, SparseFile> images = writer.build();
  // Blocks whose entries are overridden but that have no table yet get one,
  // placed after everything else in file 0.
  for (const auto& [where, value] : blockOverrides_) {
    const int block = where.first;
    if (block < 0 || block >= kBlockEntryCount || tablePosition(images, block) != 0) continue;
    // Rounds the end of file 0 up to a whole sector, as a top entry can only name sectors. If a
    // sector had 100 bytes, a size of 250 would give 300.
    const std::uint64_t end = (images[0].size + kSectorSize - 1) / kSectorSize * kSectorSize;
    writer.placeBlock(block, static_cast<std::uint32_t>(end));
    // Building again puts the new table into the images, so the next block is placed after it and
    // further entries of this block find it.
    images = writer.build();
  }

  for (const auto& [where, value] : blockOverrides_) {
    if (where.first < 0 || where.first >= kBlockEntryCount || where.second < 0 ||
        where.second >= kBlockEntryCount) {
      continue;
    }
    const std::uint32_t table = tablePosition(images, where.first);
    // An archive position splits into a file index (the quotient) and an offset in that file (the
    // remainder).
    putBe32(images[static_cast<int>(table / kArchiveFileSpan)],
            table % kArchiveFileSpan + 4 * static_cast<std::uint64_t>(where.second), value);
  }
  // Top entries must follow the block entries, because tablePosition reads the top table from
  // these same images and would be led to the overridden sector.
  for (const auto& [index, sector] : topOverrides_) {
    if (index < 0 || index >= kBlockEntryCount) continue;
    putBe32(images[0], kTopTableOffset + 4 * static_cast<std::uint64_t>(index), sector);
  }
  for (const auto& [fileIndex, size] : truncations_) truncateImage(images[fileIndex], size);
  // In order of the putRaw calls, so where two overlap the later one wins.
  for (const auto& [position, bytes] : raw_) {
    images[static_cast<int>(position / kArchiveFileSpan)].put(position % kArchiveFileSpan, bytes);
  }
  return images;
}

bool DamagedArchiveWriter::writeTo(const std::string& directory) const {
  for (const auto& [index, image] : build()) {
    const std::string path = (directory.empty() ? "" : directory + "/") + archiveFileName(index);
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return false;
    bool ok = true;
    for (const auto& [offset, bytes] : image.chunks) {
      ok = ok && ::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                     static_cast<ssize_t>(bytes.size());
    }
    // Sets the full length, which may lie past the last chunk; the gaps between chunks read as
    // zeros.
    ok = ok && ::ftruncate(descriptor, static_cast<off_t>(image.size)) == 0;
    // close stands first so that it runs even when a write has failed.
    ok = ::close(descriptor) == 0 && ok;
    if (!ok) return false;
  }
  return true;
}

}  // namespace zum
