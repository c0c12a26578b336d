/*
 * Counts the events of a Standard MIDI File track by track, works out each track's length in
 * seconds and prints the result. The strict reader parses the whole file first; one pass over its
 * events then fills the counters, gathers the lyric bytes and notes tempo changes per track.
 * Seconds come last, because in formats 0 and 1 a tempo set in one track governs the others too,
 * so every track has to be read before one can be timed.
 */
#include "midi_summary.h"

#include <algorithm>
#include <cstdio>

#include "lyrics/lyric_transcoder.h"
#include "midi/midi_reader.h"

namespace zum {
namespace {

constexpr std::uint32_t kDefaultTempo = 500'000;  // until a file sets one
std::string hexOffset(std::size_t offset) {
  // Two characters of prefix, up to sixteen digits for a 64-bit offset and the ending zero take 19
  // bytes.
  char text[24];
  std::snprintf(text, sizeof text, "0x%zX", offset);
  return text;
}

using TempoList = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// Seconds from tick 0 to tick, with tempos sorted by tick.
double secondsAt(std::uint64_t tick, const TempoList& tempos, std::uint16_t division) {
  if ((division & 0x8000) != 0) {
    // SMPTE: the high byte is minus the frame rate, the low byte ticks per frame.
    const int frames = 256 - (division >> 8);
    // The value 29 stands for the 29.97 rate. As a plain case, a division of 0xE728 gives 256 -
    // 231 = 25 frames of 40 ticks, so 1000 ticks last one second.
    const double rate = frames == 29 ? 29.97 : frames;
    return static_cast<double>(tick) / (rate * (division & 0xFF));
  }
  double seconds = 0;
  std::uint64_t at = 0;
  std::uint32_t tempo = kDefaultTempo;
  for (const auto& [changeTick, value] : tempos) {
    // A change at or after the tick adds nothing to the time before it. With 480 ticks per quarter
    // note, a change to 250,000 at tick 480 and a tick of 960, the sum is 480 * 500,000 + 480 *
    // 250,000 = 360,000,000, which the last line turns into 0.75 s.
    if (changeTick >= tick) break;
    seconds += static_cast<double>(changeTick - at) * tempo;
    at = changeTick;
    tempo = value;
  }
  seconds += static_cast<double>(tick - at) * tempo;
  return seconds / 1e6 / division;
}

}  // namespace

std::optional<MidiSummary> readMidiSummary(ByteSpan file, std::string& error) {
  MidiReadError readError;
  const auto data = readMidiFile(file, MidiReadMode::kStrict, readError);
  if (!data) {
    error = readError.message;
    return std::nullopt;
  }
  MidiSummary summary;
  summary.format = data->format;
  summary.declaredTracks = data->declaredTracks;
  summary.division = data->division;
  std::vector<TempoList> trackTempos;
  for (const MidiTrack& midiTrack : data->tracks) {
    MidiTrackSummary track;
    TempoList tempos;
    for (const MidiEvent& e : midiTrack.events) {
      if (e.isChannel()) {
        switch (e.kind()) {
          case 0x80: ++track.noteOffs; break;
          // Velocity 0 is the usual shorthand for a note-off.
          case 0x90: ++(e.data[1] == 0 ? track.noteOffs : track.noteOns); break;
          case 0xA0: ++track.keyPressures; break;
          case 0xB0: ++track.controls; break;
          case 0xC0: ++track.programs; break;
          case 0xD0: ++track.pressures; break;
          default: ++track.pitchBends; break;  // 0xE0
        }
      } else if (e.status != 0xFF) {
        ++track.sysex;
      } else if (e.metaType == kMetaLyric) {
        ++track.lyrics;
        summary.lyricText.insert(summary.lyricText.end(), e.data.begin(), e.data.end());
      } else {
        ++track.metas;
        if (e.metaType == kMetaTempo) {
          // The three bytes read below form one big-endian number, so the length is checked first;
          // 07 A1 20 gives 500,000. A track is pushed only after its events, so the size of tracks
          // is the index of the current one.
          if (e.data.size() != 3) {
            error = "track " + std::to_string(summary.tracks.size()) + ", event at byte " +
                    hexOffset(e.offset) + ": set-tempo event of length " +
                    std::to_string(e.data.size());
            return std::nullopt;
          }
          tempos.emplace_back(e.tick, (std::uint32_t{e.data[0]} << 16) |
                                          (std::uint32_t{e.data[1]} << 8) |
                                          std::uint32_t{e.data[2]});
        }
      }
    }
    ++track.metas;  // the end of track
    track.endTick = midiTrack.endTick;
    summary.tracks.push_back(track);
    trackTempos.push_back(std::move(tempos));
  }

  // Formats 0 and 1 share one tempo map, whichever track sets it; the
  // tracks of format 2 are separate sequences.
  TempoList shared;
  for (const TempoList& tempos : trackTempos) {
    shared.insert(shared.end(), tempos.begin(), tempos.end());
  }
  // Tracks were appended one after another, so the list must be put in tick order for secondsAt.
  // The stable sort keeps file order among changes on one tick, and the last of these then holds
  // from there on.
  std::stable_sort(shared.begin(), shared.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < summary.tracks.size(); ++i) {
    summary.tracks[i].seconds = secondsAt(summary.tracks[i].endTick,
                                          summary.format == 2 ? trackTempos[i] : shared,
                                          summary.division);
  }
  // The loop above still reads shared, so it may be moved only now.
  summary.tempos = std::move(shared);
  return summary;
}

void printMidiSummary(const MidiSummary& summary, Console& console) {
  console.print("Format %d, %d track%s, ", summary.format, summary.declaredTracks,
                summary.declaredTracks == 1 ? "" : "s");
  if ((summary.division & 0x8000) != 0) {
    console.print("%d frames per second, %d ticks per frame\n", 256 - (summary.division >> 8),
                  summary.division & 0xFF);
  } else {
    console.print("%d ticks per quarter note\n", summary.division);
  }
  if (summary.tempos.empty()) {
    console.print("Tempo: none set (%u microseconds per quarter note assumed)\n", kDefaultTempo);
  } else {
    const std::uint32_t first = summary.tempos.front().second;
    // Several set-tempo events with one value still count as steady.
    const bool steady = std::all_of(summary.tempos.begin(), summary.tempos.end(),
                                    [first](const auto& t) { return t.second == first; });
    console.print("Tempo: %u microseconds per quarter note%s (%zu set-tempo events)\n", first,
                  steady ? "" : " at first, then changing", summary.tempos.size());
  }
  std::uint64_t longest = 0;
  double longestSeconds = 0;
  for (std::size_t i = 0; i < summary.tracks.size(); ++i) {
    const MidiTrackSummary& t = summary.tracks[i];
    console.print(
        "Track %zu: %llu ticks, %.2f s; note-on %llu, note-off %llu, key pressure %llu, "
        "control %llu, program %llu, pressure %llu, pitch bend %llu, sysex %llu, lyric %llu, "
        "meta %llu\n",
        i, static_cast<unsigned long long>(t.endTick), t.seconds,
        static_cast<unsigned long long>(t.noteOns), static_cast<unsigned long long>(t.noteOffs),
        static_cast<unsigned long long>(t.keyPressures),
        static_cast<unsigned long long>(t.controls), static_cast<unsigned long long>(t.programs),
        static_cast<unsigned long long>(t.pressures),
        static_cast<unsigned long long>(t.pitchBends), static_cast<unsigned long long>(t.sysex),
        static_cast<unsigned long long>(t.lyrics), static_cast<unsigned long long>(t.metas));
    // The two maxima are kept apart, as tracks of format 2 have their own tempos and the longest
    // in ticks need not be the longest in seconds.
    longest = std::max(longest, t.endTick);
    longestSeconds = std::max(longestSeconds, t.seconds);
  }
  console.print("Duration: %llu ticks, %.2f s\n", static_cast<unsigned long long>(longest),
                longestSeconds);
  if (summary.lyricText.empty()) {
    console.print("First lyric line: (no lyrics)\n");
    return;
  }
  // A carriage return ends a lyric line. Without one, find returns the end and the whole text is
  // shown.
  const auto lineEnd = std::find(summary.lyricText.begin(), summary.lyricText.end(), 0x0D);
  const Bytes firstLine(summary.lyricText.begin(), lineEnd);
  console.print("First lyric line: %s\n", vniToUtf8(firstLine).c_str());
}

}  // namespace zum
