// Time to convert songs inside one process, with the console trace dropped:
// the whole song through convertSong, each stage on its own, and the event
// conversion of many notes sounding at once against a realistic song of the
// same size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/song_index.h"
#include "bench/real_music.h"
#include "bench/song_data.h"
#include "driver/song_conversion.h"
#include "driver/song_summary.h"
#include "events/event_track.h"
#include "lyrics/lyric_track.h"
#include "lzw/lzw_decoder.h"
#include "lzw/lzw_encoder.h"
#include "midi/midi_file.h"
#include "memory_file_opener.h"

namespace zum {
namespace {

// The typical song: 3,000 event records and 1,800 lyric characters over
// four minutes.
const bench::SongParts& typicalSong() {
  // The song is made on the first call and then shared, so the benchmarks that use it measure the
  // same bytes whatever order or filter they run in. The fixed seed repeats it from run to run.
  // With 5-byte event records and 4-byte lyric records, the parts are 15,000 and 7,200 bytes.
  static const bench::SongParts parts = bench::SongMaker(2024).make(240.0, 3000, 1800);
  return parts;
}

// Gives a decoded part the ten zero bytes of spare room that the decode stages also add to their
// destinations. Callers still pass the unpadded size to the converters, so the padding is not
// counted as records.
Bytes padded(const Bytes& part) {
  Bytes buffer = part;
  buffer.resize(part.size() + 10, 0);
  return buffer;
}

void BM_ConvertSong(benchmark::State& state) {
  const bench::SongParts& parts = typicalSong();
  // Packing the parts happens before the loop, so only the conversion is timed.
  const Bytes blob = makeSongBlob(parts.lyrics, parts.events);
  NullConsole console;
  for (auto _ : state) {
    SongConversion song = convertSong(blob, console);
    // A failed conversion would give a meaningless time. SkipWithError does not leave the loop by
    // itself, hence the break.
    if (song.outcome != SongOutcome::kConverted) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(song.midiFile.data());
  }
  state.counters["song_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_ConvertSong)->Unit(benchmark::kMicrosecond);

// A different song each time round, as a batch sees them.
void BM_ConvertVariedSongs(benchmark::State& state) {
  std::vector<Bytes> blobs;
  // One maker serves all 64 songs. Its generator runs on from song to song, so each gets its own
  // length, event count and lyric count, which a new maker with the same seed would not give.
  bench::SongMaker maker(99);
  for (int i = 0; i < 64; ++i) {
    const bench::SongParts parts = maker.makeTypical();
    blobs.push_back(makeSongBlob(parts.lyrics, parts.events));
  }
  NullConsole console;
  std::size_t next = 0;
  for (auto _ : state) {
    SongConversion song = convertSong(blobs[next], console);
    benchmark::DoNotOptimize(song.midiFile.data());
    // Steps through the blobs in a ring: after index 63 comes (63 + 1) % 64 = 0.
    next = (next + 1) % blobs.size();
  }
}
BENCHMARK(BM_ConvertVariedSongs)->Unit(benchmark::kMicrosecond);

// The stages of BM_ConvertSong one by one.
void BM_StageDecodeLyrics(benchmark::State& state) {
  const Bytes& part = typicalSong().lyrics;
  const Bytes stream = encodeLzw(part);
  // The buffer is longer than the span made from it. The span covers the part and ten spare bytes,
  // 7,210 for the typical lyrics, and the last kLzwSlack bytes are lent to the decoder through its
  // fourth argument. Passing that slack without allocating it here would permit writes past the
  // buffer.
  Bytes room(part.size() + 10 + kLzwSlack);
  const MutableByteSpan out(room.data(), part.size() + 10);
  NullConsole console;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decodeLzw(stream, out, console, kLzwSlack));
    // Makes the compiler treat the decoded bytes as read, so the stores into room stay part of the
    // measured work.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StageDecodeLyrics)->Unit(benchmark::kMicrosecond);

void BM_StageDecodeEvents(benchmark::State& state) {
  const Bytes& part = typicalSong().events;
  const Bytes stream = encodeLzw(part);
  Bytes room(part.size() + 10 + kLzwSlack);
  const MutableByteSpan out(room.data(), part.size() + 10);
  NullConsole console;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decodeLzw(stream, out, console, kLzwSlack));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StageDecodeEvents)->Unit(benchmark::kMicrosecond);

void BM_StageLyrics(benchmark::State& state) {
  const Bytes& part = typicalSong().lyrics;
  const Bytes buffer = padded(part);
  NullConsole console;
  for (auto _ : state) {
    // A new table each round means every conversion starts from the same empty state. Its
    // construction and destruction are therefore part of the measured time.
    TrackTable tracks;
    convertLyrics(buffer, static_cast<std::int32_t>(part.size()), tracks, console);
    benchmark::DoNotOptimize(tracks.slots[kLyricSlot]->data.data());
  }
}
BENCHMARK(BM_StageLyrics)->Unit(benchmark::kMicrosecond);

// Common body of the event benchmarks: BM_StageEvents, BM_EventsSimultaneous and
// BM_EventsRealistic differ only in the part they pass. The part must hold whole event records,
// because the item count is its size divided by the record size.
void convertEventPart(benchmark::State& state, const Bytes& part) {
  const Bytes buffer = padded(part);
  NullConsole console;
  for (auto _ : state) {
    TrackTable tracks;
    PendingNoteOffQueue queue;
    // Ties the round's table, queue and console together. The same conversion goes to
    // convertEvents for the whole part and only then to flushNoteOffs, and the result is read from
    // tracks after both.
    EventConversion conversion{tracks, queue, console};
    convertEvents(buffer, static_cast<std::int32_t>(part.size()), conversion);
    flushNoteOffs(conversion);
    benchmark::DoNotOptimize(tracks.slots[kEventSlot]->data.data());
  }
  // Counts records rather than songs, so the rate is in event records per second and can be
  // compared between parts of different sizes: the typical song adds 3,000 items a round.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(part.size() / kEventRecordSize));
}

void BM_StageEvents(benchmark::State& state) { convertEventPart(state, typicalSong().events); }
BENCHMARK(BM_StageEvents)->Unit(benchmark::kMicrosecond);

void BM_StageBuildFile(benchmark::State& state) {
  const bench::SongParts& parts = typicalSong();
  const Bytes lyrics = padded(parts.lyrics);
  const Bytes events = padded(parts.events);
  NullConsole console;
  // Filled once by both converters, so it holds the lyric and the event track before timing
  // starts.
  TrackTable filled;
  convertLyrics(lyrics, static_cast<std::int32_t>(parts.lyrics.size()), filled, console);
  PendingNoteOffQueue queue;
  EventConversion conversion{filled, queue, console};
  convertEvents(events, static_cast<std::int32_t>(parts.events.size()), conversion);
  flushNoteOffs(conversion);
  for (auto _ : state) {
    state.PauseTiming();
    // Each round gives buildMidiFile its own copy of the filled table, made while the clock is
    // stopped. Both tracks and image are destroyed at the end of the round, after timing has
    // resumed, so freeing them is included.
    TrackTable tracks = filled;
    state.ResumeTiming();
    Bytes image = buildMidiFile(tracks);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_StageBuildFile)->Unit(benchmark::kMicrosecond);

// The song's extraction from an in-memory archive.
void BM_StageExtract(benchmark::State& state) {
  const bench::SongParts& parts = typicalSong();
  ArchiveWriter writer;
  // The number must match the one given to extractSong below.
  writer.addSong(300, makeSongBlob(parts.lyrics, parts.events));
  MemoryFileOpener opener;
  installInto(writer, opener);
  ArchiveFileSet files(opener);
  NullConsole console;
  for (auto _ : state) {
    // The blob is new each round, while the opener and the file set are shared by all rounds.
    SongBlob blob;
    benchmark::DoNotOptimize(extractSong(files, 300, console, blob));
  }
}
BENCHMARK(BM_StageExtract)->Unit(benchmark::kMicrosecond);

// N notes sounding at once (one chord of N notes, all ending together,
// then a record that lets them end), against N notes of a realistic song.
Bytes simultaneousNotes(std::int64_t count) {
  Bytes part;
  for (std::int64_t i = 0; i < count; ++i) {
    // Fields are delta, duration, status, note and velocity. Delta 0 starts every note at the same
    // tick and duration 200 ends them together. Since 16 divides 128, there are only 128 different
    // channel and note pairs: with 32,000 notes each pair occurs 250 times.
    part.insert(part.end(), {0, 200, static_cast<std::uint8_t>(i % 16),
                             static_cast<std::uint8_t>(i % 128), 100});
  }
  // The delta of 255 is beyond the duration of 200, so this controller record falls after the end
  // of every note.
  part.insert(part.end(), {255, 0, 0xB0, 7, 100});
  return part;
}

Bytes realisticNotes(std::int64_t count) {
  Bytes part;
  bench::SongMaker maker(7);
  // Adds whole songs of 3,000 records until there are enough: 32,000 takes eleven songs, or 33,000
  // records. The count is of records, so programs, controllers and bends are included in it.
  while (static_cast<std::int64_t>(part.size() / kEventRecordSize) < count) {
    const bench::SongParts parts = maker.make(240.0, 3000, 10);
    part.insert(part.end(), parts.events.begin(), parts.events.end());
  }
  // Cuts the surplus at a record boundary, leaving exactly count records.
  part.resize(static_cast<std::size_t>(count) * kEventRecordSize);
  return part;
}

void BM_EventsSimultaneous(benchmark::State& state) {
  convertEventPart(state, simultaneousNotes(state.range(0)));
  // Supplies the N that Complexity uses to fit the times of the three sizes to N log N.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EventsSimultaneous)
    ->Arg(32'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMicrosecond);

void BM_EventsRealistic(benchmark::State& state) {
  convertEventPart(state, realisticNotes(state.range(0)));
}
BENCHMARK(BM_EventsRealistic)->Arg(32'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A song whose event part claims far more than its stream holds: the
// zero-filled rest reads as notes that all sound at once. Time follows the
// claimed size (it is bounded by the driver's part-size limit), with no
// quadratic term.
void BM_ClaimedLengthBeyondStream(benchmark::State& state) {
  const auto claimed = static_cast<std::int32_t>(state.range(0));
  const Bytes lyricStream = encodeLzw(Bytes{'a', 0, 1, 0});
  // One note and the end code, then padding: CL just large enough for the
  // claimed length to pass the plausibility check (3,841 bytes per code).
  Bytes eventStream = encodeLzw(Bytes{1, 10, 0x00, 60, 100}, true);
  // A twelve-bit code takes one and a half bytes, hence the 3 / 2, and the 16 makes up for the
  // integer divisions. For 100,000 claimed bytes: 100,000 / 3841 = 26, times 3 / 2 = 39, plus 16 =
  // 55 bytes. That is room for 36 codes, or at most 138,276 bytes, so the claim passes.
  eventStream.resize(static_cast<std::size_t>(claimed / 3841 * 3 / 2 + 16), 0);
  Bytes blob = makeSection(static_cast<std::int32_t>(lyricStream.size()), 4, lyricStream);
  // The header states the true stream size but the claimed decoded size, which is what sets the
  // two apart.
  const Bytes events =
      makeSection(static_cast<std::int32_t>(eventStream.size()), claimed, eventStream);
  blob.insert(blob.end(), events.begin(), events.end());
  NullConsole console;
  for (auto _ : state) {
    SongConversion song = convertSong(blob, console);
    // Damaged is the expected outcome here. Any other would mean that the loop is timing a
    // different path.
    if (song.outcome != SongOutcome::kDamaged) {
      state.SkipWithError("expected a damaged song");
      break;
    }
    benchmark::DoNotOptimize(song.midiFile.data());
  }
  state.SetComplexityN(state.range(0));
  state.counters["song_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_ClaimedLengthBeyondStream)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zum

namespace zum {
namespace {

// Songs made from real music (the openmsx MIDI files, varied), for the
// stages that depend most on the music's shape.
const std::vector<Bytes>& realSongs() {
  // Loaded once, on first use. An empty result is kept too, so without the files each benchmark
  // below skips itself.
  static const std::vector<Bytes> songs = [] {
    std::vector<Bytes> made;
    const bench::RealMusic music = bench::RealMusic::load("/usr/share/games/openttd/baseset/openmsx");
    if (music.empty()) return made;
    for (std::uint32_t number = 1; number <= 64; ++number) made.push_back(music.song(number, 1));
    return made;
  }();
  return songs;
}

// The lengths are kept beside the buffers because the buffers include spare bytes, and the
// converters need the size of the real data.
struct DecodedSong {
  PartBuffer lyrics;  // with the spare bytes
  PartBuffer events;
  std::int32_t lyricLength = 0;
  std::int32_t eventLength = 0;
};

const std::vector<DecodedSong>& realDecoded() {
  static const std::vector<DecodedSong> songs = [] {
    std::vector<DecodedSong> decoded;
    NullConsole console;
    for (const Bytes& blob : realSongs()) {
      DecodedSong song;
      const auto lyric = readSectionLengths(blob, 0, SectionKind::kLyric, console);
      decodeSection(blob, 0, *lyric, SectionKind::kLyric, song.lyrics, console);
      // The event section follows the lyric section's header and stream directly, so the offset
      // uses the compressed length. The uncompressed one would point elsewhere in the blob.
      const std::size_t eventOffset = kSectionHeaderSize + static_cast<std::size_t>(lyric->compressed);
      const auto event = readSectionLengths(blob, eventOffset, SectionKind::kEvent, console);
      decodeSection(blob, eventOffset, *event, SectionKind::kEvent, song.events, console);
      song.lyricLength = lyric->uncompressed;
      song.eventLength = event->uncompressed;
      decoded.push_back(std::move(song));
    }
    return decoded;
  }();
  return songs;
}

void BM_RealSongsConvert(benchmark::State& state) {
  if (realSongs().empty()) return state.SkipWithError("no openmsx files");
  NullConsole console;
  for (auto _ : state) {
    for (const Bytes& blob : realSongs()) benchmark::DoNotOptimize(convertSong(blob, console));
  }
  // One round converts the whole set, so the reported time is for all songs and the item rate is
  // songs per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(realSongs().size()));
}
BENCHMARK(BM_RealSongsConvert)->Unit(benchmark::kMicrosecond);

void BM_RealSongsDecode(benchmark::State& state) {
  if (realSongs().empty()) return state.SkipWithError("no openmsx files");
  NullConsole console;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const Bytes& blob : realSongs()) {
      PartBuffer part;
      const auto lyric = readSectionLengths(blob, 0, SectionKind::kLyric, console);
      decodeSection(blob, 0, *lyric, SectionKind::kLyric, part, console);
      const std::size_t eventOffset = kSectionHeaderSize + static_cast<std::size_t>(lyric->compressed);
      const auto event = readSectionLengths(blob, eventOffset, SectionKind::kEvent, console);
      decodeSection(blob, eventOffset, *event, SectionKind::kEvent, part, console);
      // Sums decoded sizes, not stream sizes, so the throughput is in bytes produced.
      bytes += lyric->uncompressed + event->uncompressed;
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RealSongsDecode)->Unit(benchmark::kMicrosecond);

// What the listing does for each song: both decodes and the walks, no
// MIDI file. Against BM_RealSongsDecode, the cost of the walks.
void BM_RealSongsSummary(benchmark::State& state) {
  if (realSongs().empty()) return state.SkipWithError("no openmsx files");
  for (auto _ : state) {
    for (const Bytes& blob : realSongs()) benchmark::DoNotOptimize(summarizeSong(blob));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(realSongs().size()));
}
BENCHMARK(BM_RealSongsSummary)->Unit(benchmark::kMicrosecond);

void BM_RealSongsEvents(benchmark::State& state) {
  if (realSongs().empty()) return state.SkipWithError("no openmsx files");
  NullConsole console;
  for (auto _ : state) {
    for (const DecodedSong& song : realDecoded()) {
      // Table and queue are made anew for each song, so nothing carries over from the one before.
      TrackTable tracks;
      PendingNoteOffQueue queue;
      EventConversion conversion{tracks, queue, console};
      convertEvents(song.events, song.eventLength, conversion);
      flushNoteOffs(conversion);
      benchmark::DoNotOptimize(tracks.slots[kEventSlot]->data.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(realDecoded().size()));
}
BENCHMARK(BM_RealSongsEvents)->Unit(benchmark::kMicrosecond);

void BM_RealSongsLyrics(benchmark::State& state) {
  if (realSongs().empty()) return state.SkipWithError("no openmsx files");
  NullConsole console;
  for (auto _ : state) {
    for (const DecodedSong& song : realDecoded()) {
      TrackTable tracks;
      convertLyrics(song.lyrics, song.lyricLength, tracks, console);
      benchmark::DoNotOptimize(tracks.slots[kLyricSlot]->data.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(realDecoded().size()));
}
BENCHMARK(BM_RealSongsLyrics)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zum
