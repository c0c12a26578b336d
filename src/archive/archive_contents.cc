#include "archive/archive_contents.h"

#include <array>
#include <memory>

#include "archive/song_index.h"

namespace zum {
namespace {

bool readTable(RandomAccessFile& file, std::uint64_t offset, std::array<std::uint32_t, 256>& table) {
  Bytes bytes(kIndexTableSize);
  if (!file.readAt(offset, bytes)) return false;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = loadBe32(bytes.data() + 4 * i);
  return true;
}

}  // namespace

ArchiveContentsResult readArchiveSongs(FileOpener& opener, std::map<std::uint32_t, Bytes>& songs,
                                       std::string& error) {
  std::array<std::unique_ptr<RandomAccessFile>, kArchiveFileCount> files;
  files[0] = opener.open(archiveFileName(0));
  if (!files[0]) return ArchiveContentsResult::kNoArchive;
  std::array<std::uint32_t, 256> top{};
  if (!readTable(*files[0], kTopTableOffset, top)) {
    error = archiveFileName(0) + " ends inside its top table";
    return ArchiveContentsResult::kDamaged;
  }
  const auto damaged = [&error](const std::string& why) {
    error = why;
    return ArchiveContentsResult::kDamaged;
  };
  for (int block = 0; block < kBlockEntryCount; ++block) {
    if (top[static_cast<std::size_t>(block)] == 0) continue;
    const std::uint32_t position = top[static_cast<std::size_t>(block)] * kSectorSize;
    const auto index = static_cast<std::size_t>(position / kArchiveFileSpan);
    const std::uint64_t tableOffset = position % kArchiveFileSpan;
    const std::string blockName = "block " + std::to_string(block) + " (songs " +
                                  std::to_string(block * 256 + 1) + " to " +
                                  std::to_string(block * 256 + 256) + ")";
    if (!files[index]) files[index] = opener.open(archiveFileName(static_cast<int>(index)));
    if (!files[index]) {
      return damaged(blockName + " lies in " + archiveFileName(static_cast<int>(index)) +
                     ", which cannot be opened");
    }
    RandomAccessFile& file = *files[index];
    std::array<std::uint32_t, 256> entries{};
    if (!readTable(file, tableOffset, entries)) {
      return damaged("the block table of " + blockName + " lies past the end of " +
                     archiveFileName(static_cast<int>(index)));
    }
    for (int entry = 0; entry < kBlockEntryCount; ++entry) {
      const auto number = static_cast<std::uint32_t>(block * 256 + entry + 1);
      const std::uint64_t start = tableOffset + entries[static_cast<std::size_t>(entry)];
      std::int64_t length = 0;
      if (entry + 1 < kBlockEntryCount) {
        length = static_cast<std::int32_t>(entries[static_cast<std::size_t>(entry) + 1] -
                                           entries[static_cast<std::size_t>(entry)]);
        if (length < 0) return damaged("song " + std::to_string(number) + " has a negative length");
      } else {
        Bytes header(kSectionHeaderSize);
        Bytes second(kSectionHeaderSize);
        if (!file.readAt(start, header)) continue;  // nothing after the block's end
        const std::uint32_t lyricLength = loadBe32(header.data());
        if (lyricLength > kArchiveFileSpan ||
            !file.readAt(start + kSectionHeaderSize + lyricLength, second)) {
          return damaged("song " + std::to_string(number) + " has a damaged lyric header");
        }
        const std::uint32_t eventLength = loadBe32(second.data());
        if (eventLength > kArchiveFileSpan) {
          return damaged("song " + std::to_string(number) + " has a damaged event header");
        }
        if (lyricLength == 0 && eventLength == 0) continue;  // the empty song: free
        length = 2 * kSectionHeaderSize + std::int64_t{lyricLength} + eventLength;
      }
      if (length == 0) continue;
      Bytes blob(static_cast<std::size_t>(length));
      if (!file.readAt(start, blob)) {
        return damaged("song " + std::to_string(number) + " runs past the end of " +
                       archiveFileName(static_cast<int>(index)));
      }
      songs[number] = std::move(blob);
    }
  }
  return ArchiveContentsResult::kRead;
}

}  // namespace zum
