// The singing-game song text (UltraStar .txt), UTF-8, from the timeline of
// the sung words.
//
// Header: #TITLE (the first lyric line), #ARTIST when one is given, #MP3 and
// #AUDIO (the audio file beside it), #BPM and #GAP. The format counts beats
// of 60 / (4 * BPM) seconds from #GAP milliseconds; with #GAP:0 and #BPM
// 405000000 / 458752 (written to ten decimals) one beat is one archive tick,
// so every note starts on its syllable's tick (the rounding of the BPM moves
// a note by less than a microsecond in an hour).
//
// One note line per syllable: ": start length pitch text", the pitch in
// semitones from C4 (MIDI key 60). A syllable without a melody note is a
// freestyle note ("F", not scored) at the pitch of the nearest sung note.
// Each line of the lyrics ends with "- beat" (where the line ends, before
// the next one starts), and the file with "E".
#pragma once

#include <string>

#include "lyrics/lyric_timeline.h"

namespace zum {

struct UltraStarHeader {
  std::string artist;     // left out when empty
  std::string audioFile;  // the audio file's name, beside the text file
};

// The BPM header value that makes one beat one archive tick.
inline constexpr double kUltraStarBpm =
    15e6 * kTicksPerQuarter / static_cast<double>(kMicrosecondsPerQuarter);  // 405000000 / 458752

// The whole file; empty when the timeline has no line.
std::string timelineToUltraStar(const LyricTimeline& timeline, const UltraStarHeader& header);

}  // namespace zum
