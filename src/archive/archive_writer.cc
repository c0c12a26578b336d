#include "archive/archive_writer.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "archive/song_index.h"
#include "lzw/lzw_encoder.h"

namespace zum {

namespace {

std::uint64_t roundUpToSector(std::uint64_t position) {
  return (position + kSectorSize - 1) / kSectorSize * kSectorSize;
}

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

bool writeAll(int descriptor, const Bytes& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::pwrite(descriptor, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool writeImage(const std::string& path, const SparseFile& image) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) return false;
  bool ok = true;
  for (const auto& [offset, bytes] : image.chunks) {
    ok = ok && writeAll(descriptor, bytes, offset);
  }
  // Sets the size without writing the holes, so far-out block tables cost
  // no disk space.
  ok = ok && ::ftruncate(descriptor, static_cast<off_t>(image.size)) == 0;
  return ::close(descriptor) == 0 && ok;
}

}  // namespace

Bytes makeSection(std::int32_t compressedLength, std::int32_t uncompressedLength, ByteSpan stream) {
  Bytes section;
  section.reserve(kSectionHeaderSize + stream.size());
  appendBe32(section, static_cast<std::uint32_t>(compressedLength));
  appendBe32(section, static_cast<std::uint32_t>(uncompressedLength));
  appendBe32(section, 0);
  section.insert(section.end(), stream.begin(), stream.end());
  return section;
}

Bytes makeSongBlob(ByteSpan lyricPart, ByteSpan eventPart) {
  Bytes blob;
  for (const ByteSpan part : {lyricPart, eventPart}) {
    const Bytes stream = encodeLzw(part);
    const Bytes section = makeSection(static_cast<std::int32_t>(stream.size()),
                                      static_cast<std::int32_t>(part.size()), stream);
    blob.insert(blob.end(), section.begin(), section.end());
  }
  return blob;
}

void ArchiveWriter::addSong(std::uint32_t songNumber, Bytes blob) {
  songs_[songNumber] = std::move(blob);
}

void ArchiveWriter::placeBlock(int block, std::uint32_t position) {
  placedBlocks_[block] = position;
}

void ArchiveWriter::overrideTopEntry(int block, std::uint32_t sector) {
  topOverrides_[block] = sector;
}

void ArchiveWriter::overrideBlockEntry(int block, int entry, std::uint32_t value) {
  blockOverrides_[{block, entry}] = value;
}

void ArchiveWriter::truncateFile(int fileIndex, std::uint64_t size) {
  truncations_[fileIndex] = size;
}

void ArchiveWriter::putRaw(std::uint32_t position, Bytes bytes) {
  raw_.emplace_back(position, std::move(bytes));
}

std::map<int, SparseFile> ArchiveWriter::build() const {
  // A block gets a table when it holds songs, is placed, or has a damaged
  // entry to show.
  struct Block {
    std::vector<std::pair<int, const Bytes*>> songs;  // entry, bytes; by entry
    std::uint64_t size = kIndexTableSize;
    std::uint32_t position = 0;
  };
  std::map<int, Block> blocks;
  for (const auto& [number, blob] : songs_) {
    if (number < 1 || number > kMaxSongNumber) continue;
    Block& block = blocks[static_cast<int>((number - 1) / kBlockEntryCount)];
    block.songs.emplace_back(static_cast<int>((number - 1) % kBlockEntryCount), &blob);
    block.size += blob.size();
  }
  for (const auto& [block, position] : placedBlocks_) blocks[block];
  for (const auto& [where, value] : blockOverrides_) blocks[where.first];

  // Placed blocks keep their sector; the others follow in file 0 after the
  // top table and after every placed block of file 0.
  std::uint64_t cursor = kSectorSize;
  for (auto& [index, block] : blocks) {
    const auto placed = placedBlocks_.find(index);
    if (placed == placedBlocks_.end()) continue;
    block.position = placed->second & ~(kSectorSize - 1);
    if (block.position < kArchiveFileSpan) {
      cursor = std::max(cursor, roundUpToSector(block.position + block.size));
    }
  }
  for (auto& [index, block] : blocks) {
    if (placedBlocks_.count(index) != 0) continue;
    block.position = static_cast<std::uint32_t>(cursor);
    cursor = roundUpToSector(cursor + block.size);
  }

  std::map<int, SparseFile> images;
  Bytes top(kIndexTableSize, 0);
  for (const auto& [index, block] : blocks) {
    if (index < 0 || index >= kBlockEntryCount) continue;
    storeBe32(top.data() + 4 * index, block.position / kSectorSize);
  }
  for (const auto& [index, sector] : topOverrides_) {
    if (index < 0 || index >= kBlockEntryCount) continue;
    storeBe32(top.data() + 4 * index, sector);
  }
  images[0].put(kTopTableOffset, top);

  for (const auto& [index, block] : blocks) {
    SparseFile& image = images[static_cast<int>(block.position / kArchiveFileSpan)];
    const std::uint64_t tableOffset = block.position % kArchiveFileSpan;
    std::array<std::uint32_t, kBlockEntryCount> entries{};
    auto next = static_cast<std::uint32_t>(kIndexTableSize);  // relative to the table
    auto song = block.songs.begin();
    for (int entry = 0; entry < kBlockEntryCount; ++entry) {
      // An entry without a song points where the next song starts, which
      // gives it length 0; the entries after the last song hold the end.
      entries[static_cast<std::size_t>(entry)] = next;
      if (song != block.songs.end() && song->first == entry) {
        image.put(tableOffset + next, *song->second);
        next += static_cast<std::uint32_t>(song->second->size());
        ++song;
      }
    }
    for (const auto& [where, value] : blockOverrides_) {
      if (where.first != index || where.second < 0 || where.second >= kBlockEntryCount) {
        continue;
      }
      entries[static_cast<std::size_t>(where.second)] = value;
    }
    Bytes table(kIndexTableSize);
    for (std::size_t entry = 0; entry < entries.size(); ++entry) {
      storeBe32(table.data() + 4 * entry, entries[entry]);
    }
    image.put(tableOffset, table);
  }

  for (const auto& [fileIndex, size] : truncations_) truncateImage(images[fileIndex], size);
  for (const auto& [position, bytes] : raw_) {
    images[static_cast<int>(position / kArchiveFileSpan)].put(position % kArchiveFileSpan, bytes);
  }
  return images;
}

bool ArchiveWriter::writeTo(const std::string& directory) const {
  bool ok = true;
  for (const auto& [index, image] : build()) {
    const std::string name = archiveFileName(index);
    ok = writeImage(directory.empty() ? name : directory + "/" + name, image) && ok;
  }
  return ok;
}

void ArchiveWriter::installInto(MemoryFileOpener& opener) const {
  for (auto& [index, image] : build()) opener.files[archiveFileName(index)] = std::move(image);
}

}  // namespace zum
