// Decoding throughput of the twelve-bit LZW decoder, in decoded bytes per
// second, on multi-megabyte streams whose numbering wraps many times: song
// parts one after another, and random bytes (codes of one or two bytes, the
// decoder's worst case per byte).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "bench/song_data.h"
#include "common/console.h"
#include "lzw/lzw_decoder.h"
#include "lzw/lzw_encoder.h"

namespace zum {
namespace {

// slack: the room lent past the destination, as the converter lends it
// (kLzwSlack), or none.
void runDecode(benchmark::State& state, const Bytes& data, std::size_t slack = kLzwSlack) {
  const Bytes stream = encodeLzw(data, true);
  Bytes room(data.size() + 10 + slack);
  const MutableByteSpan destination(room.data(), data.size() + 10);
  NullConsole console;
  {
    const LzwResult check = decodeLzw(stream, destination, console, slack);
    if (check.status != LzwStatus::kComplete ||
        check.count != static_cast<std::int32_t>(data.size()) ||
        !std::equal(data.begin(), data.end(), destination.begin())) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  for (auto _ : state) {
    const LzwResult result = decodeLzw(stream, destination, console, slack);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
  state.counters["stream/data"] =
      static_cast<double>(stream.size()) / static_cast<double>(data.size());
}

void BM_DecodeLzwSongData(benchmark::State& state) {
  runDecode(state, bench::songLikeStream(static_cast<std::size_t>(state.range(0)), 12345));
}
BENCHMARK(BM_DecodeLzwSongData)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_DecodeLzwRandom(benchmark::State& state) {
  runDecode(state, bench::randomBytes(static_cast<std::size_t>(state.range(0)), 777));
}
BENCHMARK(BM_DecodeLzwRandom)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// The same two without slack: the decoder then writes nothing past the
// count.
void BM_DecodeLzwSongDataExact(benchmark::State& state) {
  runDecode(state, bench::songLikeStream(static_cast<std::size_t>(state.range(0)), 12345), 0);
}
BENCHMARK(BM_DecodeLzwSongDataExact)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_DecodeLzwRandomExact(benchmark::State& state) {
  runDecode(state, bench::randomBytes(static_cast<std::size_t>(state.range(0)), 777), 0);
}
BENCHMARK(BM_DecodeLzwRandomExact)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// The trace printed into a console that keeps it (the single-song command's
// case), against the discarding one above.
void BM_DecodeLzwSongDataTraced(benchmark::State& state) {
  const Bytes data = bench::songLikeStream(static_cast<std::size_t>(state.range(0)), 12345);
  const Bytes stream = encodeLzw(data, true);
  Bytes room(data.size() + 10 + kLzwSlack);
  const MutableByteSpan destination(room.data(), data.size() + 10);
  StringConsole console;
  for (auto _ : state) {
    console.clear();
    const LzwResult result = decodeLzw(stream, destination, console, kLzwSlack);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_DecodeLzwSongDataTraced)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zum
