// Time to convert one song of realistic size inside one process: extraction
// from an in-memory archive, both decodes, lyric and event conversion, and
// the output file written to a temporary directory.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "archive/archive_writer.h"
#include "driver/conversion.h"

namespace {

// About four minutes of music: 4,000 notes over 4 channels with controllers,
// and 3,000 lyric characters.
zum::Bytes realisticSong() {
  zum::Bytes events;
  for (int i = 0; i < 4000; ++i) {
    const auto channel = static_cast<std::uint8_t>(i % 4);
    const auto note = static_cast<std::uint8_t>(40 + (i * 5) % 36);
    events.insert(events.end(), {static_cast<std::uint8_t>(i % 4 == 0 ? 12 : 0),
                                 static_cast<std::uint8_t>(10 + i % 30), channel, note,
                                 static_cast<std::uint8_t>(70 + i % 40)});
    if (i % 50 == 0) {
      events.insert(events.end(), {0, 0, static_cast<std::uint8_t>(0xB0 | channel), 11,
                                   static_cast<std::uint8_t>(i % 128)});
    }
  }
  const std::string words = "Em oi dem nay trang sang qua\r";
  zum::Bytes lyrics;
  for (int i = 0; i < 3000; ++i) {
    const auto time = static_cast<std::uint16_t>(i * 4);
    lyrics.insert(lyrics.end(),
                  {static_cast<std::uint8_t>(words[static_cast<std::size_t>(i) % words.size()]), 0,
                   static_cast<std::uint8_t>(time & 0xFF), static_cast<std::uint8_t>(time >> 8)});
  }
  return zum::makeSongBlob(lyrics, events);
}

void BM_ConvertOneSong(benchmark::State& state) {
  zum::ArchiveWriter writer;
  writer.addSong(1, realisticSong());
  zum::MemoryFileOpener opener;
  writer.installInto(opener);
  char pattern[] = "/tmp/zum2midi-bench-XXXXXX";
  const char* directory = mkdtemp(pattern);
  if (directory == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  zum::NullConsole console;
  zum::ConversionContext context{console, opener, directory};
  const char* arguments[] = {"ZUM2MIDI", "1"};
  for (auto _ : state) {
    const zum::ExitStatus status = zum::runConversion(2, arguments, context);
    if (status != zum::ExitStatus::kConverted) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_ConvertOneSong)->Unit(benchmark::kMicrosecond);

}  // namespace
