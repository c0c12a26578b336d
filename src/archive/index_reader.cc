/*
 * Resolves song numbers to a file, offset and length by walking a two-level table on demand, and
 * words the messages for whatever cannot be reached. A lookup asks for its block; the first
 * request for a block loads its table, which in turn makes sure the top table has been loaded.
 * Outcomes are kept in the reader, failures included, so a table that could not be read is not
 * tried again. Blocks in the same data file share one stored file size. Failures travel in the
 * error fields of the block and the lookup.
 */
#include "archive/index_reader.h"

#include <limits>
#include <string>

#include "common/console.h"
#include "song/song_format.h"

namespace zum {

namespace {

Error unreadable(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message), {}, {}};
}

}  // namespace

std::string songLabel(std::uint32_t songNumber) {
  return formatText("song %05u", static_cast<unsigned>(songNumber));
}

std::string unreadableText(const std::string& what, std::uint32_t fileIndex, std::uint64_t size,
                           std::uint64_t offset) {
  return formatText("Unable to read %s from %s (0x%08llX bytes at offset 0x%08llX)", what.c_str(),
                    archiveFileName(static_cast<int>(fileIndex)).c_str(),
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset));
}

std::string aboveLimitText(std::uint32_t songNumber, std::uint32_t length, std::uint64_t limit) {
  return formatText("Song %05d is 0x%08X bytes long, above the limit of %llu bytes",
                    static_cast<int>(songNumber), length, static_cast<unsigned long long>(limit));
}

std::string negativeLengthText(std::uint32_t songNumber) {
  return formatText("Song %05d has a negative length: its block table entries are out of order",
                    static_cast<int>(songNumber));
}

Error IndexReader::readTopTable() {
  if (topError_) return *topError_;
  // Marks the read as done before it can fail; the failure paths below overwrite this empty error,
  // so later calls return the same result.
  topError_ = Error{};
  const auto file = files_.file(0);
  if (!file) {
    *topError_ = file.error();
    return *topError_;
  }
  std::array<std::uint8_t, kIndexTableSize> bytes{};
  if (!(*file)->readAt(kTopTableOffset, bytes)) {
    *topError_ = unreadable(ErrorKind::kCannotRead,
                            unreadableText("the top table", 0, kIndexTableSize, kTopTableOffset));
    return *topError_;
  }
  for (std::size_t i = 0; i < top_.size(); ++i) top_[i] = loadBe32(bytes.data() + 4 * i);
  return *topError_;
}

void IndexReader::readBlock(std::uint32_t blockIndex, Block& block) {
  // The block keeps absent false here, so its songs come out unreadable, not absent, even when
  // file 0 is missing.
  if (Error error = readTopTable()) {
    block.error = std::move(error);
    return;
  }
  const std::uint32_t sector = top_[blockIndex];
  if (sector == 0 && !rules_.readSectorZero) {
    block.absent = true;
    return;
  }
  // Sector 0x7FFF0 gives position 0x3FFF8000, exactly one file span, so the table is at offset 0
  // of file 1.
  const std::uint32_t position = sector << 11;  // wraps at 2^32 by design
  block.fileIndex = position / kArchiveFileSpan;
  block.offset = position % kArchiveFileSpan;
  const auto file = files_.file(block.fileIndex);
  if (!file) {
    block.error = file.error();
    block.absent = block.error.kind == ErrorKind::kNotFound;
    return;
  }
  auto& size = fileSizes_[block.fileIndex];
  // An unknown size becomes the largest value, so the end-of-file checks reject nothing and a
  // failed table read counts as unreadable, not absent.
  if (!size) size = (*file)->size().value_or(std::numeric_limits<std::uint64_t>::max());
  block.fileSize = *size;
  std::array<std::uint8_t, kIndexTableSize> bytes{};
  if (!(*file)->readAt(block.offset, bytes)) {
    block.error = unreadable(ErrorKind::kCannotRead,
                             unreadableText("block table " + std::to_string(blockIndex),
                                            block.fileIndex, kIndexTableSize, block.offset));
    block.absent = std::uint64_t{block.offset} + kIndexTableSize > block.fileSize;
    return;
  }
  for (std::size_t i = 0; i < block.entries.size(); ++i) {
    // Table-relative offsets become file offsets: 0x400 in a table at 0x1000 is stored as 0x1400.
    // Differences between entries stay the same, even if the sum wraps.
    block.entries[i] = loadBe32(bytes.data() + 4 * i) + block.offset;
  }
  block.usable = true;
}

// Takes the lookups findSong cannot settle inline: last entries, unusable blocks, failed checks
// and a lookup still holding an error. The lookup may be reused, so every field is reset first.
// songNumber must be in 1..65,536; 0 would wrap around in the subtraction below.
void IndexReader::findAnySong(std::uint32_t songNumber, SongLookup& lookup) {
  lookup.presence = SongPresence::kAbsent;
  lookup.placed = false;
  lookup.place = {};
  lookup.blockMissing = false;
  if (lookup.error) lookup.error = Error{};
  // Song 300 is entry 43 of block 1; song 256 is entry 255 of block 0.
  const std::uint32_t blockIndex = (songNumber - 1) / kBlockEntryCount;
  const std::uint32_t entry = (songNumber - 1) % kBlockEntryCount;
  const Block& b = block(blockIndex);
  if (!b.usable) {
    lookup.presence = b.absent ? SongPresence::kAbsent : SongPresence::kUnreadable;
    // A block with top-table entry 0 is absent without an error, so it does not count as missing.
    lookup.blockMissing = b.absent && b.error;
    lookup.error = b.error;
    // placed stays false: this is the block table's position, not a song's.
    lookup.place = {static_cast<std::uint8_t>(b.fileIndex), b.offset, 0};
    return;
  }
  const std::uint32_t start = b.entries[entry];
  if (start >= kArchiveFileSpan) {
    lookup.presence = SongPresence::kUnreadable;
    lookup.error = unreadable(ErrorKind::kDamaged, formatText("Song offset too large 0x%08X", start));
    return;
  }

  std::uint32_t length = 0;
  bool emptySong = false;
  if (entry + 1 < kBlockEntryCount) {
    // Unsigned on purpose: a start of 0x500 followed by 0x400 gives 0xFFFFFF00, which the sign
    // check below reads as -256.
    length = b.entries[entry + 1] - start;
  } else {
    // The last song of a block: its own section headers give its length.
    const auto file = files_.file(b.fileIndex);  // open: its block table was read
    const std::string song = songLabel(songNumber);
    std::int64_t total = std::int64_t{kEmptySongSize};
    std::uint64_t headerOffset = start;
    bool bothEmpty = true;
    // The order matters, because the event header is found only through the lyric length. With
    // compressed lengths 100 and 50 it lies at start + 112, and the total is 174.
    for (const char* section : {"lyric", "event"}) {
      std::array<std::uint8_t, kSectionHeaderSize> header{};
      const std::string what = std::string(section) + " section header of " + song;
      if (!(*file)->readAt(headerOffset, header)) {
        // Nothing at all after the block: a free entry.
        const bool nothing = headerOffset == start && start >= b.fileSize;
        lookup.presence = nothing ? SongPresence::kAbsent : SongPresence::kUnreadable;
        lookup.error = unreadable(ErrorKind::kCannotRead,
                                  unreadableText("the " + what, b.fileIndex, kSectionHeaderSize,
                                                 headerOffset));
        return;
      }
      const std::int32_t compressed = readSectionHeader(header, 0)->compressedLength;
      if (compressed < 0) {
        lookup.presence = SongPresence::kUnreadable;
        lookup.error = unreadable(
            ErrorKind::kDamaged,
            formatText("The %s holds a negative compressed length %08X, so the song's end is unknown",
                       what.c_str(), static_cast<unsigned>(compressed)));
        return;
      }
      bothEmpty = bothEmpty && compressed == 0;
      total += compressed;
      headerOffset += kSectionHeaderSize + static_cast<std::uint64_t>(compressed);
    }
    // Keeps the 64-bit sum from turning negative when it is narrowed to 32 bits and tested as
    // signed below.
    if (total > std::numeric_limits<std::int32_t>::max()) {
      lookup.presence = SongPresence::kUnreadable;
      lookup.error = unreadable(
          ErrorKind::kDamaged,
          formatText("The section headers of %s make it 0x%llX bytes long, too long to read",
                     song.c_str(), static_cast<unsigned long long>(total)));
      return;
    }
    length = static_cast<std::uint32_t>(total);
    // An empty last song still has the length of its two headers, so a zero-length test alone
    // would miss it.
    emptySong = bothEmpty;
  }

  // Set before the checks, so a song found absent or unreadable below still reports its place.
  lookup.placed = true;
  lookup.place = {static_cast<std::uint8_t>(b.fileIndex), start, length};
  // Must come before the size limit: as an unsigned number a negative length is huge and would be
  // reported as too large.
  if (static_cast<std::int32_t>(length) < 0) {
    lookup.presence = SongPresence::kUnreadable;
    lookup.error = unreadable(ErrorKind::kDamaged, negativeLengthText(songNumber));
  } else if (length == 0 || emptySong) {
    lookup.presence = SongPresence::kAbsent;
  } else if (length > rules_.maxSongSize) {
    lookup.presence = SongPresence::kUnreadable;
    lookup.error =
        unreadable(ErrorKind::kTooLarge, aboveLimitText(songNumber, length, rules_.maxSongSize));
  } else if (std::uint64_t{start} + length > b.fileSize) {
    lookup.presence = SongPresence::kUnreadable;
    lookup.error = unreadable(ErrorKind::kCannotRead,
                              unreadableText(songLabel(songNumber), b.fileIndex, length, start));
  } else {
    lookup.presence = SongPresence::kPresent;
  }
}

}  // namespace zum
