#include "driver/song_summary.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "song/song_format.h"
#include "song/song_sections.h"
#include "common/console.h"
#include "events/event_track.h"
#include "lyrics/lyric_layout.h"
#include "lyrics/lyric_track.h"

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
  std::uint32_t latest = 0;
  std::size_t offset = 0;
  // Whole records first, then the last one, which may reach past the buffer.
  for (; offset + kLyricRecordSize < end && offset + kLyricRecordSize <= buffer.size();
       offset += kLyricRecordSize) {
    latest = std::max(latest, std::uint32_t{buffer[offset + 2]} | std::uint32_t{buffer[offset + 3]} << 8);
  }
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

// Walks the records as convertEvents does. Every event lands on the track
// at its own time and the track's times never go back, so the track ends at
// the latest event: the latest note-off or the latest other event. Every
// queued note-off is written in the end (by a later record or the flush).
// Not inlined: on its own the loop keeps its state in registers.
[[gnu::noinline]] EventWalk walkEvents(ByteSpan buffer, std::int32_t expectedLength) {
  // By kind (status >> 4): the events a record gives (a note gives its
  // note-off too), and the data bytes that must stay below 128 for it to
  // give any (data 1, or data 1 and data 2, as bits 0x80 of a 16-bit pair).
  static constexpr std::uint8_t kEvents[16] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0};
  static constexpr std::uint16_t kChecked[16] = {0x8080, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8080,
                                                 0x0080, 0x0080, 0x8080, 0};
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  const std::uint8_t* const bytes = buffer.data();
  const std::size_t size = buffer.size();
  EventWalk walk;
  std::int32_t clock = 0;
  std::int32_t latest = 0;
  std::uint32_t events = 0;
  bool damaged = false;
  std::size_t position = 0;
  do {
    std::uint64_t record = 0;
    if (position + sizeof record <= size) [[likely]] {
      std::memcpy(&record, bytes + position, sizeof record);
      if constexpr (std::endian::native == std::endian::big) record = __builtin_bswap64(record);
    } else {
      for (std::size_t i = 0; i < kEventRecordSize; ++i) {
        record |= std::uint64_t{byteOrZero(buffer, position + i)} << (8 * i);
      }
    }
    const auto delta = static_cast<std::int32_t>(record & 0xFF);
    const auto duration = static_cast<std::int32_t>((record >> 8) & 0xFF);
    const auto kind = static_cast<std::uint32_t>((record >> 20) & 0x0F);
    const auto data = static_cast<std::uint16_t>(record >> 24);
    if (clock + delta > kMaxClock) [[unlikely]] {
      damaged = true;
      break;
    }
    clock += delta;
    if (kind == 0x0F) [[unlikely]] {
      const std::size_t from = position + 2;
      const void* found = from < size ? std::memchr(bytes + from, 0xF7, size - from) : nullptr;
      if (found == nullptr) break;
      position = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes) + 1;
      continue;
    }
    const bool bad = (data & kChecked[kind]) != 0;
    damaged |= bad;
    const std::uint32_t given = bad ? 0 : kEvents[kind];
    events += given;
    // A note's last event is its note-off.
    const std::int32_t last = clock + (kind == 0 ? duration : 0);
    latest = given != 0 && last > latest ? last : latest;
    position += kEventRecordSize;
  } while (position < end);
  walk.events = events;
  walk.damaged = damaged;
  walk.ticks = static_cast<std::uint32_t>(latest);
  return walk;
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
