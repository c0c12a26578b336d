#include "archive/song_index.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string>


namespace zum {

namespace {

// Songs are read in pieces of this size, so a damaged length never makes us
// allocate far more than the file really holds before the short read shows.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

std::string songLabel(std::uint32_t songNumber) {
  char label[32];
  std::snprintf(label, sizeof label, "song %05u", static_cast<unsigned>(songNumber));
  return label;
}

// Fills out from the file of fileIndex, or names what could not be read and
// where. out is never used after a failed read.
bool readOrReport(RandomAccessFile& file, std::uint32_t fileIndex, std::uint64_t offset,
                  MutableByteSpan out, const std::string& what, Console& console) {
  if (file.readAt(offset, out)) return true;
  console.print("Unable to read %s from %s (0x%08llX bytes at offset 0x%08llX)\n", what.c_str(),
                archiveFileName(static_cast<int>(fileIndex)).c_str(),
                static_cast<unsigned long long>(out.size()),
                static_cast<unsigned long long>(offset));
  return false;
}

// The length of the last song of a block, which has no next block-table
// entry: both section headers say how long their streams are.
std::optional<std::uint32_t> lastSongLength(RandomAccessFile& file, std::uint32_t fileIndex,
                                            std::uint32_t start, std::uint32_t songNumber,
                                            Console& console) {
  const std::string song = songLabel(songNumber);
  std::int64_t total = 2 * static_cast<std::int64_t>(kSectionHeaderSize);
  std::uint64_t headerOffset = start;
  for (const char* section : {"lyric", "event"}) {
    std::array<std::uint8_t, kSectionHeaderSize> header{};
    const std::string what = std::string(section) + " section header of " + song;
    if (!readOrReport(file, fileIndex, headerOffset, header, "the " + what, console)) {
      return std::nullopt;
    }
    const auto compressed = static_cast<std::int32_t>(loadBe32(header.data()));
    if (compressed < 0) {
      console.print(
          "The %s holds a negative compressed length %08X, so the song's end is unknown\n",
          what.c_str(), static_cast<unsigned>(compressed));
      return std::nullopt;
    }
    total += compressed;
    headerOffset += kSectionHeaderSize + static_cast<std::uint64_t>(compressed);
  }
  if (total > std::numeric_limits<std::int32_t>::max()) {
    console.print("The section headers of %s make it 0x%llX bytes long, too long to read\n",
                  song.c_str(), static_cast<unsigned long long>(total));
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(total);
}

}  // namespace

std::uint32_t extractSong(ArchiveFileSet& files, std::uint32_t songNumber, Console& console,
                          SongBlob& blob, std::uint64_t maxSongSize) {
  blob.clear();
  if (songNumber < 1 || songNumber > kMaxSongNumber) {
    console.print("Song number %u is out of range (1 to %lld)\n", songNumber,
                  static_cast<long long>(kMaxSongNumber));
    return 0;
  }
  const std::uint32_t block = (songNumber - 1) / kBlockEntryCount;
  const std::uint32_t entry = (songNumber - 1) % kBlockEntryCount;

  files.clearCache();

  RandomAccessFile* topFile = files.openArchiveFile(kTopTableOffset, console);
  if (topFile == nullptr) return 0;
  std::array<std::uint8_t, kIndexTableSize> table{};
  if (!readOrReport(*topFile, 0, kTopTableOffset, table, "the top table", console)) return 0;
  // Sector number to byte position; the shift wraps at 2^32 by design.
  const std::uint32_t blockPosition = loadBe32(table.data() + 4 * block) << 11;

  const std::uint32_t fileIndex = blockPosition / kArchiveFileSpan;
  const std::uint32_t blockOffset = blockPosition % kArchiveFileSpan;
  RandomAccessFile* blockFile = files.openArchiveFile(blockPosition, console);
  if (blockFile == nullptr) return 0;
  // Whatever happens from here, the block table's file is closed on return.
  struct CloseOnReturn {
    ArchiveFileSet& files;
    std::uint32_t position;
    ~CloseOnReturn() { files.closeArchiveFile(position); }
  } closeBlockFile{files, blockPosition};

  if (!readOrReport(*blockFile, fileIndex, blockOffset, table,
                    "block table " + std::to_string(block), console)) {
    return 0;
  }
  const std::uint32_t start = loadBe32(table.data() + 4 * entry) + blockOffset;
  if (start >= kArchiveFileSpan) {
    console.print("Song offset too large 0x%08X\n", start);
    return 0;
  }

  std::uint32_t length = 0;
  if (entry + 1 < kBlockEntryCount) {
    const std::uint32_t next = loadBe32(table.data() + 4 * (entry + 1)) + blockOffset;
    length = next - start;
  } else {
    const auto computed = lastSongLength(*blockFile, fileIndex, start, songNumber, console);
    if (!computed) return 0;
    length = *computed;
  }

  console.print("Song %05d, Offset:0x%08X, Length:0x%08X\n", static_cast<int>(songNumber), start,
                length);
  if (static_cast<std::int32_t>(length) < 0) {
    console.print("Song %05d has a negative length: its block table entries are out of order\n",
                  static_cast<int>(songNumber));
    return 0;
  }
  if (length == 0) return 0;
  if (length > maxSongSize) {
    console.print("Song %05d is 0x%08X bytes long, above the limit of %llu bytes\n",
                  static_cast<int>(songNumber), length,
                  static_cast<unsigned long long>(maxSongSize));
    return 0;
  }

  Bytes data;
  while (data.size() < length) {
    const std::size_t done = data.size();
    const std::size_t piece = std::min<std::size_t>(kReadPiece, length - done);
    data.resize(done + piece);
    if (!blockFile->readAt(std::uint64_t{start} + done, MutableByteSpan(data).subspan(done))) {
      console.print("Unable to read %s from %s (0x%08X bytes at offset 0x%08X)\n",
                    songLabel(songNumber).c_str(),
                    archiveFileName(static_cast<int>(fileIndex)).c_str(), length, start);
      return 0;
    }
  }
  blob = std::move(data);
  return length;
}

}  // namespace zum
