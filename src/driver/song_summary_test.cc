// The listing's one-pass summary must give exactly what a conversion with
// statistics gives: every field, the outcome and the reason, on real songs
// and on songs damaged in every way the walk treats on its own.
#include "driver/song_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "common/console.h"
#include "packer/midi_packer.h"
#include "real_music_songs.h"

namespace zum {
namespace {

namespace fs = std::filesystem;

// Debian's openttd-openmsx (in scripts/setup.sh): real music, packed.

struct Parts {
  Bytes lyrics;
  Bytes events;
};

std::vector<Parts> realSongs() {
  std::vector<Parts> songs;
  for (Bytes& eventPart : packedRealMusicEventParts()) {
    // Lyrics of a few lines, times rising, some sharing the previous time.
    Bytes lyrics;
    for (int i = 0; i < 600; ++i) {
      const std::uint16_t time = i % 5 == 0 ? 0 : static_cast<std::uint16_t>(40 + i * 11);
      const std::uint8_t code = i % 37 == 36 ? 0x0D : static_cast<std::uint8_t>(0x61 + i % 26);
      lyrics.insert(lyrics.end(), {code, 0, static_cast<std::uint8_t>(time),
                                   static_cast<std::uint8_t>(time >> 8)});
    }
    songs.push_back({std::move(lyrics), std::move(eventPart)});
  }
  return songs;
}

void expectSameAsConversion(const Bytes& blob, const std::string& label) {
  NullConsole console;
  ConversionOptions options;
  options.collectStats = true;
  const SongConversion converted = convertSong(blob, console, options);
  const SongSummary summary = summarizeSong(blob);
  EXPECT_EQ(summary.outcome, converted.outcome) << label;
  EXPECT_EQ(summary.reason, converted.reason) << label;
  const SongStats& want = converted.stats;
  const SongStats& got = summary.stats;
  EXPECT_EQ(got.lyricCompressed, want.lyricCompressed) << label;
  EXPECT_EQ(got.lyricUncompressed, want.lyricUncompressed) << label;
  EXPECT_EQ(got.eventCompressed, want.eventCompressed) << label;
  EXPECT_EQ(got.eventUncompressed, want.eventUncompressed) << label;
  EXPECT_EQ(got.lyricCharacters, want.lyricCharacters) << label;
  EXPECT_EQ(got.events, want.events) << label;
  EXPECT_EQ(got.durationTicks, want.durationTicks) << label;
  EXPECT_EQ(got.firstLyricLine, want.firstLyricLine) << label;
}

// Every test below runs with each of the walks the processor has: the widest
// is the one the listing takes, the others are there for other machines.
class SongSummaryWalks : public testing::TestWithParam<SummaryWalks> {
 protected:
  void SetUp() override {
    if (!summaryWalksSupported(GetParam())) GTEST_SKIP() << "walks not supported by this processor";
    useSummaryWalks(GetParam());
  }
  void TearDown() override { useSummaryWalks(original); }

 private:
  const SummaryWalks original = summaryWalksInUse();
};

INSTANTIATE_TEST_SUITE_P(, SongSummaryWalks,
                         testing::Values(SummaryWalks::kAvx512, SummaryWalks::kSsse3, SummaryWalks::kScalar),
                         [](const testing::TestParamInfo<SummaryWalks>& walks) {
                           return std::string(walks.param == SummaryWalks::kAvx512  ? "Avx512"
                                              : walks.param == SummaryWalks::kSsse3 ? "Ssse3"
                                                                                   : "Scalar");
                         });

TEST(SongSummary, TakesTheWidestWalksTheProcessorHas) {
  const SummaryWalks widest = summaryWalksSupported(SummaryWalks::kAvx512)  ? SummaryWalks::kAvx512
                              : summaryWalksSupported(SummaryWalks::kSsse3) ? SummaryWalks::kSsse3
                                                                            : SummaryWalks::kScalar;
  EXPECT_EQ(summaryWalksInUse(), widest);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  EXPECT_EQ(summaryWalksSupported(SummaryWalks::kAvx512),
            __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vbmi"));
  EXPECT_EQ(summaryWalksSupported(SummaryWalks::kSsse3), __builtin_cpu_supports("ssse3") != 0);
#endif
}

TEST_P(SongSummaryWalks, MatchesTheConversionOnRealSongs) {
  if (!fs::is_directory(kRealMusicDirectory)) GTEST_SKIP() << kRealMusicDirectory << " missing (openttd-openmsx)";
  const std::vector<Parts> songs = realSongs();
  ASSERT_GT(songs.size(), 20u);
  for (std::size_t i = 0; i < songs.size(); ++i) {
    expectSameAsConversion(makeSongBlob(songs[i].lyrics, songs[i].events), "song " + std::to_string(i));
  }
}

// Damage in the decoded records: each kind of record the walk treats apart,
// put at random places of real songs.
TEST_P(SongSummaryWalks, MatchesTheConversionOnDamagedRecords) {
  if (!fs::is_directory(kRealMusicDirectory)) GTEST_SKIP() << kRealMusicDirectory << " missing (openttd-openmsx)";
  const std::vector<Parts> songs = realSongs();
  ASSERT_FALSE(songs.empty());
  struct Damage {
    const char* name;
    Bytes bytes;  // written over 5 bytes at a record boundary
  };
  const std::vector<Damage> damages = {
      {"data byte above 127 in a note", {0, 10, 0x00, 0xC0, 0x40}},
      {"velocity above 127", {3, 10, 0x01, 0x40, 0x90}},
      {"controller value above 127", {0, 0, 0xB2, 0x07, 0xFF}},
      {"program above 127 (data 2 free)", {1, 0, 0xC3, 0x80, 0xFF}},
      {"pressure with a free data 2", {1, 0, 0xD3, 0x10, 0xFF}},
      {"unhandled kind", {7, 0, 0x93, 0x3C, 0x40}},
      {"unhandled kind with a delta", {200, 0, 0x45, 0x3C, 0x40}},
      {"system record ending at once", {9, 0, 0xF7, 0x3C, 0x40}},
      {"system record running on", {9, 0, 0xF0, 0x01, 0x02}},
      {"long note at the end", {255, 255, 0x05, 0x3C, 0x40}},
  };
  std::mt19937 rng(11);
  for (const Damage& damage : damages) {
    for (std::size_t s = 0; s < songs.size(); s += 3) {
      Bytes events = songs[s].events;
      const std::size_t records = events.size() / 5;
      for (int hit = 0; hit < 3; ++hit) {
        const std::size_t at = rng() % records * 5;
        std::copy(damage.bytes.begin(), damage.bytes.end(), events.begin() + static_cast<std::ptrdiff_t>(at));
      }
      expectSameAsConversion(makeSongBlob(songs[s].lyrics, events),
                             std::string(damage.name) + ", song " + std::to_string(s));
      // At the very end: a partial record, or one reaching into the spare bytes.
      Bytes tail = songs[s].events;
      tail.insert(tail.end(), damage.bytes.begin(), damage.bytes.begin() + 3);
      expectSameAsConversion(makeSongBlob(songs[s].lyrics, tail),
                             std::string(damage.name) + " cut, song " + std::to_string(s));
    }
  }
}

// Records of every kind in random runs, many of them sixteen records and
// more without a system record, of every length up to a few hundred
// records: the walk takes such runs in blocks and what is left one record at
// a time, and both must count as the converter does.
TEST_P(SongSummaryWalks, MatchesTheConversionOnRecordsOfEveryKind) {
  std::mt19937 rng(23);
  const Bytes lyrics = {0x41, 0, 9, 0, 0x0D, 0, 12, 0};
  for (std::size_t trial = 0; trial < 400; ++trial) {
    const std::size_t records = trial < 100 ? trial : rng() % 400;
    // Each trial leans on its own mix: rare or frequent system records and
    // data bytes above 127.
    const std::size_t systemEvery = 1 + rng() % 60;
    const std::size_t badEvery = 1 + rng() % 200;
    Bytes events;
    for (std::size_t i = 0; i < records; ++i) {
      const auto delta = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 8);
      const auto duration = static_cast<std::uint8_t>(rng());
      if (rng() % systemEvery == 0) {
        const auto status = static_cast<std::uint8_t>(0xF0 | (rng() % 16));
        events.insert(events.end(), {delta, duration, status});
        for (std::size_t n = rng() % 9; n > 0; --n) events.push_back(static_cast<std::uint8_t>(rng() % 0x7F));
        if (rng() % 8 != 0) events.push_back(0xF7);
        continue;
      }
      const auto status = static_cast<std::uint8_t>((rng() % 16) << 4 | (rng() % 16));
      auto data = [&] {
        return static_cast<std::uint8_t>(rng() % badEvery == 0 ? 0x80 | rng() : rng() % 0x80);
      };
      events.insert(events.end(), {delta, duration, status, data(), data()});
    }
    // Sometimes a partial record at the end.
    for (std::size_t n = rng() % 3 == 0 ? rng() % 5 : 0; n > 0; --n) events.push_back(static_cast<std::uint8_t>(rng()));
    expectSameAsConversion(makeSongBlob(lyrics, events), "trial " + std::to_string(trial));
  }
}

// The duration may come from the lyrics: the latest lyric time wherever it
// falls (the first record, the last, between), times of the full 16 bits,
// parts of every length with or without a partial last record.
TEST_P(SongSummaryWalks, MatchesTheConversionOnLyricTimes) {
  std::mt19937 rng(31);
  const Bytes events = {0, 4, 0x00, 0x3C, 0x40};
  for (std::size_t trial = 0; trial < 300; ++trial) {
    const std::size_t records = trial < 40 ? trial : rng() % 200;
    Bytes lyrics;
    for (std::size_t i = 0; i < records; ++i) {
      const auto time = static_cast<std::uint16_t>(trial % 2 == 0 ? rng() : rng() % 0x9000);
      lyrics.insert(lyrics.end(), {static_cast<std::uint8_t>(0x41 + rng() % 26), 0,
                                   static_cast<std::uint8_t>(time), static_cast<std::uint8_t>(time >> 8)});
    }
    // The latest time put on one record, sometimes the first or the last.
    if (records > 0) {
      const std::size_t at = trial % 3 == 0 ? 0 : trial % 3 == 1 ? records - 1 : rng() % records;
      lyrics[at * 4 + 2] = 0xFF;
      lyrics[at * 4 + 3] = static_cast<std::uint8_t>(trial % 5 == 0 ? 0x7F : 0xFF);
    }
    for (std::size_t n = rng() % 4; n > 0; --n) lyrics.push_back(static_cast<std::uint8_t>(rng()));
    expectSameAsConversion(makeSongBlob(lyrics, events), "trial " + std::to_string(trial));
  }
}

// Damage in the song's bytes: length fields, streams and truncation.
TEST_P(SongSummaryWalks, MatchesTheConversionOnDamagedStreams) {
  if (!fs::is_directory(kRealMusicDirectory)) GTEST_SKIP() << kRealMusicDirectory << " missing (openttd-openmsx)";
  const std::vector<Parts> songs = realSongs();
  ASSERT_FALSE(songs.empty());
  std::mt19937 rng(5);
  for (std::size_t s = 0; s < songs.size(); s += 2) {
    const Bytes blob = makeSongBlob(songs[s].lyrics, songs[s].events);
    for (int trial = 0; trial < 12; ++trial) {
      Bytes damaged = blob;
      switch (trial % 4) {
        case 0:  // a byte of a stream or header changed
          damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
          break;
        case 1:  // cut short
          damaged.resize(rng() % damaged.size());
          break;
        case 2: {  // a length field changed, of either section
          const std::size_t section = rng() % 2 ? 0 : 12 + readBe32(damaged, 0).value_or(0);
          const std::size_t at = section + (rng() % 2) * 4 + rng() % 4;
          if (at < damaged.size()) damaged[at] ^= static_cast<std::uint8_t>(1 << (rng() % 8));
          break;
        }
        case 3:  // random bytes after the lyric section's header
          for (std::size_t i = 12 + rng() % 64; i < damaged.size(); i += 1 + rng() % 3) {
            damaged[i] = static_cast<std::uint8_t>(rng());
          }
          break;
      }
      expectSameAsConversion(damaged, "song " + std::to_string(s) + " trial " + std::to_string(trial));
    }
  }
  // Parts that are empty, or hold no whole record.
  expectSameAsConversion(makeSongBlob({}, {}), "empty parts");
  expectSameAsConversion(makeSongBlob(Bytes{0x41, 0}, Bytes{3, 4, 0x00}), "partial records");
}

// A clock past the converter's limit (0x0FFFFF00 ticks) ends the conversion
// there: the records reach exactly one tick past it.
TEST_P(SongSummaryWalks, MatchesTheConversionWhereTheClockRunsOut) {
  constexpr std::uint32_t kLimit = 0x0FFFFFFF - 255;
  Bytes events = {static_cast<std::uint8_t>((kLimit + 1) % 255), 0, 0xC0, 0x01, 0};
  const std::size_t records = (kLimit + 1) / 255 + 3;
  events.reserve(records * 5);
  for (std::size_t i = 0; i < records; ++i) {
    events.insert(events.end(), {255, static_cast<std::uint8_t>(i % 7 == 5 ? 200 : 0),
                                 static_cast<std::uint8_t>(i % 7 == 5 ? 0x00 : 0xF7), 0x3C, 0x40});
    if (i % 7 != 5) events.resize(events.size() - 2);  // a 3-byte empty system record
  }
  expectSameAsConversion(makeSongBlob(Bytes{0x41, 0, 5, 0}, events), "clock limit");

  // The same without system records: the limit falls within a long run, in
  // several lanes of a block of 16 or of 64.
  for (const std::size_t lead : {0u, 7u, 15u, 31u, 50u, 63u}) {
    Bytes programs;
    const std::size_t count = (kLimit + 1) / 255 + 20 + lead;
    programs.reserve(count * 5);
    for (std::size_t i = 0; i < count; ++i) {
      programs.insert(programs.end(), {static_cast<std::uint8_t>(i < lead ? 0 : 255),
                                       static_cast<std::uint8_t>(i % 3 == 0 ? 100 : 0),
                                       static_cast<std::uint8_t>(i % 3 == 0 ? 0x00 : 0xC0), 0x3C, 0x40});
    }
    expectSameAsConversion(makeSongBlob(Bytes{0x41, 0, 5, 0}, programs),
                           "clock limit in a run, lead " + std::to_string(lead));
  }
}

// Where the blocks of 16 and of 64 records end: a system record in each
// lane (one keeping the records' alignment, one moving it), a bad data byte
// in a block's last lane, parts of every length around whole blocks, and the
// largest deltas and durations a block can hold.
TEST_P(SongSummaryWalks, MatchesTheConversionAtBlockEdges) {
  // Notes, programs, controllers, pitch bends and an unhandled kind, of
  // varied deltas and durations.
  const auto record = [](std::size_t i) {
    constexpr std::array<std::uint8_t, 5> kStatus = {0x00, 0xC1, 0x03, 0xB2, 0xE0};
    return std::array<std::uint8_t, 5>{static_cast<std::uint8_t>(i * 7 % 13), static_cast<std::uint8_t>(i * 31),
                                       static_cast<std::uint8_t>(i % 11 == 10 ? 0x94 : kStatus[i % 5]),
                                       static_cast<std::uint8_t>(i % 128), static_cast<std::uint8_t>(i * 3 % 128)};
  };
  const auto run = [&](std::size_t records) {
    Bytes events;
    for (std::size_t i = 0; i < records; ++i) {
      const auto bytes = record(i);
      events.insert(events.end(), bytes.begin(), bytes.end());
    }
    return events;
  };
  struct Edge {
    std::string name;
    Bytes events;
  };
  std::vector<Edge> edges;
  for (std::size_t lane = 0; lane < 130; ++lane) {
    Bytes kept = run(200);
    const std::array<std::uint8_t, 5> system = {3, 0, 0xF0, 0x01, kSystemRecordEnd};
    std::copy(system.begin(), system.end(), kept.begin() + static_cast<std::ptrdiff_t>(lane * 5));
    edges.push_back({"system record in lane " + std::to_string(lane), kept});
    Bytes moved = run(200);
    const std::array<std::uint8_t, 3> shortSystem = {9, 0, kSystemRecordEnd};
    moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(lane * 5), shortSystem.begin(), shortSystem.end());
    edges.push_back({"3-byte system record before lane " + std::to_string(lane), moved});
  }
  for (const std::size_t lane : {15u, 16u, 63u, 64u, 127u, 199u}) {
    for (const std::size_t field : {3u, 4u}) {
      Bytes bad = run(200);
      bad[lane * 5 + 2] = 0x00;  // a note: both data bytes checked
      bad[lane * 5 + field] = 0x80;
      edges.push_back({"bad data " + std::to_string(field - 2) + " in lane " + std::to_string(lane), bad});
    }
  }
  for (const std::size_t records : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 79u, 80u, 81u, 127u, 128u, 129u, 191u}) {
    for (const std::size_t partial : {0u, 1u, 3u, 4u}) {
      Bytes events = run(records);
      for (std::size_t i = 0; i < partial; ++i) events.push_back(static_cast<std::uint8_t>(0x11 * (i + 1)));
      edges.push_back({std::to_string(records) + " records and " + std::to_string(partial) + " bytes", events});
    }
  }
  Bytes longest;
  for (std::size_t i = 0; i < 200; ++i) longest.insert(longest.end(), {255, 255, 0x00, 0x3C, 0x40});
  edges.push_back({"deltas and durations of 255", longest});
  // The longest note first, then short ones: the latest time is the first
  // record's note-off.
  Bytes firstLongest = run(130);
  for (std::size_t i = 0; i < 130; ++i) firstLongest[i * 5] = 0;
  firstLongest[1] = 255;
  firstLongest[2] = 0x00;
  edges.push_back({"the longest note first", firstLongest});

  // Many blocks within a note's length of one another: the latest event may
  // lie in any of them, even the first of more than sixteen.
  for (const std::size_t at : {3u, 70u, 1000u, 1299u}) {
    Bytes crowded = run(1300);
    for (std::size_t i = 0; i < 1300; ++i) {
      crowded[i * 5] = i % 97 == 0 ? 1 : 0;
      crowded[i * 5 + 1] = static_cast<std::uint8_t>(i % 50);
    }
    crowded[at * 5 + 1] = 255;
    crowded[at * 5 + 2] = 0x00;
    edges.push_back({"1300 records in a few ticks, the longest note " + std::to_string(at), crowded});
  }

  // A block's last note ends one tick after the events of the next two,
  // which start 254 ticks after it.
  Bytes outlasting;
  for (std::size_t i = 0; i < 192; ++i) {
    outlasting.insert(outlasting.end(), {static_cast<std::uint8_t>(i < 64 ? 1 : i == 64 ? 254 : 0), 0, 0xC0, 5, 0});
  }
  outlasting[63 * 5 + 1] = 255;
  outlasting[63 * 5 + 2] = 0x00;
  edges.push_back({"a note outlasting the next blocks by a tick", outlasting});

  const Bytes lyrics = {0x41, 0, 9, 0};
  for (const Edge& edge : edges) expectSameAsConversion(makeSongBlob(lyrics, edge.events), edge.name);
}

}  // namespace
}  // namespace zum
