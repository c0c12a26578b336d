// Lyric part to lyric track. A lyric record is 4 bytes:
//   0: character code (0x0D marks a line break)   1: not interpreted
//   2: 16-bit little-endian time in ticks from the start of the song;
//      0 means at the time of the previous timed record.
// Each record becomes one lyric meta event on slot 0: delta, FF 05, length,
// the one or two transcoded bytes.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/console.h"
#include "midi/track_table.h"

namespace zum {

inline constexpr std::size_t kLyricRecordSize = 4;

// Walks the records of buffer (the decoded part: expectedLength + 10 bytes)
// from offset 0 while the next offset is below expectedLength, so at least
// one record is processed. A time below the track's current time (and not
// 0) is written with delta 0; the track time does not go back.
void convertLyrics(ByteSpan buffer, std::int32_t expectedLength, TrackTable& tracks,
                   Console& console);

}  // namespace zum
