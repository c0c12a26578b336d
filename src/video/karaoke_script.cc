#include "video/karaoke_script.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace zum {

namespace {

// Centiseconds, the script's unit of time.
long long centiseconds(double seconds) { return std::llround(std::max(0.0, seconds) * 100); }

std::string clock(long long cs) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60,
                cs / 100 % 60, cs % 100);
  return text;
}

// Lyric text as script text: braces and backslashes would read as override
// tags, line breaks as breaks.
std::string scriptText(const std::string& text) {
  std::string out;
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
      case '\n':
      case '\r':
      case '\t':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::size_t letterCount(const std::string& text) {
  const auto letters = decodeUtf8(text);
  return letters ? letters->size() : text.size();
}

// A smaller font for a long line, so that it stays on one row: about 34
// letters of the bold 56-pixel face fit across the canvas.
std::string fitTag(std::size_t letters, int size) {
  constexpr std::size_t kFits = 34;
  if (letters <= kFits) return {};
  const int fitted = std::max(24, static_cast<int>(size * static_cast<double>(kFits) / static_cast<double>(letters)));
  return "\\fs" + std::to_string(fitted);
}

void dialogue(std::string& script, int layer, long long start, long long end, const char* style,
              const std::string& text) {
  if (end <= start) return;
  script += "Dialogue: " + std::to_string(layer) + "," + clock(start) + "," + clock(end) + "," +
            style + ",,0,0,0,," + text + "\n";
}

constexpr double kLead = 4.0;       // a line is on screen at least this long before it is sung
constexpr double kFirstLead = 3.0;  // the first line, after the title card
constexpr double kLinger = 0.4;     // and stays this long after
constexpr int kLineSize = 56;

}  // namespace

std::string karaokeScript(const LyricTimeline& timeline, double songSeconds,
                          const std::string& fontFamily) {
  std::string script =
      "[Script Info]\n"
      "ScriptType: v4.00+\n"
      "PlayResX: 1280\n"
      "PlayResY: 720\n"
      "WrapStyle: 2\n"
      "ScaledBorderAndShadow: yes\n"
      "YCbCr Matrix: TV.601\n"
      "\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
  // Sung words gold, waiting words white, both outlined in black.
  const std::string face = fontFamily;
  script += "Style: Upper," + face + "," + std::to_string(kLineSize) +
            ",&H0000D7FF,&H00FFFFFF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,3,2,2,40,40,150,1\n";
  script += "Style: Lower," + face + "," + std::to_string(kLineSize) +
            ",&H0000D7FF,&H00FFFFFF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,3,2,2,40,40,70,1\n";
  script += "Style: Title," + face +
            ",64,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,4,3,8,80,80,200,1\n";
  script += "Style: Count," + face +
            ",96,&H0000D7FF,&H0000D7FF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,4,3,2,40,40,260,1\n";
  script += "\n[Events]\n"
            "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  const auto& lines = timeline.lines;
  if (lines.empty()) return script;
  const long long songEnd = centiseconds(songSeconds);

  // Title card: from the start until the first line comes up, kFirstLead
  // before it is sung; none when that leaves too little time to read it.
  const double firstShown = std::max(0.0, lines.front().start - kFirstLead);
  const std::string title = scriptText(timeline.title());
  const long long titleEnd = centiseconds(firstShown);
  if (!title.empty() && titleEnd >= 150) {
    dialogue(script, 0, 0, titleEnd, "Title",
             "{\\fad(300,200)" + fitTag(letterCount(title), 64) + "}" + title);
  }

  // Countdowns: 3, 2, 1 in the last seconds before the first line and before
  // every line that follows a long break.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double gapStart = i == 0 ? 0.0 : lines[i - 1].end;
    if (i > 0 && lines[i].start - gapStart < kCountdownBreakSeconds) continue;
    for (int n = 3; n >= 1; --n) {
      const double from = lines[i].start - n;
      if (from < gapStart + 0.5) continue;
      dialogue(script, 1, centiseconds(from), centiseconds(from + 1.0), "Count", std::to_string(n));
    }
  }

  // The rows: line i on row i % 2, shown once the line before it is being
  // sung (or kLead before its own start, if that is earlier; after a long
  // break only kLead before) but not before the line two before it has left
  // the row; gone kLinger after it.
  std::vector<long long> shownUntil(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TimedLine& line = lines[i];
    const bool afterBreak = i > 0 && line.start - lines[i - 1].end >= kCountdownBreakSeconds;
    double from = i == 0       ? firstShown
                  : afterBreak ? line.start - kLead
                               : std::min(line.start - kLead, lines[i - 1].start);
    if (i >= 2) from = std::max(from, static_cast<double>(shownUntil[i - 2]) / 100.0);
    long long start = centiseconds(std::max(0.0, from));
    long long end = std::min(songEnd, centiseconds(line.end + kLinger));
    if (i + 2 < lines.size()) {
      // Off the row before the line after next is due there.
      end = std::min(end, std::max(centiseconds(line.end), centiseconds(lines[i + 2].start - 1.0)));
    }
    start = std::min(start, centiseconds(line.start));
    shownUntil[i] = end;
    std::string text = "{" + fitTag(letterCount(line.text()), kLineSize) + "}";
    if (text == "{}") text.clear();
    // \k for the wait before the first syllable, \kf for each syllable (its
    // fill lasting until the next starts, or its own end at the line's end).
    long long at = start;
    const long long first = centiseconds(line.syllables.front().start);
    if (first > at) text += "{\\k" + std::to_string(first - at) + "}";
    at = std::max(at, first);
    for (std::size_t s = 0; s < line.syllables.size(); ++s) {
      const TimedSyllable& syllable = line.syllables[s];
      const long long until = s + 1 < line.syllables.size()
                                  ? centiseconds(line.syllables[s + 1].start)
                                  : std::max(centiseconds(syllable.end), centiseconds(syllable.start) + 1);
      const long long length = std::max(0LL, until - at);
      text += "{\\kf" + std::to_string(length) + "}" + scriptText(syllable.text);
      at += length;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    dialogue(script, 0, start, end, i % 2 == 0 ? "Upper" : "Lower", text);
  }
  return script;
}

}  // namespace zum
