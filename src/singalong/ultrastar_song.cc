#include "singalong/ultrastar_song.h"

#include <algorithm>
#include <vector>

#include "common/console.h"

namespace zum {
namespace {

// Header values end at the line; note texts hold no line break either.
std::string oneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// The pitch of each syllable in order: its melody note, or for one without,
// the nearest syllable's (the one before when both are as near); 60 (C4)
// when no syllable of the song has one.
std::vector<int> pitches(const LyricTimeline& timeline, std::vector<bool>& sung) {
  std::vector<int> keys;
  for (const TimedLine& line : timeline.lines) {
    for (const TimedSyllable& syllable : line.syllables) keys.push_back(syllable.note);
  }
  sung.assign(keys.size(), false);
  std::vector<int> filled = keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    sung[i] = keys[i] >= 0;
    if (sung[i]) continue;
    int found = -1;
    for (std::size_t d = 1; d < keys.size() && found < 0; ++d) {
      if (i >= d && keys[i - d] >= 0) {
        found = keys[i - d];
      } else if (i + d < keys.size() && keys[i + d] >= 0) {
        found = keys[i + d];
      }
    }
    filled[i] = found < 0 ? 60 : found;
  }
  return filled;
}

}  // namespace

std::string timelineToUltraStar(const LyricTimeline& timeline, const UltraStarHeader& header) {
  if (timeline.lines.empty()) return {};
  std::string out;
  out += "#TITLE:" + oneLine(timeline.title()) + "\n";
  if (!header.artist.empty()) out += "#ARTIST:" + oneLine(header.artist) + "\n";
  out += "#LANGUAGE:Vietnamese\n";
  out += "#MP3:" + oneLine(header.audioFile) + "\n";
  out += "#AUDIO:" + oneLine(header.audioFile) + "\n";
  out += formatText("#BPM:%.10f\n", kUltraStarBpm);
  out += "#GAP:0\n";

  std::vector<bool> sung;
  const std::vector<int> keys = pitches(timeline, sung);
  std::size_t index = 0;
  const auto& lines = timeline.lines;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    for (const TimedSyllable& syllable : lines[l].syllables) {
      const std::uint32_t length = std::max<std::uint32_t>(1, syllable.endTick - syllable.tick);
      std::string text = oneLine(syllable.text);
      if (text.empty()) text = " ";
      out += formatText("%c %u %u %d ", sung[index] ? ':' : 'F', syllable.tick, length,
                        keys[index] - 60);
      out += text + "\n";
      ++index;
    }
    if (l + 1 < lines.size()) {
      // The line's end, or the next line's start when that comes first.
      const TimedSyllable& last = lines[l].syllables.back();
      const std::uint32_t end = last.tick + std::max<std::uint32_t>(1, last.endTick - last.tick);
      out += formatText("- %u\n", std::min(end, lines[l + 1].tick));
    }
  }
  out += "E\n";
  return out;
}

}  // namespace zum
