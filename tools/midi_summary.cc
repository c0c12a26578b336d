#include "midi_summary.h"

#include <algorithm>
#include <cstdio>

#include "lyrics/lyric_transcoder.h"

namespace zum {
namespace {

constexpr std::uint32_t kDefaultTempo = 500'000;  // until a file sets one
constexpr std::uint8_t kMetaLyric = 0x05;
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
constexpr std::uint8_t kMetaTempo = 0x51;

std::string hexOffset(std::size_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%zX", offset);
  return text;
}

std::string hexByte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// Reads one track chunk's events; every read stays inside the chunk.
class TrackReader {
 public:
  TrackReader(ByteSpan file, std::size_t begin, std::size_t end, int index)
      : file_(file), pos_(begin), end_(end), index_(index) {}

  bool read(MidiTrackSummary& track, std::vector<std::pair<std::uint64_t, std::uint32_t>>& tempos,
            Bytes& lyricText, std::string& error) {
    std::uint64_t tick = 0;
    std::uint8_t runningStatus = 0;  // 0: none in effect
    while (pos_ < end_) {
      eventStart_ = pos_;
      std::uint32_t delta = 0;
      if (!varLen(delta, "delta time", error)) return false;
      tick += delta;
      std::uint8_t status = 0;
      if (!byte(status, "event", error)) return false;
      if (status < 0x80) {
        if (runningStatus == 0) {
          return fail("data byte " + hexByte(status) + " where a status byte is due", error);
        }
        --pos_;  // the byte is the first data byte of a running-status event
        status = runningStatus;
      }
      if (status < 0xF0) {
        runningStatus = status;
        if (!channelEvent(status, track, error)) return false;
        continue;
      }
      // Meta and system exclusive events cancel running status.
      runningStatus = 0;
      if (status == 0xF0 || status == 0xF7) {
        std::uint32_t length = 0;
        if (!varLen(length, "sysex length", error) || !skip(length, "sysex data", error)) {
          return false;
        }
        ++track.sysex;
        continue;
      }
      if (status != 0xFF) {
        return fail("status " + hexByte(status) + " does not belong in a file", error);
      }
      std::uint8_t type = 0;
      std::uint32_t length = 0;
      if (!byte(type, "meta event type", error) || !varLen(length, "meta event length", error)) {
        return false;
      }
      const std::size_t dataAt = pos_;
      if (!skip(length, "meta event data", error)) return false;
      const ByteSpan data = file_.subspan(dataAt, length);
      if (type == kMetaLyric) {
        ++track.lyrics;
        lyricText.insert(lyricText.end(), data.begin(), data.end());
        continue;
      }
      ++track.metas;
      if (type == kMetaTempo) {
        if (length != 3) return fail("set-tempo event of length " + std::to_string(length), error);
        tempos.emplace_back(tick, (std::uint32_t{data[0]} << 16) |
                                      (std::uint32_t{data[1]} << 8) | std::uint32_t{data[2]});
      } else if (type == kMetaEndOfTrack) {
        // Bytes after the end of track are not events; they are left unread.
        track.endTick = tick;
        return true;
      }
    }
    return fail("the track has no end-of-track event", error);
  }

 private:
  bool fail(const std::string& message, std::string& error) const {
    error = "track " + std::to_string(index_) + ", event at byte " + hexOffset(eventStart_) +
            ": " + message;
    return false;
  }

  bool byte(std::uint8_t& value, const char* what, std::string& error) {
    if (pos_ >= end_) return fail(std::string(what) + " cut short by the end of the chunk", error);
    value = file_[pos_++];
    return true;
  }

  // A variable-length quantity of at most four bytes.
  bool varLen(std::uint32_t& value, const char* what, std::string& error) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint8_t b = 0;
      if (!byte(b, what, error)) return false;
      value = (value << 7) | (b & 0x7FU);
      if ((b & 0x80) == 0) return true;
    }
    return fail(std::string(what) + " runs longer than four bytes", error);
  }

  bool skip(std::uint32_t length, const char* what, std::string& error) {
    if (length > end_ - pos_) {
      return fail(std::string(what) + " of " + std::to_string(length) +
                      " bytes runs past the end of the chunk",
                  error);
    }
    pos_ += length;
    return true;
  }

  bool channelEvent(std::uint8_t status, MidiTrackSummary& track, std::string& error) {
    const std::uint8_t kind = status & 0xF0;
    const int dataCount = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    std::uint8_t data[2] = {0, 0};
    for (int i = 0; i < dataCount; ++i) {
      if (!byte(data[i], "channel event", error)) return false;
      if (data[i] > 0x7F) {
        return fail("data byte " + hexByte(data[i]) + " of status " + hexByte(status) +
                        " has its top bit set",
                    error);
      }
    }
    switch (kind) {
      case 0x80: ++track.noteOffs; break;
      // Velocity 0 is the usual shorthand for a note-off.
      case 0x90: ++(data[1] == 0 ? track.noteOffs : track.noteOns); break;
      case 0xA0: ++track.keyPressures; break;
      case 0xB0: ++track.controls; break;
      case 0xC0: ++track.programs; break;
      case 0xD0: ++track.pressures; break;
      default: ++track.pitchBends; break;  // 0xE0
    }
    return true;
  }

  ByteSpan file_;
  std::size_t pos_;
  std::size_t end_;
  int index_;
  std::size_t eventStart_ = 0;
};

using TempoList = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// Seconds from tick 0 to tick, with tempos sorted by tick.
double secondsAt(std::uint64_t tick, const TempoList& tempos, std::uint16_t division) {
  if ((division & 0x8000) != 0) {
    // SMPTE: the high byte is minus the frame rate, the low byte ticks per frame.
    const int frames = 256 - (division >> 8);
    const double rate = frames == 29 ? 29.97 : frames;
    return static_cast<double>(tick) / (rate * (division & 0xFF));
  }
  double seconds = 0;
  std::uint64_t at = 0;
  std::uint32_t tempo = kDefaultTempo;
  for (const auto& [changeTick, value] : tempos) {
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
  static constexpr std::uint8_t kHeaderType[] = {'M', 'T', 'h', 'd'};
  static constexpr std::uint8_t kTrackType[] = {'M', 'T', 'r', 'k'};
  if (file.size() < 14 || !std::equal(file.begin(), file.begin() + 4, kHeaderType)) {
    error = "not a Standard MIDI File (no MThd header chunk)";
    return std::nullopt;
  }
  const std::uint32_t headerLength = loadBe32(file.data() + 4);
  if (headerLength < 6 || headerLength > file.size() - 8) {
    error = "header chunk of length " + std::to_string(headerLength) + " in a file of " +
            std::to_string(file.size()) + " bytes";
    return std::nullopt;
  }
  MidiSummary summary;
  summary.format = (file[8] << 8) | file[9];
  summary.declaredTracks = (file[10] << 8) | file[11];
  summary.division = static_cast<std::uint16_t>((file[12] << 8) | file[13]);
  if (summary.format > 2) {
    error = "unknown format " + std::to_string(summary.format);
    return std::nullopt;
  }
  if ((summary.division & 0x7FFF) == 0 ||
      ((summary.division & 0x8000) != 0 && (summary.division & 0xFF) == 0)) {
    error = "division " + hexOffset(summary.division) + " gives no tick length";
    return std::nullopt;
  }

  std::vector<TempoList> trackTempos;
  std::size_t pos = 8 + headerLength;
  while (static_cast<int>(summary.tracks.size()) < summary.declaredTracks) {
    if (file.size() - pos < 8) {
      error = "the file ends after " + std::to_string(summary.tracks.size()) + " of " +
              std::to_string(summary.declaredTracks) + " track chunks";
      return std::nullopt;
    }
    const std::uint32_t length = loadBe32(file.data() + pos + 4);
    if (length > file.size() - pos - 8) {
      error = "chunk at byte " + hexOffset(pos) + " of length " + std::to_string(length) +
              " runs past the end of the file";
      return std::nullopt;
    }
    const ByteSpan type = file.subspan(pos, 4);
    const std::size_t begin = pos + 8;
    pos = begin + length;
    // Chunks of other types are skipped, as readers of the format must.
    if (!std::equal(type.begin(), type.end(), kTrackType)) continue;
    MidiTrackSummary track;
    TempoList tempos;
    TrackReader reader(file, begin, pos, static_cast<int>(summary.tracks.size()));
    if (!reader.read(track, tempos, summary.lyricText, error)) return std::nullopt;
    summary.tracks.push_back(track);
    trackTempos.push_back(std::move(tempos));
  }

  // Formats 0 and 1 share one tempo map, whichever track sets it; the
  // tracks of format 2 are separate sequences.
  TempoList shared;
  for (const TempoList& tempos : trackTempos) {
    shared.insert(shared.end(), tempos.begin(), tempos.end());
  }
  std::stable_sort(shared.begin(), shared.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < summary.tracks.size(); ++i) {
    TempoList& own = trackTempos[i];
    std::stable_sort(own.begin(), own.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    summary.tracks[i].seconds = secondsAt(summary.tracks[i].endTick,
                                          summary.format == 2 ? own : shared, summary.division);
  }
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
    longest = std::max(longest, t.endTick);
    longestSeconds = std::max(longestSeconds, t.seconds);
  }
  console.print("Duration: %llu ticks, %.2f s\n", static_cast<unsigned long long>(longest),
                longestSeconds);
  if (summary.lyricText.empty()) {
    console.print("First lyric line: (no lyrics)\n");
    return;
  }
  const auto lineEnd = std::find(summary.lyricText.begin(), summary.lyricText.end(), 0x0D);
  const Bytes firstLine(summary.lyricText.begin(), lineEnd);
  console.print("First lyric line: %s\n", vniToUtf8(firstLine).c_str());
}

}  // namespace zum
