// A Standard MIDI File (format 0 or 1) to the two decoded parts of an archive
// song, with a report of everything the archive could not keep as it was.
//
// Times: every event's absolute time in the source's own ticks goes through
// the source's tempo map (or its SMPTE rate) to microseconds and then to
// archive ticks, rounded to the nearest tick; absolute times are rounded, not
// deltas, so rounding never drifts.
// Tracks are merged in time order; events at the same time keep the order of
// their tracks, then their order within the track.
// Notes: a note-on is paired with the first unfinished note-on of the same
// channel and key (a note-on of velocity 0 is a note-off); its duration is
// the difference of the rounded times, clamped to 255 ticks. A note still
// sounding when the song ends ends there.
// Copied: control change, program change, channel pressure, pitch bend.
// System exclusive messages (F0) become system records, which ZUM2MIDI does
// not play back. Counted as dropped: polyphonic key pressure, F7 escapes,
// meta events other than tempo and the lyrics, note-offs without a note-on.
// Lyrics: from lyric events (FF 05) when the file has any; otherwise, when a
// text event (FF 01) starts with a karaoke "@" header line, from the text
// events of the track that holds the most text events other than "@" lines
// (the sung syllables: some writers put the headers in a track of their own,
// others beside the words), with "/" (new line) and "\" (new paragraph) at
// the start of a syllable; the first "@T" header is the title. Header lines
// and the text events of other tracks (labels) are not sung. A line feed or carriage return in a lyric
// also ends its line. Each line is ended by one 0x0D record, at the time of
// its last character. The song's lyric part always holds at least one record
// (the converter reads one even from an empty part): a song without lyrics
// gets a single 0x0D at tick 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "packer/lyric_text.h"

namespace zum {

struct PackOptions {
  LyricTextEncoding lyricEncoding;  // kind kAuto: detectLyricEncoding
};

struct PackReport {
  std::string title;  // from a karaoke "@T" line or the first track's name; UTF-8
  std::size_t notes = 0;
  std::size_t channelEvents = 0;  // control, program, pressure and pitch bend records
  std::size_t systemRecords = 0;  // sysex messages kept as system records
  std::size_t lyricRecords = 0;   // characters and line breaks
  std::size_t lyricLines = 0;
  std::string lyricSource;        // "lyric events", "karaoke text events" or "none"
  LyricTextEncoding lyricEncoding;  // as used
  std::size_t clampedNotes = 0;   // durations above 255 ticks cut to 255
  std::size_t unendedNotes = 0;   // notes without a note-off, ended at the song's end
  std::size_t bridges = 0;        // empty system records bridging gaps above 255 ticks
  std::map<std::string, std::size_t> dropped;  // by kind: "key pressure", "track name", ...
  std::map<std::u32string, std::size_t> missingCharacters;  // lyric characters without a code
  // Sung syllables the archive has no time for (after its last lyric tick),
  // in the source's text (UTF-8).
  std::vector<std::string> unplacedWords;
  // In a karaoke file, the text events outside the sung track (labels, or
  // words of a second voice), in UTF-8.
  std::vector<std::string> unsungTexts;
  std::vector<std::string> warnings;  // what the tolerant reader accepted
  std::uint32_t lastTick = 0;
};

struct PackedSong {
  Bytes lyricPart;
  Bytes eventPart;
  PackReport report;
};

// None, with a message naming the byte offset, when the file cannot be read
// or is not format 0 or 1.
std::optional<PackedSong> packMidiFile(ByteSpan file, const PackOptions& options,
                                       std::string& error);

}  // namespace zum
