// The timeline of the sung words: every lyric layout, the subtitles, the
// singing-game file and the audio-side views of a song read the words from
// here, built once per song.
//
// From the lyric records (lyric_track.h): a syllable is a run of records at
// one time (a record with time 0, or one whose time went back, is at the time
// of the last timed record), ended by a change of time or by a line break
// record (0x0D or 0x0A). The records' own sequence is kept as `pieces`, which
// the MIDI layouts write event by event.
//
// From the notes of the song: the melody is the channel whose note onsets fall
// on the syllables' times most often (within one tick; channel 10, the drums,
// never counts), and each sung syllable carries the melody note sounding at
// its time. A syllable ends where the next one of its line starts, or earlier
// at its note's end, and never lasts past its line: a line ends at its timed
// line break, or where the next line starts.
//
// Times are in ticks of the archive's clock (27 to a quarter note at 458,752
// microseconds a quarter, 458,752/27 microseconds a tick) and in seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "song/song_format.h"

namespace zum {

// Seconds of one archive tick (the song format's tick base).
inline constexpr double kTimelineSecondsPerTick = kSecondsPerTick;

inline double ticksToSeconds(std::uint32_t ticks) { return ticks * kTimelineSecondsPerTick; }

// One run of records as the archive holds it.
struct LyricPiece {
  std::uint32_t tick = 0;
  Bytes codes;                 // the archive's codes, the line break record not among them
  std::uint8_t lineBreak = 0;  // the line break record that ended the piece (0 when none)
};

// A note of the song, in archive ticks.
struct TimelineNote {
  std::uint32_t tick = 0;
  std::uint32_t endTick = 0;  // where it is released (at least tick)
  std::uint8_t channel = 0;   // 0-based; 9 is the drums
  std::uint8_t key = 0;
};

struct TimedSyllable {
  std::string text;  // UTF-8 (NFC), the blanks that follow it in its line included
  std::uint32_t tick = 0;
  std::uint32_t endTick = 0;
  double start = 0;  // seconds
  double end = 0;
  int note = -1;  // the melody note's MIDI key sung on it; -1 when none sounds
};

struct TimedLine {
  std::vector<TimedSyllable> syllables;  // at least one
  std::uint32_t tick = 0;      // of the first syllable
  std::uint32_t endTick = 0;   // of the last
  double start = 0;
  double end = 0;

  // The line's words without the blanks at its end.
  std::string text() const;
};

struct LyricTimeline {
  std::vector<LyricPiece> pieces;  // every run of records, in record order
  std::vector<TimedLine> lines;    // the lines holding more than blanks
  int melodyChannel = -1;          // 0-based; -1 when no channel's onsets meet a syllable

  bool empty() const { return lines.empty(); }
  std::size_t syllableCount() const;
  // The first line's text; empty when there is none.
  std::string title() const;
};

// The notes of a Standard MIDI File image (any track, ticks as the file has
// them), sorted by onset then channel then key. A note-off (or a note-on of
// velocity 0) ends the earliest open note of its channel and key; notes still
// open end at their track's end. An unreadable image gives no notes.
std::vector<TimelineNote> notesOfMidiFile(ByteSpan midiFile);

// The runs of records below expectedLength in lyricPart (a partial last
// record reads its missing bytes as 0).
std::vector<LyricPiece> lyricPieces(ByteSpan lyricPart, std::int32_t expectedLength);

// The timeline of pieces (as lyricPieces gives them), with the melody chosen
// among notes (sorted as notesOfMidiFile gives them).
LyricTimeline buildLyricTimeline(std::vector<LyricPiece> pieces,
                                 std::span<const TimelineNote> notes);

// The timeline of the records below expectedLength in lyricPart (a partial
// last record reads its missing bytes as 0), with the melody chosen among
// notes (sorted as notesOfMidiFile gives them).
LyricTimeline buildLyricTimeline(ByteSpan lyricPart, std::int32_t expectedLength,
                                 std::span<const TimelineNote> notes = {});

// The same with the notes read from the song's MIDI file image.
LyricTimeline buildLyricTimeline(ByteSpan lyricPart, std::int32_t expectedLength,
                                 ByteSpan midiFile);

// The timeline as JSON text:
//   {"secondsPerTick": ..., "melodyChannel": 1..16 or null,
//    "lines": [{"start", "end", "tick", "endTick", "text",
//               "syllables": [{"text", "start", "end", "tick", "endTick",
//                              "note": key or null}]}]}
std::string timelineToJson(const LyricTimeline& timeline);

}  // namespace zum
