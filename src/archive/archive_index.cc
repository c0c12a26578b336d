#include "archive/archive_index.h"

#include <cerrno>

#include "common/output_file.h"

namespace zum {

namespace {

std::string songText(std::uint32_t songNumber) {
  return formatText("%05u", static_cast<unsigned>(songNumber));
}

}  // namespace

std::optional<ArchiveIndex> ArchiveIndex::read(FileOpener& opener, std::string& error) {
  ArchiveIndex index;
  // 32-bit positions reach files 0 to 4 only.
  constexpr int kReachableFiles = 5;
  for (int i = 0; i < kReachableFiles; ++i) {
    errno = 0;
    index.files_[static_cast<std::size_t>(i)] = opener.open(archiveFileName(i));
    const int openError = errno;
    auto& file = index.files_[static_cast<std::size_t>(i)];
    if (!file) {
      if (i == 0) {
        error = "Unable to open file " + archiveFileName(0);
        if (openError != 0) error += ": " + errorText(openError);
        return std::nullopt;
      }
      continue;
    }
    index.sizes_[static_cast<std::size_t>(i)] = file->size().value_or(0);
  }

  std::array<std::uint8_t, kIndexTableSize> topTable{};
  if (!index.files_[0]->readAt(kTopTableOffset, topTable)) {
    error = "Unable to read the top table from " + archiveFileName(0) + " (0x400 bytes at offset 0x200)";
    return std::nullopt;
  }

  index.entries_.assign(kMaxSongNumber, SongEntry{});
  std::array<std::uint8_t, kIndexTableSize> blockTable{};
  for (std::uint32_t block = 0; block < kBlockEntryCount; ++block) {
    const std::uint32_t sector = loadBe32(topTable.data() + 4 * block);
    if (sector == 0) continue;
    const std::uint32_t position = sector << 11;  // wraps at 2^32 by design
    const std::uint32_t fileIndex = position / kArchiveFileSpan;
    const std::uint32_t blockOffset = position % kArchiveFileSpan;
    RandomAccessFile* file = index.files_[fileIndex].get();
    const std::uint64_t fileSize = index.sizes_[fileIndex];
    if (file == nullptr || std::uint64_t{blockOffset} + kIndexTableSize > fileSize) continue;
    if (!file->readAt(blockOffset, blockTable)) continue;

    for (std::uint32_t k = 0; k < kBlockEntryCount; ++k) {
      const std::uint32_t songNumber = block * kBlockEntryCount + k + 1;
      SongEntry& entry = index.entries_[songNumber - 1];
      entry.fileIndex = static_cast<std::uint8_t>(fileIndex);
      const std::uint32_t start = loadBe32(blockTable.data() + 4 * k) + blockOffset;
      entry.offset = start;
      std::int64_t length = 0;
      if (k + 1 < kBlockEntryCount) {
        const std::uint32_t next = loadBe32(blockTable.data() + 4 * (k + 1)) + blockOffset;
        length = static_cast<std::int32_t>(next - start);
        if (length == 0) continue;
        if (length < 0 || start >= kArchiveFileSpan ||
            std::uint64_t{start} + static_cast<std::uint64_t>(length) > fileSize) {
          entry.state = SongState::kBroken;
          entry.length = static_cast<std::uint32_t>(length);  // as stored, for the message
          continue;
        }
      } else {
        // The last song of a block: its own headers give its length.
        if (start >= kArchiveFileSpan) continue;
        std::uint64_t at = start;
        bool sane = true;
        for (int section = 0; section < 2 && sane; ++section) {
          std::array<std::uint8_t, kSectionHeaderSize> header{};
          sane = at + kSectionHeaderSize <= fileSize && file->readAt(at, header);
          if (!sane) break;
          const auto compressed = static_cast<std::int32_t>(loadBe32(header.data()));
          const auto uncompressed = static_cast<std::int32_t>(loadBe32(header.data() + 4));
          // A stream holds at least one code (two bytes); zeros after the
          // last real song of a block read as empty sections, not as a song.
          sane = compressed >= 2 && uncompressed >= 0;
          at += kSectionHeaderSize + static_cast<std::uint64_t>(compressed);
        }
        if (!sane || at > fileSize || at - start > 0x7FFFFFFF) continue;
        length = static_cast<std::int64_t>(at - start);
      }
      entry.length = static_cast<std::uint32_t>(length);
      entry.state = SongState::kPresent;
    }
  }
  return index;
}

std::string ArchiveIndex::problem(std::uint32_t songNumber) const {
  const SongEntry& e = entry(songNumber);
  if (e.state != SongState::kBroken) return {};
  const std::int32_t length = static_cast<std::int32_t>(e.length);
  if (length < 0) {
    return formatText("Song %s has a negative length: its block table entries are out of order",
                      songText(songNumber).c_str());
  }
  if (e.offset >= kArchiveFileSpan) return formatText("Song offset too large 0x%08X", e.offset);
  return formatText("Song %s (0x%08X bytes at offset 0x%08X) runs past the end of %s",
                    songText(songNumber).c_str(), static_cast<unsigned>(length), e.offset,
                    archiveFileName(e.fileIndex).c_str());
}

bool ArchiveIndex::readSong(std::uint32_t songNumber, SongBlob& blob, std::string& error) const {
  const SongEntry& e = entry(songNumber);
  RandomAccessFile* file = files_[e.fileIndex].get();
  blob.resize(e.length);
  if (file == nullptr || !file->readAt(e.offset, blob)) {
    error = formatText("Unable to read song %s from %s (0x%08X bytes at offset 0x%08X)",
                       songText(songNumber).c_str(), archiveFileName(e.fileIndex).c_str(),
                       e.length, e.offset);
    blob.clear();
    return false;
  }
  return true;
}

}  // namespace zum
