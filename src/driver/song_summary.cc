#include "driver/song_summary.h"

#include <algorithm>
#include <cstring>

#include "song/song_format.h"
#include "song/song_sections.h"
#include "common/console.h"
#include "events/event_track.h"
#include "lyrics/lyric_layout.h"
#include "lyrics/lyric_track.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZUM_SSE2_WALKS 1
#define ZUM_SSSE3_WALKS 1
#else
#define ZUM_SSE2_WALKS 0
#define ZUM_SSSE3_WALKS 0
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
#if ZUM_SSE2_WALKS
  {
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

bool blockWalksSupported() {
  static const bool supported = __builtin_cpu_supports("ssse3") != 0;
  return supported;
}
#endif

// Walks the records as convertEvents does. Every event lands on the track
// at its own time and the track's times never go back, so the track ends at
// the latest event: the latest note-off or the latest other event. Every
// queued note-off is written in the end (by a later record or the flush).
[[gnu::noinline]] EventWalk walkEvents(ByteSpan buffer, std::int32_t expectedLength) {
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  WalkState walk;
#if ZUM_SSSE3_WALKS
  const bool blocks = blockWalksSupported();
#endif
  // Like the converter, the first record is read even when the part is empty.
  for (;;) {
#if ZUM_SSSE3_WALKS
    // A block of sixteen whole records that all start below end.
    if (blocks && walk.position + kBlockBytes <= buffer.size() &&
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
  EventWalk result;
  result.events = walk.events;
  result.damaged = walk.damaged;
  result.ticks = static_cast<std::uint32_t>(walk.latest);
  return result;
}

}  // namespace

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
