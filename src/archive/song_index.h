// Song extraction for the plain command, through the index reader (see
// archive/index_reader.h for the index and the rule for the last song of a
// block). The plain command reads what the index says as it always has: a
// block table at sector 0 too, and the empty song after a block's songs is
// extracted (it converts to a file without events).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/archive_file_set.h"
#include "archive/index_reader.h"
#include "common/bytes.h"
#include "common/console.h"
#include "song/song_format.h"

namespace zum {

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
