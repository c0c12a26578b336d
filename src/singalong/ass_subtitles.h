// Karaoke subtitles in Advanced SubStation Alpha (v4.00+), UTF-8, from the
// timeline of the sung words.
//
// Two lines are on screen, in two rows that take turns: a line appears in
// its row when the line before it starts to be sung (at least leadSeconds
// and at most earliestSeconds before its own first syllable, and once the
// line that held the row two lines before has gone) and each syllable fills
// with the sung colour over its time with \kf; the gap before the next
// syllable is a plain \k. Every time is on the format's centisecond grid,
// each syllable's start rounded from its own exact time (not summed from
// rounded lengths), so no syllable is off by more than 5 ms.
//
// Before the first line, when there is room, the first lyric line is shown
// alone as a title card; a countdown ("3", "2", "1") runs in the last three
// seconds before the first line and before a line that follows an
// instrumental break of kBreakSeconds or more. The font is DejaVu Sans,
// which holds every Vietnamese letter (Debian's fonts-dejavu-core).
#pragma once

#include <string>

#include "lyrics/lyric_timeline.h"

namespace zum {

struct AssSettings {
  double leadSeconds = 3.0;       // a line is shown at least this long before it is sung
  double earliestSeconds = 10.0;  // and at most this long
  double breakSeconds = 8.0;   // a silence this long gets a countdown after it
  double holdSeconds = 0.6;    // how long a sung line stays
};

// The whole file; empty when the timeline has no line.
std::string timelineToAss(const LyricTimeline& timeline, const AssSettings& settings = {});

// "H:MM:SS.cc" for centiseconds.
std::string assTime(long long centiseconds);

}  // namespace zum
