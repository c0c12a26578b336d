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
#include "common/output_file.h"

namespace zum {

namespace {

std::uint64_t roundUpToSector(std::uint64_t position) {
  return (position + kSectorSize - 1) / kSectorSize * kSectorSize;
}

}  // namespace

namespace {

// Where blocks may still go, file by file: the ranges taken so far, sorted.
class Occupancy {
 public:
  explicit Occupancy(const std::map<int, ReservedRanges>& reserved) {
    for (const auto& [file, ranges] : reserved) {
      for (const auto& range : ranges) take(file, range.first, range.second);
    }
  }

  void take(int file, std::uint64_t start, std::uint64_t end) {
    auto& ranges = taken_[file];
    ranges.insert(std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(start, end)),
                  {start, end});
  }

  // The first sector-aligned offset at or after from where size bytes fit in
  // file without covering a taken range; none when they do not fit.
  std::optional<std::uint64_t> firstFit(int file, std::uint64_t from, std::uint64_t size) const {
    std::uint64_t at = roundUpToSector(from);
    const auto found = taken_.find(file);
    if (found != taken_.end()) {
      for (const auto& [start, end] : found->second) {
        if (end <= at) continue;
        if (start >= at + size) break;
        at = roundUpToSector(end);
      }
    }
    if (at + size > kArchiveFileSpan) return std::nullopt;
    return at;
  }

 private:
  std::map<int, ReservedRanges> taken_;
};

}  // namespace

std::optional<std::map<int, std::uint32_t>> layOutBlocks(
    const std::vector<BlockExtent>& blocks, std::string& error,
    const std::map<int, ReservedRanges>& reserved, const std::map<int, int>& preferredFiles) {
  std::map<int, std::uint32_t> positions;
  Occupancy occupancy(reserved);
  const auto occupy = [&](int block, std::uint64_t position, std::uint64_t size) {
    positions[block] = static_cast<std::uint32_t>(position);
    const auto file = static_cast<int>(position / kArchiveFileSpan);
    const std::uint64_t offset = position % kArchiveFileSpan;
    occupancy.take(file, offset, offset + size);
  };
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
    occupy(block.block, position, block.size);
    if (position < kArchiveFileSpan) {
      cursor = std::max(cursor, roundUpToSector(position + block.size));
    }
  }
  constexpr int kReachableFiles = static_cast<int>(0xFFFFFFFFU / kArchiveFileSpan) + 1;
  for (const BlockExtent& block : blocks) {
    const auto preferred = preferredFiles.find(block.block);
    if (block.placed || preferred == preferredFiles.end()) continue;
    const int file = preferred->second;
    if (file < 0 || file >= kReachableFiles) continue;
    const auto offset = occupancy.firstFit(file, file == 0 ? kSectorSize : 0, block.size);
    if (!offset) continue;
    const std::uint64_t position = std::uint64_t{static_cast<std::uint32_t>(file)} * kArchiveFileSpan + *offset;
    if (position > 0xFFFFFFFFU) continue;
    occupy(block.block, position, block.size);
  }
  for (const BlockExtent& block : blocks) {
    if (block.placed || positions.count(block.block) != 0) continue;
    for (;;) {
      if (cursor > 0xFFFFFFFFU) {
        error = "the songs need more room than 32-bit archive positions reach (up to " +
                archiveFileName(kReachableFiles - 1) + ")";
        return std::nullopt;
      }
      const auto file = static_cast<int>(cursor / kArchiveFileSpan);
      const auto offset = occupancy.firstFit(file, cursor % kArchiveFileSpan, block.size);
      if (offset) {
        cursor = std::uint64_t{static_cast<std::uint32_t>(file)} * kArchiveFileSpan + *offset;
        if (cursor > 0xFFFFFFFFU) continue;
        break;
      }
      cursor = (cursor / kArchiveFileSpan + 1) * kArchiveFileSpan;
    }
    occupy(block.block, cursor, block.size);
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
  std::map<int, ReservedRanges> reserved;
  for (const auto& [file, bytes] : kept_) {
    for (const auto& [offset, chunk] : bytes.chunks) {
      reserved[file].emplace_back(offset, offset + chunk.size());
    }
  }
  const auto positions = layOutBlocks(extents, error, reserved, preferredFiles_);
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
    // Blocks never overlap, so each is a chunk of its own: merging it with
    // the block before (put) would copy the whole file so far once per block.
    SparseFile& image = images[static_cast<int>(position / kArchiveFileSpan)];
    const std::uint64_t offset = position % kArchiveFileSpan;
    image.size = std::max<std::uint64_t>(image.size, offset + bytes.size());
    image.chunks.emplace(offset, std::move(bytes));
  }
  // A data file that is written keeps what the old index reads in it.
  for (const auto& [file, bytes] : kept_) {
    const auto image = images.find(file);
    if (image == images.end() || file == 0) continue;
    for (const auto& [offset, chunk] : bytes.chunks) image->second.put(offset, chunk);
    image->second.size = std::max(image->second.size, bytes.size);
  }
  return images;
}

std::map<int, SparseFile> ArchiveWriter::build() const {
  std::string error;
  auto images = build(error);
  return images ? std::move(*images) : std::map<int, SparseFile>{};
}

namespace {

// The name a data file of the new archive takes: the name it has in the
// directory, or, for a new file, the standard name in the letter case of
// the QENMUS00.KBX found there.
std::string commitName(const ArchiveCommit& commit, int index) {
  const auto found = commit.existingNames.find(index);
  if (found != commit.existingNames.end()) return found->second;
  std::string name = archiveFileName(index);
  const auto first = commit.existingNames.find(0);
  if (first != commit.existingNames.end() &&
      std::none_of(first->second.begin(), first->second.end(),
                   [](char c) { return c >= 'A' && c <= 'Z'; })) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  }
  return name;
}

}  // namespace

CommitResult ArchiveWriter::commitTo(const std::string& directory, const ArchiveCommit& commit,
                                     std::string& error) const {
  const auto images = build(error);
  if (!images) return CommitResult::kFailed;
  // A final name taken by something other than a file would fail its
  // replacement after others had succeeded; it is found before any write.
  for (const auto& [index, image] : *images) {
    const std::string name = commitName(commit, index);
    const std::string path = directory.empty() ? name : directory + "/" + name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      error = "cannot replace " + path + ": it is not a plain file";
      return CommitResult::kFailed;
    }
  }
  // The other files first, QENMUS00.KBX (the index) last.
  std::vector<int> order;
  for (const auto& [index, image] : *images) {
    if (index != 0) order.push_back(index);
  }
  if (images->count(0) != 0) order.push_back(0);
  int replaced = 0;
  for (const int index : order) {
    if (replaced != 0 && commit.proceed && !commit.proceed(replaced)) return CommitResult::kStopped;
    const SparseFile& image = images->at(index);
    std::vector<FilePiece> pieces;
    pieces.reserve(image.chunks.size());
    for (const auto& [offset, bytes] : image.chunks) pieces.push_back({offset, bytes});
    const std::string name = commitName(commit, index);
    const OutputFileResult result = writeSparseFileAtomically(directory, name, pieces, image.size);
    if (!result.written()) {
      error = describeOutputFailure(result, directory.empty() ? name : directory + "/" + name).reason;
      if (replaced != 0) error += " (the archive there is still the old one)";
      return CommitResult::kFailed;
    }
    ++replaced;
  }
  // Nothing reads the old archive's other files any more.
  for (const auto& [index, name] : commit.existingNames) {
    if (images->count(index) == 0) ::unlink((directory.empty() ? name : directory + "/" + name).c_str());
  }
  return CommitResult::kCommitted;
}

bool ArchiveWriter::writeTo(const std::string& directory, std::string& error) const {
  return commitTo(directory, ArchiveCommit{}, error) == CommitResult::kCommitted;
}

bool ArchiveWriter::writeTo(const std::string& directory) const {
  std::string error;
  return writeTo(directory, error);
}

}  // namespace zum
