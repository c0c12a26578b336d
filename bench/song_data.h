// Synthetic song material for the benchmarks and the benchmark archive.
//
// RealisticSong: the two decoded parts of one song as the archive holds
// them, shaped like real karaoke songs: 2 to 6 minutes, a few thousand event
// records (melody, bass, chords and drums on their own channels, with
// program changes, controllers and pitch bends, patterns repeating section
// by section with variations) and a few hundred to two thousand lyric
// characters (words with Vietnamese letters, line breaks, times rising with
// the music). Each seed gives its own song, so songs compress as real ones
// do, not as copies of one another.
//
// SongLikeStream: song parts one after another as one long byte stream, for
// measuring the decoder on multi-megabyte inputs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "song/song_format.h"

namespace zum::bench {

struct SongParts {
  Bytes lyrics;  // 4-byte records
  Bytes events;  // 5-byte records
  std::uint32_t ticks = 0;
};

inline constexpr double kTicksPerSecond = 1.0 / kSecondsPerTick;

class SongMaker {
 public:
  explicit SongMaker(std::uint32_t seed) : rng_(seed) {}

  // A song of about `seconds` seconds with about `events` event records and
  // `lyricCharacters` lyric records.
  SongParts make(double seconds, int events, int lyricCharacters) {
    SongParts parts;
    parts.ticks = static_cast<std::uint32_t>(seconds * kTicksPerSecond);
    makeEvents(parts, events);
    makeLyrics(parts, lyricCharacters);
    return parts;
  }

  // Sizes drawn as a catalogue of songs varies: 2 to 6 minutes, events and
  // lyric characters growing with the length, with spread.
  SongParts makeTypical() {
    const double seconds = 120.0 + draw(241);
    const double perSecond = 8.0 + draw(9);  // events per second
    const int events = static_cast<int>(seconds * perSecond);
    const int lyricCharacters = std::clamp(static_cast<int>(seconds * (2.5 + draw(50) / 10.0)),
                                           300, 2000);
    return make(seconds, events, lyricCharacters);
  }

 private:
  std::uint32_t draw(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  static std::uint8_t low(std::uint32_t value) { return static_cast<std::uint8_t>(value); }

  struct Note {
    std::uint8_t delta;
    std::uint8_t duration;
    std::uint8_t channel;
    std::uint8_t note;
    std::uint8_t velocity;
  };

  // A bar's worth of one voice: notes on a scale from base, deltas summing
  // to about `ticksPerBar`.
  std::vector<Note> voice(std::uint8_t channel, std::uint32_t base, std::uint32_t notes,
                          std::uint32_t ticksPerBar, bool chords) {
    static constexpr std::uint32_t kScale[] = {0, 2, 4, 5, 7, 9, 11, 12, 14, 16, 17, 19};
    std::vector<Note> bar;
    const std::uint32_t step = std::max<std::uint32_t>(1, ticksPerBar / notes);
    for (std::uint32_t i = 0; i < notes; ++i) {
      const std::uint8_t pitch = low(base + kScale[draw(12)]);
      const std::uint8_t velocity = low(60 + 4 * draw(12));
      const std::uint8_t duration = low(std::min<std::uint32_t>(255, step * (1 + draw(2))));
      bar.push_back({low(step), duration, channel, pitch, velocity});
      if (chords) {
        bar.push_back({0, duration, channel, low(pitch + 4), velocity});
        bar.push_back({0, duration, channel, low(pitch + 7), velocity});
      }
    }
    return bar;
  }

  void put(Bytes& out, std::uint8_t delta, std::uint8_t duration, std::uint8_t status,
           std::uint8_t data1, std::uint8_t data2) {
    out.insert(out.end(), {delta, duration, status, data1, data2});
  }

  void makeEvents(SongParts& parts, int count) {
    Bytes& out = parts.events;
    out.reserve(static_cast<std::size_t>(count) * 5 + 64);
    // Programs and volumes first.
    for (std::uint8_t channel = 0; channel < 4; ++channel) {
      put(out, 0, 0, low(0xC0 | channel), low(draw(100)), 0);
      put(out, 0, 0, low(0xB0 | channel), 7, low(90 + draw(30)));
    }
    const std::uint32_t ticksPerBar = 4 * kTicksPerQuarter;
    const std::uint32_t bars = std::max<std::uint32_t>(8, parts.ticks / ticksPerBar);
    // Records per bar over all voices, so the song gets about `count`.
    const std::uint32_t perBar = std::max<std::uint32_t>(4, static_cast<std::uint32_t>(count) / bars);
    const std::uint32_t melodyNotes = std::max<std::uint32_t>(1, perBar / 3);
    const std::uint32_t drumNotes = std::max<std::uint32_t>(1, perBar / 4);
    const std::uint32_t chordNotes = std::max<std::uint32_t>(1, perBar / 9);
    const std::vector<Note> sections[] = {
        voice(0, 60, melodyNotes, ticksPerBar, false), voice(0, 62, melodyNotes, ticksPerBar, false)};
    const std::vector<Note> chords = voice(1, 48, chordNotes, ticksPerBar, true);
    const std::vector<Note> drums = voice(9, 36, drumNotes, ticksPerBar, false);
    const std::vector<Note> bass = voice(2, 36, std::max<std::uint32_t>(1, perBar / 8), ticksPerBar, false);

    // Voices of one bar are interleaved by time, as a sequencer stores them.
    std::vector<std::pair<std::uint32_t, Note>> timed;
    std::uint32_t bar = 0;
    while (out.size() / 5 < static_cast<std::size_t>(count)) {
      const std::vector<Note>& melody = sections[(bar / 8) % 2];
      timed.clear();
      for (const std::vector<Note>* v : {&melody, &chords, &drums, &bass}) {
        std::uint32_t at = 0;
        for (Note n : *v) {
          at += n.delta;
          // A few notes differ each time through.
          if (draw(16) == 0) n.note = low(n.note + 2);
          if (draw(8) == 0) n.velocity = low(n.velocity + draw(8));
          timed.emplace_back(at, n);
        }
      }
      std::stable_sort(timed.begin(), timed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::uint32_t clock = 0;
      for (const auto& [at, n] : timed) {
        put(out, low(std::min<std::uint32_t>(255, at - clock)), n.duration, n.channel, n.note,
            n.velocity);
        clock = at;
      }
      // Expression and the odd pitch bend.
      if (bar % 4 == 0) put(out, 0, 0, 0xB0, 11, low(80 + draw(40)));
      if (draw(6) == 0) put(out, 0, 0, 0xE0, 0, low(56 + draw(16)));
      // The rest of the bar before the next.
      put(out, low(ticksPerBar > clock ? ticksPerBar - clock : 1), 0, 0xB1, 11, 100);
      ++bar;
    }
    out.resize(static_cast<std::size_t>(count) * 5);
  }

  void makeLyrics(SongParts& parts, int count) {
    // Words of plain letters and archive codes of Vietnamese letters.
    static constexpr std::string_view kWords[] = {
        "anh",  "em",  "y\xA2u",  "m\x97", "xu\x93n", "t\x9Dnh", "ng\x85y", "\x8E\x88m",
        "s\xA3ng", "nh\xE0", "qu\x82", "h\x91\xA6ng", "\xA3i",  "l\x85", "m\xA6t", "tr\x8Ang",
        "gi\xF3", "m\xA2y", "tr\xA2i", "bi\x82n", "l\xE8", "c\x85", "ph\x97", "s\xA3"};
    Bytes& out = parts.lyrics;
    out.reserve(static_cast<std::size_t>(count) * 4 + 16);
    std::vector<std::string_view> verse;
    for (int i = 0; i < 7; ++i) verse.push_back(kWords[draw(24)]);
    const std::uint32_t step =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(65535, parts.ticks) /
                                       static_cast<std::uint32_t>(std::max(1, count)));
    std::uint32_t time = 4 * kTicksPerQuarter;
    int written = 0;
    int line = 0;
    const auto emit = [&](std::uint8_t code, bool timed) {
      const std::uint32_t stored = timed ? std::min<std::uint32_t>(time, 65535) : 0;
      out.insert(out.end(), {code, 0, low(stored), low(stored >> 8)});
      ++written;
    };
    while (written < count) {
      if (line % 4 == 3) verse[draw(7)] = kWords[draw(24)];
      for (const std::string_view word : verse) {
        bool first = true;
        for (const char c : word) {
          emit(static_cast<std::uint8_t>(c), first);
          first = false;
        }
        time += step * static_cast<std::uint32_t>(word.size() + 1);
        emit(' ', false);
      }
      emit(kLineBreakCode, true);
      ++line;
    }
    out.resize(static_cast<std::size_t>(count) * 4);
  }

  std::mt19937 rng_;
};

// Song parts back to back up to `size` bytes: what the decoder sees over a
// whole archive, as one stream whose numbering wraps many times.
inline Bytes songLikeStream(std::size_t size, std::uint32_t seed) {
  SongMaker maker(seed);
  Bytes data;
  data.reserve(size + (1 << 16));
  while (data.size() < size) {
    const SongParts parts = maker.makeTypical();
    data.insert(data.end(), parts.lyrics.begin(), parts.lyrics.end());
    data.insert(data.end(), parts.events.begin(), parts.events.end());
  }
  data.resize(size);
  return data;
}

inline Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(rng() >> 24);
  return data;
}

}  // namespace zum::bench
