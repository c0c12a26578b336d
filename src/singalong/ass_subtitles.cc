/*
 * Lays out timed lyrics as a complete subtitle script in one string. timelineToAss first works out
 * when each line appears and disappears, then writes the header, an optional title card and, line
 * by line, any countdown and the karaoke text. Timing must be finished before writing starts,
 * because line i can shorten the stay of line i - 2, which shares its row. Printed times are whole
 * centiseconds, rounded by centiseconds() and formatted by assTime().
 */
#include "singalong/ass_subtitles.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/console.h"

namespace zum {
namespace {

long long centiseconds(double seconds) { return std::llround(seconds * 100.0); }

// Braces open override blocks and a backslash starts a tag: lyrics keep
// neither.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '{':
        out += '(';
        break;
      case '}':
        out += ')';
        break;
      case '\\':
        out += '/';
        break;
      // A Dialogue entry is a single line of the file, so a line break inside a lyric would cut it
      // short.
      case '\n':
      case '\r':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

constexpr const char* kHeaderStart =
    "[Script Info]\n"
    "; Karaoke subtitles: each syllable fills with colour as it is sung.\n"
    "Title: ";

// The style names must match those passed to dialogue(). Upper and Lower are anchored at the
// bottom with margins of 150 and 70, and Countdown at 240 stands above both. A syllable fills from
// SecondaryColour to PrimaryColour, so the first is the colour of words not yet sung.
constexpr const char* kHeaderRest =
    "\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1280\n"
    "PlayResY: 720\n"
    "WrapStyle: 2\n"
    "ScaledBorderAndShadow: yes\n"
    "YCbCr Matrix: None\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Title,DejaVu Sans,64,&H00FFFFFF,&H00FFFFFF,&H00000000,&H96000000,-1,0,0,0,100,100,0,0,"
    "1,4,2,5,60,60,0,1\n"
    "Style: Upper,DejaVu Sans,52,&H00FF9B1E,&H00FFFFFF,&H00000000,&H96000000,-1,0,0,0,100,100,0,0,"
    "1,3,1,2,60,60,150,1\n"
    "Style: Lower,DejaVu Sans,52,&H00FF9B1E,&H00FFFFFF,&H00000000,&H96000000,-1,0,0,0,100,100,0,0,"
    "1,3,1,2,60,60,70,1\n"
    "Style: Countdown,DejaVu Sans,48,&H0000D7FF,&H0000D7FF,&H00000000,&H96000000,-1,0,0,0,100,100,"
    "0,0,1,3,1,2,60,60,240,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Text is the last field, so commas in it do no harm. It is written as given because it may carry
// override tags; callers must escape lyrics first.
void dialogue(std::string& out, long long start, long long end, const char* style,
              const std::string& text) {
  out += "Dialogue: 0," + assTime(start) + "," + assTime(end) + "," + style + ",,0,0,0,," + text +
         "\n";
}

}  // namespace

// Negative times become zero. For example, 372345 gives "1:02:03.45".
std::string assTime(long long cs) {
  if (cs < 0) cs = 0;
  return formatText("%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60,
                    cs % 100);
}

std::string timelineToAss(const LyricTimeline& timeline, const AssSettings& settings) {
  const std::vector<TimedLine>& lines = timeline.lines;
  if (lines.empty()) return {};
  const std::size_t count = lines.size();
  constexpr long long kMinimumLead = 20;  // a line shows at least 0.2 s before it is sung

  std::vector<long long> show(count);
  std::vector<long long> hide(count);
  for (std::size_t i = 0; i < count; ++i) hide[i] = centiseconds(lines[i].end + settings.holdSeconds);
  for (std::size_t i = 0; i < count; ++i) {
    const long long start = centiseconds(lines[i].start);
    // Shown with the line before it, once that one is being sung, but no
    // earlier than kEarliestSeconds ahead and at least the lead ahead.
    const long long latest = centiseconds(lines[i].start - settings.leadSeconds);
    show[i] = latest;
    if (i >= 1) {
      const long long earliest = centiseconds(lines[i].start - settings.earliestSeconds);
      // With the default settings, a line starting at 20 s has latest 1700 and earliest 1000. If
      // the line before starts at 15 s it shows at 1500, if at 5 s at 1000, and if at 18 s at
      // 1700, as the lead wins.
      show[i] = std::min(latest, std::max(earliest, centiseconds(lines[i - 1].start)));
    }
    show[i] = std::max<long long>(0, show[i]);
    if (i >= 2) {
      // The row is free once the line two before has gone.
      if (hide[i - 2] > start - kMinimumLead) {
        // Cuts the hold time but never the singing. If the older line ends at 10.00 s (hide 1060)
        // and this one starts at 10.50 s, the older one goes at 1030; had it ended at 10.40 s, it
        // would stay until 1040.
        hide[i - 2] = std::max(centiseconds(lines[i - 2].end), start - kMinimumLead);
      }
      show[i] = std::max(show[i], hide[i - 2]);
    }
  }

  std::string out = kHeaderStart + escaped(timeline.title()) + kHeaderRest;

  // The title card, when the first line leaves room for it.
  if (show[0] >= 150) dialogue(out, 0, show[0], "Title", escaped(timeline.title()));

  for (std::size_t i = 0; i < count; ++i) {
    const TimedLine& line = lines[i];
    const long long start = centiseconds(line.start);
    const bool afterBreak = i == 0 || line.start - lines[i - 1].end >= settings.breakSeconds;
    // Below 3 s the first digit would need a negative start. For a line at 1000, "3" runs 700 to
    // 800, "2" to 900 and "1" to 1000.
    if (afterBreak && start >= 300) {
      for (int n = 3; n >= 1; --n) {
        dialogue(out, start - n * 100, start - (n - 1) * 100, "Countdown", std::to_string(n));
      }
    }

    // Karaoke times count from the moment the entry appears, so this empty \k waits until
    // line.start. The syllables below stay in step only if the first of them starts there too.
    std::string text = formatText("{\\k%lld}", std::max<long long>(0, start - show[i]));
    for (std::size_t s = 0; s < line.syllables.size(); ++s) {
      const TimedSyllable& syllable = line.syllables[s];
      const long long at = centiseconds(syllable.start);
      const long long next =
          s + 1 < line.syllables.size() ? centiseconds(line.syllables[s + 1].start) : -1;
      long long fill = std::max<long long>(0, centiseconds(syllable.end) - at);
      // A syllable from 1000 to 1030 with the next at 1050 gives \kf30 and \k20, together the full
      // 50. If it ended at 1070, the fill would be cut to 50 with no \k, so an overlap does not
      // delay the next syllable.
      if (next >= 0) fill = std::min(fill, std::max<long long>(0, next - at));
      text += formatText("{\\kf%lld}", fill) + escaped(syllable.text);
      if (next >= 0 && next > at + fill) text += formatText("{\\k%lld}", next - at - fill);
    }
    // Alternating rows by parity is what makes line i - 2 the previous holder of this row in the
    // timing above.
    dialogue(out, show[i], std::max(hide[i], start + 1), i % 2 == 0 ? "Upper" : "Lower", text);
  }
  return out;
}

}  // namespace zum
