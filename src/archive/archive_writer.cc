#include "archive/archive_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/song_index.h"

namespace zum {

namespace {

std::uint64_t roundUpToSector(std::uint64_t position) {
  return (position + kSectorSize - 1) / kSectorSize * kSectorSize;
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

// Creates "<directory>/.<name>.<pid>.<n>" exclusively; -1 when none can be.
int createTemporary(const std::string& prefix, const std::string& name, std::string& path) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = prefix + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

// Writes the chunks and sets the size without writing the holes, so far-out
// block tables cost no disk space. 0 on success, else the errno.
int writeImage(int descriptor, const SparseFile& image) {
  for (const auto& [offset, bytes] : image.chunks) {
    if (!writeAll(descriptor, bytes, offset)) return errno != 0 ? errno : EIO;
  }
  if (::ftruncate(descriptor, static_cast<off_t>(image.size)) != 0) return errno;
  return 0;
}

}  // namespace

std::optional<std::map<int, std::uint32_t>> layOutBlocks(const std::vector<BlockExtent>& blocks,
                                                         std::string& error) {
  std::map<int, std::uint32_t> positions;
  // Placed blocks keep their sector; the others follow in file 0 after the
  // top table and after every placed block of file 0.
  std::uint64_t cursor = kSectorSize;
  for (const BlockExtent& block : blocks) {
    if (block.size > kArchiveFileSpan) {
      error = "block " + std::to_string(block.block) + " (songs " +
              std::to_string(block.block * kBlockEntryCount + 1) + " to " +
              std::to_string((block.block + 1) * kBlockEntryCount) + ") needs " +
              std::to_string(block.size) + " bytes, more than one data file holds (" +
              std::to_string(kArchiveFileSpan) + ")";
      return std::nullopt;
    }
    if (!block.placed) continue;
    const std::uint32_t position = *block.placed & ~(kSectorSize - 1);
    positions[block.block] = position;
    if (position < kArchiveFileSpan) {
      cursor = std::max(cursor, roundUpToSector(position + block.size));
    }
  }
  for (const BlockExtent& block : blocks) {
    if (block.placed) continue;
    if (cursor % kArchiveFileSpan + block.size > kArchiveFileSpan) {
      cursor = (cursor / kArchiveFileSpan + 1) * kArchiveFileSpan;
    }
    if (cursor > 0xFFFFFFFFU) {
      error = "the songs need more room than 32-bit archive positions reach (up to " +
              archiveFileName(static_cast<int>(0xFFFFFFFFU / kArchiveFileSpan)) + ")";
      return std::nullopt;
    }
    positions[block.block] = static_cast<std::uint32_t>(cursor);
    cursor = roundUpToSector(cursor + block.size);
  }
  return positions;
}

bool ArchiveWriter::addSong(std::uint32_t songNumber, Bytes blob, std::string* error) {
  if (songNumber < 1 || songNumber > kMaxSongNumber) {
    if (error != nullptr) {
      *error = "song number " + std::to_string(songNumber) + " is outside 1.." +
               std::to_string(kMaxSongNumber);
    }
    return false;
  }
  if (blob.size() > kMaxSongSize) {
    if (error != nullptr) {
      *error = "song " + std::to_string(songNumber) + " has " + std::to_string(blob.size()) +
               " bytes; with its block table a song must fit in one data file (at most " +
               std::to_string(kMaxSongSize) + " bytes)";
    }
    return false;
  }
  songs_[songNumber] = std::move(blob);
  return true;
}

void ArchiveWriter::placeBlock(int block, std::uint32_t position) {
  placedBlocks_[block] = position;
}

std::optional<std::map<int, SparseFile>> ArchiveWriter::build(std::string& error) const {
  struct Block {
    std::vector<std::pair<int, const Bytes*>> songs;  // entry, bytes; by entry
    std::uint64_t size = kIndexTableSize;
  };
  std::map<int, Block> blocks;
  for (const auto& [number, blob] : songs_) {
    Block& block = blocks[static_cast<int>((number - 1) / kBlockEntryCount)];
    block.songs.emplace_back(static_cast<int>((number - 1) % kBlockEntryCount), &blob);
    block.size += blob.size();
  }
  for (const auto& [block, position] : placedBlocks_) {
    if (block >= 0 && block < kBlockEntryCount) blocks[block];
  }
  for (auto& [index, block] : blocks) {
    if (block.songs.empty() || block.songs.back().first != kBlockEntryCount - 1) {
      block.size += kEmptySongSize;
    }
  }

  std::vector<BlockExtent> extents;
  for (const auto& [index, block] : blocks) {
    BlockExtent extent{index, block.size, std::nullopt};
    const auto placed = placedBlocks_.find(index);
    if (placed != placedBlocks_.end()) extent.placed = placed->second;
    extents.push_back(extent);
  }
  const auto positions = layOutBlocks(extents, error);
  if (!positions) return std::nullopt;

  std::map<int, SparseFile> images;
  Bytes top(kIndexTableSize, 0);
  for (const auto& [index, position] : *positions) {
    storeBe32(top.data() + 4 * index, position / kSectorSize);
  }
  images[0].put(kTopTableOffset, top);

  // Each block is one run of bytes, its table then its songs, put at once.
  for (const auto& [index, block] : blocks) {
    const std::uint32_t position = positions->at(index);
    Bytes bytes(kIndexTableSize);
    bytes.reserve(static_cast<std::size_t>(block.size));
    auto song = block.songs.begin();
    for (int entry = 0; entry < kBlockEntryCount; ++entry) {
      storeBe32(bytes.data() + 4 * entry, static_cast<std::uint32_t>(bytes.size()));
      if (song != block.songs.end() && song->first == entry) {
        bytes.insert(bytes.end(), song->second->begin(), song->second->end());
        ++song;
      }
    }
    // The last entry has no next entry to end it; its song ends where its
    // headers say. Without a song there, two empty section headers say
    // "nothing", so no reader takes the following bytes for a song.
    if (block.songs.empty() || block.songs.back().first != kBlockEntryCount - 1) {
      bytes.resize(bytes.size() + kEmptySongSize, 0);
    }
    images[static_cast<int>(position / kArchiveFileSpan)].put(position % kArchiveFileSpan, bytes);
  }
  return images;
}

std::map<int, SparseFile> ArchiveWriter::build() const {
  std::string error;
  auto images = build(error);
  return images ? std::move(*images) : std::map<int, SparseFile>{};
}

bool ArchiveWriter::writeTo(const std::string& directory, std::string& error) const {
  const auto images = build(error);
  if (!images) return false;
  std::string prefix = directory;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';

  std::vector<std::pair<std::string, std::string>> written;  // temporary, final
  const auto removeTemporaries = [&written] {
    for (const auto& [temporary, final] : written) ::unlink(temporary.c_str());
  };
  for (const auto& [index, image] : *images) {
    const std::string name = archiveFileName(index);
    std::string temporary;
    const int descriptor = createTemporary(prefix, name, temporary);
    if (descriptor < 0) {
      error = "cannot create a file in " + (directory.empty() ? std::string(".") : directory) +
              ": " + std::strerror(errno);
      removeTemporaries();
      return false;
    }
    written.emplace_back(temporary, prefix + name);
    int failure = writeImage(descriptor, image);
    if (::close(descriptor) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
      error = "cannot write " + prefix + name + ": " + std::strerror(failure);
      removeTemporaries();
      return false;
    }
  }
  // A final name taken by something other than a file would fail its
  // rename after others had succeeded; it is found before any rename.
  for (const auto& [temporary, final] : written) {
    struct stat status {};
    if (::lstat(final.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      error = "cannot replace " + final + ": it is not a plain file";
      removeTemporaries();
      return false;
    }
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (std::rename(written[i].first.c_str(), written[i].second.c_str()) != 0) {
      error = "cannot rename the new " + written[i].second + " into place: " + std::strerror(errno);
      for (std::size_t k = i; k < written.size(); ++k) ::unlink(written[k].first.c_str());
      return false;
    }
  }
  return true;
}

bool ArchiveWriter::writeTo(const std::string& directory) const {
  std::string error;
  return writeTo(directory, error);
}

}  // namespace zum
