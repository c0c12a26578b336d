// Decoding throughput of the twelve-bit LZW decoder, in decoded bytes per
// second, on a multi-megabyte stream whose numbering wraps many times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "common/console.h"
#include "lzw/lzw_decoder.h"
#include "lzw/lzw_encoder.h"

namespace zum {
namespace {

std::uint8_t low(std::uint32_t value) { return static_cast<std::uint8_t>(value); }

// Bytes shaped like the two parts of songs, one song after another. Event
// parts: 5-byte records (status, note, velocity, delta time, duration) whose
// melody, chord and drum patterns repeat section by section, as songs do.
// Lyric parts: 4-byte records (character, 16-bit time, flag) with the time
// rising. Each song has its own material, so little repeats across songs.
class SongData {
 public:
  explicit SongData(std::uint32_t seed) : rng_(seed) {}

  Bytes make(std::size_t size) {
    Bytes data;
    data.reserve(size + 65536);
    while (data.size() < size) {
      appendEvents(data);
      appendLyrics(data);
    }
    data.resize(size);
    return data;
  }

 private:
  std::uint32_t draw(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

  Bytes pattern(std::uint8_t status, std::uint32_t notes, std::uint32_t base, std::uint32_t range) {
    static constexpr std::uint32_t kScale[] = {0, 2, 4, 5, 7, 9, 11, 12, 14, 16};
    Bytes bytes;
    for (std::uint32_t i = 0; i < notes; ++i) {
      const std::uint8_t record[] = {status, low(base + kScale[draw(range)]), low(64 + 8 * draw(6)),
                                     low(6 * draw(4)), low(6 * (1 + draw(8)))};
      bytes.insert(bytes.end(), std::begin(record), std::end(record));
    }
    return bytes;
  }

  void appendEvents(Bytes& data) {
    const Bytes verse = pattern(0x90, 48, 60, 10);
    const Bytes chorus = pattern(0x90, 48, 62, 10);
    const Bytes chords = pattern(0x91, 16, 48, 8);
    const Bytes drums = pattern(0x99, 16, 36, 6);
    for (const int section : {0, 1, 0, 1, 1}) {
      const Bytes& melody = section == 0 ? verse : chorus;
      for (int bar = 0; bar < 4; ++bar) {
        data.insert(data.end(), melody.begin(), melody.end());
        data.insert(data.end(), chords.begin(), chords.end());
        data.insert(data.end(), drums.begin(), drums.end());
        // A few notes differ each time through.
        for (int change = 0; change < 3; ++change) {
          data[data.size() - 1 - draw(static_cast<std::uint32_t>(melody.size()))] = low(draw(128));
        }
      }
    }
  }

  void appendLyrics(Bytes& data) {
    static constexpr std::string_view kWords[] = {"anh ", "em ",    "yeu ", "mua ",  "xuan ",
                                                  "tinh ", "ngay ", "dem ", "song ", "nho ",
                                                  "que ", "huong ", "oi ",  "la ",   "mot "};
    std::uint32_t time = 0;
    std::string line;
    for (int i = 0; i < 6; ++i) line += kWords[draw(15)];
    for (int repeat = 0; repeat < 12; ++repeat) {
      if (repeat % 3 == 0) line = line.substr(line.size() / 2) + std::string(kWords[draw(15)]);
      for (const char c : line) {
        time += 4 + draw(10);
        const std::uint8_t record[] = {static_cast<std::uint8_t>(c), low(time), low(time >> 8), 0};
        data.insert(data.end(), std::begin(record), std::end(record));
      }
    }
  }

  std::mt19937 rng_;
};

void BM_DecodeLzw(benchmark::State& state) {
  const Bytes data = SongData(12345).make(static_cast<std::size_t>(state.range(0)));
  const Bytes stream = encodeLzw(data, true);
  Bytes destination(data.size() + 10);
  NullConsole console;
  {
    const LzwResult check = decodeLzw(stream, destination, console);
    if (check.status != LzwStatus::kComplete ||
        check.count != static_cast<std::int32_t>(data.size()) ||
        !std::equal(data.begin(), data.end(), destination.begin())) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  for (auto _ : state) {
    const LzwResult result = decodeLzw(stream, destination, console);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
  state.counters["stream/data"] =
      static_cast<double>(stream.size()) / static_cast<double>(data.size());
}

BENCHMARK(BM_DecodeLzw)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zum
