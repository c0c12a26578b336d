// Standard MIDI File writer. Every filled track slot becomes one track chunk,
// framed by the same leading time-signature and tempo events and a closing
// end-of-track event:
//
//   "MThd" 00 00 00 06 | 00 format | track count (16 bits) | 00 1B (27 ticks/quarter)
//   per filled slot, ascending:
//   "MTrk" | length = buffer + 19 |
//     00 FF 58 04 04 02 18 08   (4/4, 24 clocks per click, 8 32nds per quarter)
//     00 FF 51 03 07 00 00      (458,752 microseconds per quarter note)
//     buffer bytes              (its first byte is the delta of its first event)
//     00 FF 2F 00               (end of track)
//
// format is 1 when the low 16 bits of trackCount are above 1, else 0.
#pragma once

#include "common/bytes.h"
#include "midi/track_table.h"

namespace zum {

// The whole file image for the filled slots; empty when trackCount <= 0.
// Releases each track buffer once its chunk is built; the image takes over
// the buffer of the longest track (its bytes move up in place), so a long
// track costs no second buffer of its size.
Bytes buildMidiFile(TrackTable& table);

}  // namespace zum
