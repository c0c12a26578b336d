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

#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/console.h"
#include "midi/track_table.h"

namespace zum {

// The whole file image for the filled slots; empty when trackCount <= 0.
// Releases each track buffer once its chunk is built.
Bytes buildMidiFile(TrackTable& table);

enum class MidiWriteResult {
  kWritten,      // the file is complete under its final name
  kNothingToDo,  // trackCount <= 0: no file written
  kFailed,       // reported on the console; no file of that name was created
                 // or replaced
};

// Writes "<songNumberText>.mid" into directory (the current directory when
// empty). The image goes to a temporary file in the same directory that is
// renamed over the final name only once it is written and closed without
// error, so an existing file of that name survives every failure.
// Failures print "Cannot open output file %s\n" (the file cannot be created;
// the system's reason goes to the console's diagnostics, standard error)
// or a message naming the write, close or rename error. A text longer than
// 251 characters, or one holding a slash or a zero byte, is refused with a
// message before anything is created.
MidiWriteResult writeMidiFile(std::string_view songNumberText, TrackTable& table,
                              Console& console, const std::string& directory = {});

// True when "<songNumberText>.mid" (or another extension of at most four
// characters) is a plain file name of at most 255 bytes; otherwise prints why
// not ("Song number text too long for a file name ..." or "... is not a plain
// file name") and returns false.
bool isPlainSongFileStem(std::string_view songNumberText, Console& console);

// The same for a file image already built (kNothingToDo when it is empty),
// named "<songNumberText><extension>" (".kar" for the karaoke layout).
MidiWriteResult writeMidiImage(std::string_view songNumberText, ByteSpan image, Console& console,
                               const std::string& directory = {},
                               std::string_view extension = ".mid");

}  // namespace zum
