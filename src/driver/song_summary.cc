#include "driver/song_summary.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "song/song_format.h"
#include "song/song_sections.h"
#include "common/console.h"
#include "events/event_track.h"
#include "lyrics/lyric_layout.h"
#include "lyrics/lyric_track.h"

#include "common/x86_intrinsics.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZUM_SSE2_WALKS 1
#define ZUM_SSSE3_WALKS 1
#define ZUM_AVX512_WALKS 1
#else
#define ZUM_SSE2_WALKS 0
#define ZUM_SSSE3_WALKS 0
#define ZUM_AVX512_WALKS 0
#endif

namespace zum {
namespace {

// The event converter gives up at a clock beyond this (see event_track.cc).
constexpr std::int32_t kMaxClock = 0x0FFFFFFF - 255;

// The decoded parts, one pair per thread, kept from song to song unless a
// song needed unusually large ones.
constexpr std::size_t kKeptPartCapacity = std::size_t{16} << 20;
thread_local PartBuffer lyricPart;
thread_local PartBuffer eventPart;

struct TrimParts {
  ~TrimParts() {
    if (lyricPart.capacity() > kKeptPartCapacity) lyricPart.release();
    if (eventPart.capacity() > kKeptPartCapacity) eventPart.release();
  }
};

#if ZUM_AVX512_WALKS
#define ZUM_AVX512_TARGET "avx512f,avx512bw,avx512vbmi,popcnt"

[[gnu::target(ZUM_AVX512_TARGET), gnu::always_inline]] inline __m256i upperHalf(__m512i lanes) {
  return _mm512_extracti64x4_epi64(lanes, 1);
}

// The 64-bit lanes moved `Lanes` lanes up, zeros coming in.
template <int Lanes>
[[gnu::target(ZUM_AVX512_TARGET), gnu::always_inline]] inline __m512i shiftUp64(__m512i lanes) {
  return _mm512_alignr_epi64(lanes, _mm512_setzero_si512(), 8 - Lanes);
}
#endif

SummaryWalks bestSummaryWalks() {
  if (summaryWalksSupported(SummaryWalks::kAvx512)) return SummaryWalks::kAvx512;
  if (summaryWalksSupported(SummaryWalks::kSsse3)) return SummaryWalks::kSsse3;
  return SummaryWalks::kScalar;
}

std::atomic<SummaryWalks>& walksSetting() {
  static std::atomic<SummaryWalks> setting{bestSummaryWalks()};
  return setting;
}

#if ZUM_AVX512_WALKS
// The latest time of `records` whole lyric records: sixteen a load, a time
// being the high half of its 32-bit record.
[[gnu::target(ZUM_AVX512_TARGET)]] std::uint32_t latestLyricTime(const std::uint8_t* bytes,
                                                                  std::size_t records) {
  __m512i most = _mm512_setzero_si512();
  __m512i most2 = most;
  std::size_t record = 0;
  for (; record + 32 <= records; record += 32) {
    const __m512i first = _mm512_loadu_si512(bytes + record * kLyricRecordSize);
    const __m512i second = _mm512_loadu_si512(bytes + (record + 16) * kLyricRecordSize);
    most = _mm512_max_epu32(most, _mm512_srli_epi32(first, 16));
    most2 = _mm512_max_epu32(most2, _mm512_srli_epi32(second, 16));
  }
  for (; record < records; record += 16) {
    const std::size_t left = records - record;
    const auto lanes = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
    const __m512i some = _mm512_maskz_loadu_epi32(lanes, bytes + record * kLyricRecordSize);
    most = _mm512_max_epu32(most, _mm512_srli_epi32(some, 16));
  }
  most = _mm512_max_epu32(most, most2);
  const __m256i most256 = _mm256_max_epu32(_mm512_castsi512_si256(most), upperHalf(most));
  __m128i most128 = _mm_max_epu32(_mm256_castsi256_si128(most256), _mm256_extracti128_si256(most256, 1));
  most128 = _mm_max_epu32(most128, _mm_shuffle_epi32(most128, 0x4E));
  most128 = _mm_max_epu32(most128, _mm_shuffle_epi32(most128, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(most128));
}
#endif

// The lyric track's length in ticks: its deltas add up to the latest record
// time, since a time that goes back (or 0) adds nothing.
[[gnu::noinline]] std::uint32_t lyricTicks(ByteSpan buffer, std::int32_t expectedLength) {
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  // Whole records first (those followed by another below end), then the
  // last one, which may reach past the buffer.
  const std::size_t whole = std::min(end > 0 ? (end - 1) / kLyricRecordSize : 0,
                                     buffer.size() / kLyricRecordSize);
  std::uint32_t latest = 0;
  std::size_t record = 0;
  [[maybe_unused]] const SummaryWalks walks = walksSetting().load(std::memory_order_relaxed);
#if ZUM_AVX512_WALKS
  if (walks == SummaryWalks::kAvx512) {
    latest = latestLyricTime(buffer.data(), whole);
    record = whole;
  }
#endif
#if ZUM_SSE2_WALKS
  if (walks == SummaryWalks::kSsse3) {
    // Four records a load; a time is the high half of its 32-bit record,
    // biased by 0x8000 for the signed 16-bit maximum.
    const __m128i bias = _mm_set1_epi32(0x8000);
    __m128i most = bias;  // time 0
    for (; record + 4 <= whole; record += 4) {
      __m128i four;
      std::memcpy(&four, buffer.data() + record * kLyricRecordSize, sizeof four);
      most = _mm_max_epi16(most, _mm_xor_si128(_mm_srli_epi32(four, 16), bias));
    }
    most = _mm_max_epi16(most, _mm_srli_si128(most, 8));
    most = _mm_max_epi16(most, _mm_srli_si128(most, 4));
    const auto biased = static_cast<std::uint32_t>(_mm_cvtsi128_si32(most)) & 0xFFFF;
    latest = biased ^ 0x8000;
  }
#endif
  for (; record < whole; ++record) {
    const std::size_t offset = record * kLyricRecordSize;
    latest = std::max(latest, std::uint32_t{buffer[offset + 2]} | std::uint32_t{buffer[offset + 3]} << 8);
  }
  std::size_t offset = whole * kLyricRecordSize;
  do {
    const std::uint32_t time = std::uint32_t{byteOrZero(buffer, offset + 2)} |
                               (std::uint32_t{byteOrZero(buffer, offset + 3)} << 8);
    latest = std::max(latest, time);
    offset += kLyricRecordSize;
  } while (offset < end);
  return latest;
}

struct EventWalk {
  std::uint32_t events = 0;  // written on the track, note-offs included
  std::uint32_t ticks = 0;   // time of the last of them
  bool damaged = false;
};

// By kind (status >> 4): the events a record gives (a note gives its
// note-off too), and the data bytes that must stay below 128 for it to give
// any (data 1, or data 1 and data 2).
constexpr std::uint8_t kEventsOfKind[16] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0};
constexpr std::uint8_t kData1Checked[16] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0};
constexpr std::uint8_t kData2Checked[16] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0x80, 0};
constexpr std::uint8_t kSystemKind = kSystemRecordStart >> 4;

// Where the walk stands between records.
struct WalkState {
  std::int32_t clock = 0;
  std::int32_t latest = 0;  // the latest event's time
  std::uint32_t events = 0;
  bool damaged = false;
  std::size_t position = 0;
};

// One record, as convertEvents treats it; false when the walk ends there.
inline bool walkRecord(ByteSpan buffer, WalkState& walk) {
  const std::uint8_t* const bytes = buffer.data();
  const std::size_t size = buffer.size();
  const std::size_t position = walk.position;
  const std::uint64_t record = eventRecordAt(buffer, position);
  const auto delta = static_cast<std::int32_t>(record & 0xFF);
  const auto duration = static_cast<std::int32_t>((record >> 8) & 0xFF);
  const auto kind = static_cast<std::uint32_t>((record >> 20) & 0x0F);
  const auto data1 = static_cast<std::uint8_t>(record >> 24);
  const auto data2 = static_cast<std::uint8_t>(record >> 32);
  if (walk.clock + delta > kMaxClock) [[unlikely]] {
    walk.damaged = true;
    return false;
  }
  walk.clock += delta;
  if (kind == kSystemKind) [[unlikely]] {
    const std::size_t from = position + 2;
    const void* found = from < size ? std::memchr(bytes + from, kSystemRecordEnd, size - from) : nullptr;
    if (found == nullptr) return false;
    walk.position = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes) + 1;
    return true;
  }
  const bool bad = ((data1 & kData1Checked[kind]) | (data2 & kData2Checked[kind])) != 0;
  walk.damaged |= bad;
  const std::uint32_t given = bad ? 0 : kEventsOfKind[kind];
  walk.events += given;
  // A note's last event is its note-off.
  const std::int32_t last = walk.clock + (kind == 0 ? duration : 0);
  walk.latest = given != 0 && last > walk.latest ? last : walk.latest;
  walk.position = position + kEventRecordSize;
  return true;
}

#if ZUM_SSSE3_WALKS
// Sixteen records (80 bytes) at once, for the runs without a system record:
// each field of the sixteen gathered into one vector (five shuffles of the
// five 16-byte loads), the clock at each record from a prefix sum of the
// deltas. Walks the records before the first system record (all sixteen
// when there is none) and returns their count; 0, walking none, when the
// clock could pass the converter's limit within them.
constexpr std::size_t kBlockRecords = 16;
constexpr std::size_t kBlockBytes = kBlockRecords * kEventRecordSize;

struct BlockShuffles {
  // [field][load]: the byte of each record's field found in that load, or
  // 0x80 (a zero) when the field lies in another load.
  std::uint8_t masks[kEventRecordSize][kEventRecordSize][16];
};

constexpr BlockShuffles makeBlockShuffles() {
  BlockShuffles shuffles{};
  for (std::size_t field = 0; field < kEventRecordSize; ++field) {
    for (std::size_t load = 0; load < kEventRecordSize; ++load) {
      for (std::size_t record = 0; record < kBlockRecords; ++record) {
        const std::size_t at = record * kEventRecordSize + field;
        shuffles.masks[field][load][record] =
            at / 16 == load ? static_cast<std::uint8_t>(at % 16) : std::uint8_t{0x80};
      }
    }
  }
  return shuffles;
}

constexpr BlockShuffles kBlockShuffles = makeBlockShuffles();
constexpr std::uint8_t kLanes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i loadVector(const std::uint8_t* bytes) {
  __m128i vector;
  std::memcpy(&vector, bytes, sizeof vector);
  return vector;
}

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i gatherField(const __m128i* loads,
                                                                        std::size_t field) {
  __m128i gathered = _mm_shuffle_epi8(loads[0], loadVector(kBlockShuffles.masks[field][0]));
  for (std::size_t load = 1; load < kEventRecordSize; ++load) {
    gathered = _mm_or_si128(gathered,
                            _mm_shuffle_epi8(loads[load], loadVector(kBlockShuffles.masks[field][load])));
  }
  return gathered;
}

// The inclusive prefix sum of eight 16-bit lanes.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i prefixSum16(__m128i lanes) {
  lanes = _mm_add_epi16(lanes, _mm_slli_si128(lanes, 2));
  lanes = _mm_add_epi16(lanes, _mm_slli_si128(lanes, 4));
  return _mm_add_epi16(lanes, _mm_slli_si128(lanes, 8));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline std::uint32_t byteSum(__m128i bytes) {
  const __m128i sums = _mm_sad_epu8(bytes, _mm_setzero_si128());
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}

[[gnu::target("ssse3")]] std::size_t walkBlock(const std::uint8_t* bytes, WalkState& walk) {
  __m128i loads[kEventRecordSize];
  for (std::size_t load = 0; load < kEventRecordSize; ++load) loads[load] = loadVector(bytes + 16 * load);
  const __m128i zero = _mm_setzero_si128();
  const __m128i status = gatherField(loads, 2);
  const __m128i kind = _mm_and_si128(_mm_srli_epi16(status, 4), _mm_set1_epi8(0x0F));
  const auto systemRecords = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(kind, _mm_set1_epi8(static_cast<char>(kSystemKind)))));
  const std::size_t count =
      systemRecords == 0 ? kBlockRecords : static_cast<std::size_t>(__builtin_ctz(systemRecords));
  const __m128i walked =
      _mm_cmplt_epi8(loadVector(kLanes), _mm_set1_epi8(static_cast<char>(count)));

  const __m128i delta = _mm_and_si128(gatherField(loads, 0), walked);
  const std::uint32_t ticks = byteSum(delta);
  if (walk.clock + static_cast<std::int32_t>(ticks) > kMaxClock) return 0;

  const __m128i data1 = gatherField(loads, 3);
  const __m128i data2 = gatherField(loads, 4);
  const __m128i bad = _mm_and_si128(
      _mm_or_si128(_mm_and_si128(data1, _mm_shuffle_epi8(loadVector(kData1Checked), kind)),
                   _mm_and_si128(data2, _mm_shuffle_epi8(loadVector(kData2Checked), kind))),
      walked);
  if (_mm_movemask_epi8(bad) != 0) walk.damaged = true;
  const __m128i given = _mm_and_si128(_mm_and_si128(_mm_shuffle_epi8(loadVector(kEventsOfKind), kind),
                                                    _mm_cmpeq_epi8(bad, zero)),
                                      walked);
  walk.events += byteSum(given);

  // The last event of each record that gives one, plus 1 (0 for none), in
  // ticks from the clock before the block: at most 16 * 255 + 255 + 1.
  const __m128i duration =
      _mm_and_si128(gatherField(loads, 1), _mm_cmpeq_epi8(kind, zero));
  __m128i clockLow = prefixSum16(_mm_unpacklo_epi8(delta, zero));
  __m128i clockHigh = prefixSum16(_mm_unpackhi_epi8(delta, zero));
  clockHigh = _mm_add_epi16(clockHigh, _mm_unpackhi_epi64(_mm_shufflehi_epi16(clockLow, 0xFF),
                                                          _mm_shufflehi_epi16(clockLow, 0xFF)));
  const __m128i one = _mm_set1_epi16(1);
  const __m128i lastLow = _mm_and_si128(
      _mm_add_epi16(_mm_add_epi16(clockLow, _mm_unpacklo_epi8(duration, zero)), one),
      _mm_cmpgt_epi16(_mm_unpacklo_epi8(given, zero), zero));
  const __m128i lastHigh = _mm_and_si128(
      _mm_add_epi16(_mm_add_epi16(clockHigh, _mm_unpackhi_epi8(duration, zero)), one),
      _mm_cmpgt_epi16(_mm_unpackhi_epi8(given, zero), zero));
  __m128i last = _mm_max_epi16(lastLow, lastHigh);
  last = _mm_max_epi16(last, _mm_srli_si128(last, 8));
  last = _mm_max_epi16(last, _mm_srli_si128(last, 4));
  last = _mm_max_epi16(last, _mm_srli_si128(last, 2));
  const auto latestPlusOne = static_cast<std::int32_t>(_mm_cvtsi128_si32(last) & 0xFFFF);
  if (latestPlusOne > 0) walk.latest = std::max(walk.latest, walk.clock + latestPlusOne - 1);
  walk.clock += static_cast<std::int32_t>(ticks);
  return count;
}

#endif

#if ZUM_AVX512_WALKS
// walkBlock's work on 64 records (320 bytes, five 64-byte loads), and on
// the part's last records too: bytes past the buffer load as zeros, as the
// converter reads them, and records from `records` on are not walked. Each
// field of the 64 records is gathered into one vector by byte permutes of
// the loads (records 0-25 lie in the first two, 25-51 in the next two, the
// rest in the last). Walks the records before the first system record (all
// `records` when there is none) and returns their count; 0, walking none,
// when the clock could pass the converter's limit within them.
constexpr std::size_t kWideRecords = 64;

struct WidePermutes {
  // [field]: the byte of each record's field within its pair of loads, and
  // the records whose field lies in the middle pair and in the last load.
  std::uint8_t index[kEventRecordSize][kWideRecords];
  std::uint64_t middle[kEventRecordSize];
  std::uint64_t last[kEventRecordSize];
};

constexpr WidePermutes makeWidePermutes() {
  WidePermutes permutes{};
  for (std::size_t field = 0; field < kEventRecordSize; ++field) {
    for (std::size_t record = 0; record < kWideRecords; ++record) {
      const std::size_t at = record * kEventRecordSize + field;
      permutes.index[field][record] = static_cast<std::uint8_t>(at % 128);
      if (at / 128 == 1) permutes.middle[field] |= std::uint64_t{1} << record;
      if (at / 128 == 2) permutes.last[field] |= std::uint64_t{1} << record;
    }
  }
  return permutes;
}

constexpr WidePermutes kWidePermutes = makeWidePermutes();

// The first 32-bit lane's word within each group of eight records' 16-bit
// lanes: where the exclusive sums of eight-record groups (64-bit lanes) are
// spread to the records of the first and of the second half.
constexpr std::uint16_t makeGroupWord(std::size_t lane) { return static_cast<std::uint16_t>(4 * (lane / 8)); }
struct GroupWords {
  std::uint16_t first[32];
  std::uint16_t second[32];
};
constexpr GroupWords makeGroupWords() {
  GroupWords words{};
  for (std::size_t lane = 0; lane < 32; ++lane) {
    words.first[lane] = makeGroupWord(lane);
    words.second[lane] = makeGroupWord(lane + 32);
  }
  return words;
}
constexpr GroupWords kGroupWords = makeGroupWords();

constexpr std::uint64_t lowBits(std::size_t count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

[[gnu::target(ZUM_AVX512_TARGET), gnu::always_inline]] inline __m512i gatherWide(const __m512i* loads,
                                                                                 std::size_t field) {
  const __m512i index = _mm512_loadu_si512(kWidePermutes.index[field]);
  const __m512i first = _mm512_permutex2var_epi8(loads[0], index, loads[1]);
  const __m512i middle = _mm512_permutex2var_epi8(loads[2], index, loads[3]);
  const __m512i both = _mm512_mask_blend_epi8(kWidePermutes.middle[field], first, middle);
  return _mm512_mask_permutexvar_epi8(both, kWidePermutes.last[field], index, loads[4]);
}

// A table by kind in each 128-bit lane, for byte shuffles by kind.
struct KindTable {
  std::uint8_t lanes[64];
};
constexpr KindTable broadcastTable(const std::uint8_t (&table)[16]) {
  KindTable broadcast{};
  for (std::size_t i = 0; i < 64; ++i) broadcast.lanes[i] = table[i % 16];
  return broadcast;
}
constexpr KindTable kData1CheckedLanes = broadcastTable(kData1Checked);
constexpr KindTable kData2CheckedLanes = broadcastTable(kData2Checked);
constexpr KindTable kEventsOfKindLanes = broadcastTable(kEventsOfKind);

// The inclusive prefix sum of the eight 16-bit lanes of each 128-bit lane.
[[gnu::target(ZUM_AVX512_TARGET), gnu::always_inline]] inline __m512i groupPrefixSum16(__m512i lanes) {
  lanes = _mm512_add_epi16(lanes, _mm512_bslli_epi128(lanes, 2));
  lanes = _mm512_add_epi16(lanes, _mm512_bslli_epi128(lanes, 4));
  return _mm512_add_epi16(lanes, _mm512_bslli_epi128(lanes, 8));
}

// With FindLatest false the block's latest event is left to the caller
// (see PendingBlocks).
template <bool FindLatest>
[[gnu::target(ZUM_AVX512_TARGET), gnu::always_inline]] inline std::size_t walkWideBlock(
    const std::uint8_t* bytes, std::size_t available, std::size_t records, WalkState& walk) {
  assert(records >= 1 && records <= kWideRecords);
  __m512i loads[kEventRecordSize];
  for (std::size_t load = 0; load < kEventRecordSize; ++load) {
    const std::size_t from = 64 * load;
    loads[load] = _mm512_maskz_loadu_epi8(lowBits(available > from ? available - from : 0), bytes + from);
  }
  const __m512i zero = _mm512_setzero_si512();
  const __m512i status = gatherWide(loads, 2);
  const std::uint64_t below = lowBits(records);
  const std::uint64_t systemRecords =
      _mm512_cmpge_epu8_mask(status, _mm512_set1_epi8(static_cast<char>(kSystemRecordStart))) & below;
  const std::size_t count =
      systemRecords == 0 ? records : static_cast<std::size_t>(__builtin_ctzll(systemRecords));
  const std::uint64_t walked = lowBits(count);

  // The deltas' sums by group of eight records (64-bit lanes), then their
  // inclusive prefix sums: the last is the block's ticks.
  const __m512i delta = _mm512_maskz_mov_epi8(walked, gatherWide(loads, 0));
  __m512i sums = _mm512_sad_epu8(delta, zero);
  sums = _mm512_add_epi64(sums, shiftUp64<1>(sums));
  sums = _mm512_add_epi64(sums, shiftUp64<2>(sums));
  sums = _mm512_add_epi64(sums, shiftUp64<4>(sums));
  const auto ticks = static_cast<std::uint32_t>(_mm256_extract_epi64(upperHalf(sums), 3));
  if (walk.clock + static_cast<std::int32_t>(ticks) > kMaxClock) return 0;

  const __m512i kind = _mm512_and_si512(_mm512_srli_epi16(status, 4), _mm512_set1_epi8(0x0F));
  const __m512i data1 = gatherWide(loads, 3);
  const __m512i data2 = gatherWide(loads, 4);
  const __m512i checked1 = _mm512_shuffle_epi8(_mm512_loadu_si512(kData1CheckedLanes.lanes), kind);
  const __m512i checked2 = _mm512_shuffle_epi8(_mm512_loadu_si512(kData2CheckedLanes.lanes), kind);
  // (data1 & checked1) | (data2 & checked2)
  const __m512i high = _mm512_ternarylogic_epi32(_mm512_and_si512(data1, checked1), data2, checked2, 0xF8);
  const std::uint64_t bad = _mm512_movepi8_mask(high) & walked;
  if (bad != 0) walk.damaged = true;
  const __m512i eventsOfKind = _mm512_shuffle_epi8(_mm512_loadu_si512(kEventsOfKindLanes.lanes), kind);
  const std::uint64_t given = _mm512_test_epi8_mask(eventsOfKind, eventsOfKind) & walked & ~bad;
  const std::uint64_t notes = _mm512_testn_epi8_mask(kind, kind);
  walk.events += static_cast<std::uint32_t>(__builtin_popcountll(given) + __builtin_popcountll(given & notes));
  if constexpr (!FindLatest) {
    walk.clock += static_cast<std::int32_t>(ticks);
    return count;
  }

  // The last event of each record that gives one, plus 1 (0 for none), in
  // ticks from the clock before the block: at most 64 * 255 + 255 + 1, in
  // 16-bit lanes, records 0-31 and 32-63.
  const __m512i before = shiftUp64<1>(sums);
  const __m512i duration = _mm512_maskz_mov_epi8(notes, gatherWide(loads, 1));
  const __m512i one = _mm512_set1_epi16(1);
  __m512i lastOf[2];
  const std::uint16_t* const groupWords[2] = {kGroupWords.first, kGroupWords.second};
  for (std::size_t half = 0; half < 2; ++half) {
    const __m256i deltas = half == 0 ? _mm512_castsi512_si256(delta) : upperHalf(delta);
    const __m256i durations =
        half == 0 ? _mm512_castsi512_si256(duration) : upperHalf(duration);
    const __m512i clock = _mm512_add_epi16(groupPrefixSum16(_mm512_cvtepu8_epi16(deltas)),
                                           _mm512_permutexvar_epi16(_mm512_loadu_si512(groupWords[half]), before));
    lastOf[half] = _mm512_maskz_add_epi16(static_cast<__mmask32>(given >> (32 * half)),
                                          _mm512_add_epi16(clock, _mm512_cvtepu8_epi16(durations)), one);
  }
  const __m512i last = _mm512_max_epu16(lastOf[0], lastOf[1]);
  const __m256i last256 = _mm256_max_epu16(_mm512_castsi512_si256(last), upperHalf(last));
  const __m128i last128 = _mm_max_epu16(_mm256_castsi256_si128(last256), _mm256_extracti128_si256(last256, 1));
  // The greatest as the least of the complements.
  const auto least = _mm_minpos_epu16(_mm_xor_si128(last128, _mm_set1_epi32(-1)));
  const auto latestPlusOne = static_cast<std::int32_t>(~static_cast<std::uint32_t>(_mm_cvtsi128_si32(least)) & 0xFFFF);
  if (latestPlusOne > 0) walk.latest = std::max(walk.latest, walk.clock + latestPlusOne - 1);
  walk.clock += static_cast<std::int32_t>(ticks);
  return count;
}

// The wide blocks walked without their latest event. A block's events end
// at most 255 ticks (a note's duration) after the clock after it, and the
// walk's latest event is at least the clock before any block that gives an
// event: a block followed by one that gives an event 255 ticks on or more
// cannot hold the latest event. The last sixteen blocks are kept; one that
// could still hold it is searched when it leaves, and those near the walk's
// end in finish, newest first.
class PendingBlocks {
 public:
  void add(const std::uint8_t* bytes, std::size_t available, std::size_t count, std::int32_t clockBefore,
           bool gives, WalkState& walk) {
    reached_ = gives ? std::max(reached_, clockBefore) : reached_;
    Block& block = blocks_[added_ % kKept];
    if (added_ >= kKept && !passed(block, walk)) [[unlikely]] search(block, walk);
    block = {bytes, available, count, clockBefore, walk.clock};
    ++added_;
  }

  void finish(WalkState& walk) const {
    for (std::size_t i = added_; i > 0 && i + kKept > added_; --i) {
      const Block& block = blocks_[(i - 1) % kKept];
      if (passed(block, walk)) break;
      search(block, walk);
    }
  }

 private:
  static constexpr std::size_t kKept = 16;
  static constexpr std::int32_t kLongestNote = 255;
  struct Block {
    const std::uint8_t* bytes;
    std::size_t available;
    std::size_t count;
    std::int32_t clockBefore;
    std::int32_t clockAfter;
  };

  bool passed(const Block& block, const WalkState& walk) const {
    return block.clockAfter + kLongestNote <= std::max(reached_, walk.latest);
  }
  static void search(const Block& block, WalkState& walk);

  Block blocks_[kKept];
  std::size_t added_ = 0;
  std::int32_t reached_ = 0;  // the walk's latest event is at least this late
};

[[gnu::target(ZUM_AVX512_TARGET), gnu::noinline]] void PendingBlocks::search(const Block& block, WalkState& walk) {
  WalkState again;
  again.clock = block.clockBefore;
  walkWideBlock<true>(block.bytes, block.available, block.count, again);
  walk.latest = std::max(walk.latest, again.latest);
}

// Blocks of up to 64 records from walk.position (below end) on, up to the
// first system record, the clock's limit or end.
[[gnu::target(ZUM_AVX512_TARGET)]] void walkWideBlocks(ByteSpan buffer, std::size_t end, WalkState& state,
                                                       PendingBlocks& pending) {
  WalkState walk = state;
  for (;;) {
    const std::size_t records =
        std::min(kWideRecords, (end - walk.position + kEventRecordSize - 1) / kEventRecordSize);
    const std::size_t from = std::min(walk.position, buffer.size());
    const std::int32_t clockBefore = walk.clock;
    const std::uint32_t eventsBefore = walk.events;
    const std::size_t count = walkWideBlock<false>(buffer.data() + from, buffer.size() - from, records, walk);
    if (count > 0) {
      pending.add(buffer.data() + from, buffer.size() - from, count, clockBefore, walk.events != eventsBefore, walk);
    }
    walk.position += count * kEventRecordSize;
    if (count != records || walk.position >= end) break;
  }
  state = walk;
}
#endif

// Walks the records as convertEvents does. Every event lands on the track
// at its own time and the track's times never go back, so the track ends at
// the latest event: the latest note-off or the latest other event. Every
// queued note-off is written in the end (by a later record or the flush).
[[gnu::noinline]] EventWalk walkEvents(ByteSpan buffer, std::int32_t expectedLength) {
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  WalkState walk;
  [[maybe_unused]] const SummaryWalks walks = walksSetting().load(std::memory_order_relaxed);
#if ZUM_AVX512_WALKS
  PendingBlocks pending;
#endif
  // Like the converter, the first record is read even when the part is empty.
  for (;;) {
#if ZUM_AVX512_WALKS
    // Up to 64 records, those that start below end.
    if (walks == SummaryWalks::kAvx512 && walk.position < end) {
      walkWideBlocks(buffer, end, walk, pending);
      if (walk.position >= end) break;
      // The record at position is a system record, or one the clock may not
      // take: one at a time.
      if (!walkRecord(buffer, walk) || walk.position >= end) break;
      continue;
    }
#endif
#if ZUM_SSSE3_WALKS
    // A block of sixteen whole records that all start below end.
    if (walks == SummaryWalks::kSsse3 && walk.position + kBlockBytes <= buffer.size() &&
        walk.position + kBlockBytes - kEventRecordSize < end) {
      const std::size_t count = walkBlock(buffer.data() + walk.position, walk);
      walk.position += count * kEventRecordSize;
      if (count == kBlockRecords) {
        if (walk.position >= end) break;
        continue;
      }
      // The record at position is a system record, or one the clock may not
      // take: one at a time.
    }
#endif
    if (!walkRecord(buffer, walk) || walk.position >= end) break;
  }
#if ZUM_AVX512_WALKS
  pending.finish(walk);
#endif
  EventWalk result;
  result.events = walk.events;
  result.damaged = walk.damaged;
  result.ticks = static_cast<std::uint32_t>(walk.latest);
  return result;
}

}  // namespace

bool summaryWalksSupported(SummaryWalks walks) {
  switch (walks) {
    case SummaryWalks::kScalar:
      return true;
    case SummaryWalks::kSsse3:
#if ZUM_SSSE3_WALKS
      return cpuHasSsse3();
#else
      return false;
#endif
    case SummaryWalks::kAvx512:
#if ZUM_AVX512_WALKS
      return cpuHasAvx512Vbmi();
#else
      return false;
#endif
  }
  return false;
}

SummaryWalks summaryWalksInUse() { return walksSetting().load(std::memory_order_relaxed); }

void useSummaryWalks(SummaryWalks walks) {
  assert(summaryWalksSupported(walks));
  walksSetting().store(walks, std::memory_order_relaxed);
}

SongSummary summarizeSong(ByteSpan blob, const ConversionOptions& options) {
  SongSummary summary;
  if (!options.lyrics.isDefault()) {
    ConversionOptions withStats = options;
    withStats.collectStats = true;
    NullConsole silent;
    SongConversion conversion = convertSong(blob, silent, withStats);
    summary.outcome = conversion.outcome;
    summary.reason = std::move(conversion.reason);
    summary.stats = std::move(conversion.stats);
    return summary;
  }

  NullConsole silent;
  const TrimParts trim;
  std::string& reason = summary.reason;
  const auto lyricLengths = readSectionLengths(blob, 0, SectionKind::kLyric, silent);
  if (!lyricLengths) {
    reason = lyricLengths.error().message;
    return summary;
  }
  if (auto refusal = partAboveLimit(*lyricLengths, SectionKind::kLyric, options)) {
    reason = std::move(*refusal);
    return summary;
  }
  const auto lyrics = decodeSection(blob, 0, *lyricLengths, SectionKind::kLyric, lyricPart, silent);
  if (!lyrics) {
    reason = lyrics.error().message;
    return summary;
  }
  const std::string lyricDamage = lyrics->damage;
  const std::size_t eventOffset =
      kSectionHeaderSize + static_cast<std::size_t>(lyricLengths->compressed);
  const auto eventLengths = readSectionLengths(blob, eventOffset, SectionKind::kEvent, silent);
  if (!eventLengths) {
    reason = eventLengths.error().message;
    return summary;
  }
  if (auto refusal = partAboveLimit(*eventLengths, SectionKind::kEvent, options)) {
    reason = std::move(*refusal);
    return summary;
  }
  const auto events =
      decodeSection(blob, eventOffset, *eventLengths, SectionKind::kEvent, eventPart, silent);
  if (!events) {
    reason = events.error().message;
    return summary;
  }
  const std::string eventDamage = events->damage;
  const EventWalk walk = walkEvents(eventPart, eventLengths->uncompressed);

  reason = damageReason(lyricDamage, eventDamage, walk.damaged);

  SongStats& stats = summary.stats;
  setSectionStats(stats, *lyricLengths, *eventLengths);
  stats.events = walk.events;
  stats.durationTicks = std::max(lyricTicks(lyricPart, lyricLengths->uncompressed), walk.ticks);
  stats.firstLyricLine = firstLyricLine(lyricPart, lyricLengths->uncompressed);
  summary.outcome = reason.empty() ? SongOutcome::kConverted : SongOutcome::kDamaged;
  return summary;
}

}  // namespace zum
