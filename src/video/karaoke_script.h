// The karaoke screen as an Advanced SubStation Alpha script, from the timeline
// of the sung words, for libass to draw:
//   - a title card (the first lyric line, large, in the middle) until the
//     singing is near;
//   - two rows of words in the bottom third; lines take the rows in turn, so
//     the next line is on screen before it is sung, and each syllable fills
//     with colour from left to right while it is sung (\kf);
//   - a countdown (3, 2, 1) over the rows in the last seconds before the first
//     line and before a line that follows a long instrumental break.
// The script is laid out on a 1280 x 720 canvas; libass scales it to the
// video's size.
#pragma once

#include <string>

#include "lyrics/lyric_timeline.h"

namespace zum {

// Breaks without singing at least this long get a countdown before the
// singing comes back.
inline constexpr double kCountdownBreakSeconds = 8.0;

// The script for a song lasting songSeconds (the sound's length); fontFamily
// names the font the styles ask for.
std::string karaokeScript(const LyricTimeline& timeline, double songSeconds,
                          const std::string& fontFamily = "DejaVu Sans");

}  // namespace zum
