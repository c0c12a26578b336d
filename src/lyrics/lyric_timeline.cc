/*
 * Turns the raw lyric records into timed lines of syllables and joins them to the notes of the
 * song. Records are first cut into pieces, the pieces are gathered into lines, the lines pick a
 * melody channel, and a last pass gives each syllable its note, its end and its times in seconds.
 * The order matters: the melody can be chosen only once the syllables' ticks are known, and ends
 * need the following syllable or line. The note searches are binary, so notes must come sorted by
 * onset. The JSON writer only reads the finished timeline.
 */
#include "lyrics/lyric_timeline.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "lyrics/lyric_track.h"
#include "lyrics/lyric_unicode.h"
#include "midi/midi_reader.h"

namespace zum {
namespace {

constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr int kDrumChannel = 9;
// A note onset this close to a syllable (in ticks, either way) is on it.
constexpr std::uint32_t kOnsetTolerance = 1;
// The longest a line's last syllable lasts without a note, a timed line
// break or a next line to end it: one second.
constexpr std::uint32_t kLastSyllableTicks = 59;

bool isLineBreak(std::uint8_t code) { return code == kCarriageReturn || code == kLineFeed; }

}  // namespace

// Walks the records with a running time that never goes back, and starts a piece when that time
// moves on or the piece before was closed by a line break. For example 'a' at 10, a carriage
// return at 0 and 'b' at 0 give two pieces, both at tick 10: "a" with its break, then "b".
std::vector<LyricPiece> lyricPieces(ByteSpan buffer, std::int32_t expectedLength) {
  std::vector<LyricPiece> pieces;
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  pieces.reserve(end / kLyricRecordSize / 3 + 1);
  std::uint32_t time = 0;
  bool open = false;
  for (std::size_t offset = 0; offset < end; offset += kLyricRecordSize) {
    const std::uint8_t code = byteOrZero(buffer, offset);
    const std::uint32_t recordTime = std::uint32_t{byteOrZero(buffer, offset + 2)} |
                                     (std::uint32_t{byteOrZero(buffer, offset + 3)} << 8);
    if (recordTime > time) time = recordTime;
    // The open flag is tested as well as the tick, because a record after a line break often
    // shares its tick and would otherwise join the piece already ended.
    if (!open || pieces.back().tick != time) {
      pieces.push_back({time, {}, 0});
      open = true;
    }
    if (isLineBreak(code)) {
      pieces.back().lineBreak = code;
      open = false;
    } else {
      pieces.back().codes.push_back(code);
    }
  }
  return pieces;
}

namespace {

std::string textOf(const LyricPiece& piece) {
  std::string text;
  for (const std::uint8_t code : piece.codes) {
    // Control codes add no text, so a piece made only of them counts as blank.
    if (code >= 0x20) text += lyricCodeUtf8(code);
  }
  return text;
}

// Also true for an empty string, which is what a piece holding just a line break gives.
bool isBlank(const std::string& text) { return text.find_first_not_of(' ') == std::string::npos; }

// The lines of sung syllables, each with its timed line break (the tick of a
// break that came after the line's last syllable, else none).
struct RawLine {
  TimedLine line;
  std::optional<std::uint32_t> breakTick;
};

// Collects syllables into a current line until a piece carries a break. Blank pieces never become
// syllables: they lengthen the text of the syllable before them, or vanish at the start of a line.
// A line without syllables is not returned, so callers may use front() and back() on the
// syllables.
std::vector<RawLine> linesOf(const std::vector<LyricPiece>& pieces) {
  std::vector<RawLine> lines;
  RawLine current;
  const auto endLine = [&](const LyricPiece* breakPiece) {
    if (!current.line.syllables.empty()) {
      auto& last = current.line.syllables.back().text;
      last.erase(last.find_last_not_of(' ') + 1);
      // A break at the syllable's own tick is not a timed one, as it would leave the syllable no
      // length. For "ta" and its break both at 30, the end is found later from the note or the
      // next line.
      if (breakPiece != nullptr && breakPiece->tick > current.line.syllables.back().tick) {
        current.breakTick = breakPiece->tick;
      }
      lines.push_back(std::move(current));
    } else if (breakPiece != nullptr && !lines.empty() && !lines.back().breakTick &&
               breakPiece->tick > lines.back().line.syllables.back().tick) {
      lines.back().breakTick = breakPiece->tick;  // a timed empty line ends the line before
    }
    // The reset is needed after the move too: a moved-from optional still holds its value, so the
    // old breakTick would pass to the next line.
    current = RawLine{};
  };
  for (const LyricPiece& piece : pieces) {
    std::string text = textOf(piece);
    auto& syllables = current.line.syllables;
    if (isBlank(text)) {
      if (!syllables.empty()) syllables.back().text += text;
    } else {
      // Only the first syllable loses its leading blanks; in later ones they separate words.
      if (syllables.empty()) text.erase(0, text.find_first_not_of(' '));
      TimedSyllable syllable;
      syllable.text = std::move(text);
      syllable.tick = piece.tick;
      syllables.push_back(std::move(syllable));
    }
    if (piece.lineBreak != 0) endLine(&piece);
  }
  // The last line may have no break record, so it is closed here.
  endLine(nullptr);
  return lines;
}

// The channel whose onsets meet the most syllables; -1 when none meets one.
int chooseMelody(const std::vector<RawLine>& lines, std::span<const TimelineNote> notes) {
  std::array<std::size_t, 16> hits{};
  for (const RawLine& line : lines) {
    for (const TimedSyllable& syllable : line.line.syllables) {
      // The ticks are unsigned, so a syllable at tick 0 must not have the tolerance subtracted.
      const std::uint32_t from = syllable.tick > kOnsetTolerance ? syllable.tick - kOnsetTolerance : 0;
      auto it = std::lower_bound(notes.begin(), notes.end(), from,
                                 [](const TimelineNote& n, std::uint32_t t) { return n.tick < t; });
      // One flag per channel and syllable, so a chord of three notes on a syllable counts as one
      // hit, not three.
      std::array<bool, 16> met{};
      for (; it != notes.end() && it->tick <= syllable.tick + kOnsetTolerance; ++it) {
        if (it->channel != kDrumChannel && it->channel < 16) met[it->channel] = true;
      }
      for (std::size_t c = 0; c < 16; ++c) hits[c] += met[c] ? 1u : 0u;
    }
  }
  int best = -1;
  std::size_t bestHits = 0;
  for (std::size_t c = 0; c < 16; ++c) {
    // The strict comparison gives a tie to the lowest channel and leaves -1 when no channel has a
    // hit.
    if (hits[c] > bestHits) {
      bestHits = hits[c];
      best = static_cast<int>(c);
    }
  }
  return best;
}

// The melody note sounding at tick: the one started last at or before it
// (or just after, within the tolerance) and not yet released; the highest
// key among notes started together.
const TimelineNote* noteAt(std::span<const TimelineNote> melody, std::uint32_t tick) {
  auto it = std::upper_bound(melody.begin(), melody.end(), tick + kOnsetTolerance,
                             [](std::uint32_t t, const TimelineNote& n) { return t < n.tick; });
  const TimelineNote* found = nullptr;
  while (it != melody.begin()) {
    --it;
    if (found != nullptr && it->tick != found->tick) break;
    // An onset at or just after tick counts whatever its length; an earlier note must end after
    // tick, so one released exactly there is over.
    const bool sounding = it->tick >= tick || it->endTick > tick;
    if (sounding && (found == nullptr || it->key > found->key)) found = &*it;
  }
  return found;
}

}  // namespace

std::string TimedLine::text() const {
  std::string text;
  for (const TimedSyllable& syllable : syllables) text += syllable.text;
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::size_t LyricTimeline::syllableCount() const {
  std::size_t count = 0;
  for (const TimedLine& line : lines) count += line.syllables.size();
  return count;
}

std::string LyricTimeline::title() const { return lines.empty() ? std::string() : lines.front().text(); }

std::vector<TimelineNote> notesOfMidiFile(ByteSpan midiFile) {
  std::vector<TimelineNote> notes;
  MidiReadError error;
  const auto file = readMidiFile(midiFile, MidiReadMode::kTolerant, error);
  // SMPTE files divide time by frames, not quarter notes, so their ticks would not fit the lyric
  // clock.
  if (!file || file->smpte()) return notes;
  for (const MidiTrack& track : file->tracks) {
    // Kept per track, so a note-off cannot end a note of another track.
    std::map<int, std::deque<std::size_t>> open;  // channel * 128 + key -> notes
    const auto clampTick = [](std::uint64_t tick) {
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(tick, 0xFFFFFFFFu));
    };
    for (const MidiEvent& event : track.events) {
      if (!event.isChannel() || event.data.size() < 2) continue;
      const int key = event.data[0] & 0x7F;
      const int slot = event.channel() * 128 + key;
      const bool on = event.kind() == 0x90 && event.data[1] != 0;
      const bool off = event.kind() == 0x80 || (event.kind() == 0x90 && event.data[1] == 0);
      if (on) {
        // An index is stored, not a pointer, because notes may reallocate as it grows. The end set
        // below is provisional until a note-off or the track's end replaces it.
        open[slot].push_back(notes.size());
        notes.push_back({clampTick(event.tick), clampTick(event.tick), event.channel(),
                         static_cast<std::uint8_t>(key)});
      } else if (off) {
        auto found = open.find(slot);
        if (found == open.end() || found->second.empty()) continue;
        notes[found->second.front()].endTick = clampTick(event.tick);
        found->second.pop_front();
      }
    }
    for (auto& [slot, indexes] : open) {
      for (const std::size_t index : indexes) notes[index].endTick = clampTick(track.endTick);
    }
  }
  // Sorting waits until all tracks are read, since the open queues refer to notes by position.
  std::sort(notes.begin(), notes.end(), [](const TimelineNote& a, const TimelineNote& b) {
    if (a.tick != b.tick) return a.tick < b.tick;
    if (a.channel != b.channel) return a.channel < b.channel;
    return a.key < b.key;
  });
  return notes;
}

LyricTimeline buildLyricTimeline(ByteSpan lyricPart, std::int32_t expectedLength,
                                 std::span<const TimelineNote> notes) {
  return buildLyricTimeline(lyricPieces(lyricPart, expectedLength), notes);
}

LyricTimeline buildLyricTimeline(std::vector<LyricPiece> pieces,
                                 std::span<const TimelineNote> notes) {
  LyricTimeline timeline;
  timeline.pieces = std::move(pieces);
  std::vector<RawLine> lines = linesOf(timeline.pieces);
  timeline.melodyChannel = chooseMelody(lines, notes);

  // Filtering keeps the onset order noteAt relies on. With melodyChannel at -1 nothing matches,
  // and the syllables keep note -1.
  std::vector<TimelineNote> melody;
  for (const TimelineNote& note : notes) {
    if (note.channel == timeline.melodyChannel) melody.push_back(note);
  }

  for (std::size_t l = 0; l < lines.size(); ++l) {
    auto& syllables = lines[l].line.syllables;
    // Where the line ends at the latest.
    std::optional<std::uint32_t> lineLimit = lines[l].breakTick;
    if (!lineLimit && l + 1 < lines.size()) lineLimit = lines[l + 1].line.syllables.front().tick;
    for (std::size_t s = 0; s < syllables.size(); ++s) {
      TimedSyllable& syllable = syllables[s];
      const TimelineNote* note = noteAt(melody, syllable.tick);
      if (note != nullptr) syllable.note = note->key;
      std::uint32_t end = 0;
      if (s + 1 < syllables.size()) {
        end = syllables[s + 1].tick;
      } else if (lineLimit) {
        end = *lineLimit;
      } else {
        end = syllable.tick + kLastSyllableTicks;
      }
      // The note can only shorten the syllable: one at 110 with the next at 120 and a note
      // released at 114 ends at 114.
      if (note != nullptr && note->endTick > syllable.tick) end = std::min(end, note->endTick);
      // Without a note or a timed break, a distant next line must not stretch the last syllable:
      // at 120 with the next line at 400, it ends at 179.
      if (s + 1 == syllables.size() && note == nullptr && !lines[l].breakTick) {
        end = std::min(end, syllable.tick + kLastSyllableTicks);
      }
      syllable.endTick = std::max(end, syllable.tick);
      syllable.start = ticksToSeconds(syllable.tick);
      syllable.end = ticksToSeconds(syllable.endTick);
    }
    TimedLine& line = lines[l].line;
    line.tick = syllables.front().tick;
    line.endTick = syllables.back().endTick;
    line.start = ticksToSeconds(line.tick);
    line.end = ticksToSeconds(line.endTick);
    // Moved only after its fields are set; later rounds look at this index no more.
    timeline.lines.push_back(std::move(line));
  }
  return timeline;
}

LyricTimeline buildLyricTimeline(ByteSpan lyricPart, std::int32_t expectedLength,
                                 ByteSpan midiFile) {
  const std::vector<TimelineNote> notes = notesOfMidiFile(midiFile);
  return buildLyricTimeline(lyricPart, expectedLength, notes);
}

std::string timelineToJson(const LyricTimeline& timeline) {
  nlohmann::ordered_json root;
  root["secondsPerTick"] = kTimelineSecondsPerTick;
  root["melodyChannel"] =
      timeline.melodyChannel < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(timeline.melodyChannel + 1);
  // ordered_json keeps its keys in a vector, so adding another key to root could invalidate this
  // reference; "lines" therefore comes last, as "syllables" does in each entry.
  auto& lines = root["lines"] = nlohmann::ordered_json::array();
  for (const TimedLine& line : timeline.lines) {
    nlohmann::ordered_json entry;
    entry["start"] = line.start;
    entry["end"] = line.end;
    entry["tick"] = line.tick;
    entry["endTick"] = line.endTick;
    entry["text"] = line.text();
    auto& syllables = entry["syllables"] = nlohmann::ordered_json::array();
    for (const TimedSyllable& syllable : line.syllables) {
      nlohmann::ordered_json item;
      item["text"] = syllable.text;
      item["start"] = syllable.start;
      item["end"] = syllable.end;
      item["tick"] = syllable.tick;
      item["endTick"] = syllable.endTick;
      item["note"] = syllable.note < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(syllable.note);
      syllables.push_back(std::move(item));
    }
    lines.push_back(std::move(entry));
  }
  return root.dump(1) + "\n";
}

}  // namespace zum
