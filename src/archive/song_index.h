// Song extraction through the two-level index.
//
// file 0, byte 512: topTable, 256 big-endian sector numbers; block table b
//   lies at archive position entry * 2048 (mod 2^32).
// at a block table: 256 big-endian song offsets, relative to the start of the
//   block table and within the same file.
// Song n (1..65,536) is entry k = (n - 1) % 256 of block b = (n - 1) / 256.
// Its bytes run from blockTable[k] to blockTable[k + 1]; the last song of a
// block (k = 255) has no next entry and ends where its own section headers
// say: 24 + CL(lyric) + CL(event).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/archive_file_set.h"
#include "common/bytes.h"
#include "common/console.h"

namespace zum {

inline constexpr std::uint32_t kTopTableOffset = 512;
inline constexpr int kBlockEntryCount = 256;
// The top table and every block table: 256 four-byte entries.
inline constexpr std::size_t kIndexTableSize = 4 * kBlockEntryCount;
// Each of a song's two sections starts with CL, UL and 4 uninterpreted bytes.
inline constexpr std::uint32_t kSectionHeaderSize = 12;
inline constexpr std::int64_t kMaxSongNumber = 65536;
// Largest song read by default: far above any real song, while a damaged
// index can claim up to 2 GiB.
inline constexpr std::uint64_t kDefaultMaxSongSize = std::uint64_t{256} << 20;

// The bytes of one song as read from the archive (lyric section, then event
// section; see the driver for their layout).
using SongBlob = Bytes;

// Finds song songNumber (1..65,536; another number is refused with
// "Song number N is out of range (1 to 65536)\n") and reads its bytes into blob. Returns the byte count, or 0
// when it cannot be extracted (after printing why; the caller adds its own
// "Unable to extract song %s\n"). On success prints
// "Song %05d, Offset:0x%08X, Length:0x%08X\n". A song longer than
// maxSongSize is refused after that line, before anything is read.
std::uint32_t extractSong(ArchiveFileSet& files, std::uint32_t songNumber,
                          Console& console, SongBlob& blob,
                          std::uint64_t maxSongSize = kDefaultMaxSongSize);

}  // namespace zum
