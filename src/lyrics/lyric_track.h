// Lyric part to lyric track. The lyric record (4 bytes: code, a byte not
// interpreted, 16-bit little-endian time) is laid out in song/song_format.h.
// Each record becomes one lyric meta event on slot 0: delta, FF 05, length,
// the one or two transcoded bytes.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/console.h"
#include "midi/track_table.h"
#include "song/song_format.h"

namespace zum {

// Walks the records of buffer (the decoded part: expectedLength + 10 bytes)
// from offset 0 while the next offset is below expectedLength, so at least
// one record is processed. A time below the track's current time (and not
// 0) is written with delta 0; the track time does not go back.
void convertLyrics(ByteSpan buffer, std::int32_t expectedLength, TrackTable& tracks,
                   Console& console);

}  // namespace zum
