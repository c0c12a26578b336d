// Event part to event track (slot 1). An event record (song/song_format.h) is
// 5 bytes:
//   0: delta (ticks since the previous record)   1: duration (notes only)
//   2: status (kind in the high four bits, channel in the low four)
//   3: data 1   4: data 2
// Kind 0x00 is a note with a duration (note-on now, note-off queued), 0xB0
// control change, 0xC0 program change, 0xD0 channel pressure, 0xE0 pitch
// bend. A status with kind 0xF0 starts a variable-length system record that
// runs to the first 0xF7 at or after it. Every output event carries its own
// status byte.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/console.h"
#include "events/pending_note_off_queue.h"
#include "midi/track_table.h"
#include "song/song_format.h"

namespace zum {

// State of one event conversion.
struct EventConversion {
  TrackTable& tracks;
  PendingNoteOffQueue& queue;
  Console& console;
  // Absolute time in ticks of the last record processed; never decreases.
  std::int32_t midiClock = 0;
  // Ticks of records that produced no event, added to the next delta
  // written on slot 1 so that every later event keeps its time.
  std::int32_t carriedDelta = 0;
  // Set when a record held a data byte above 127 (only a damaged part has
  // one; such a record gives no event), or when the clock would pass
  // 0x0FFFFF00 ticks, past which a delta may have no four-byte form (the
  // conversion ends there).
  bool damaged = false;
};

// Walks the records of buffer (the decoded part: expectedLength + 10 bytes)
// while the position is below expectedLength (at least one record). A system
// record without its 0xF7 takes the rest of the buffer and ends the walk.
void convertEvents(ByteSpan buffer, std::int32_t expectedLength, EventConversion& state);

// Appends the note-offs still queued, in time order.
void flushNoteOffs(EventConversion& state);

}  // namespace zum
