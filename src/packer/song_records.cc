/*
 * Collects song events and lyric characters in any order and encodes them as two byte streams. The
 * add methods append to events_ and lyrics_; build() orders them by tick and writes events with
 * the gap since the previous one. It leaves the collected data unchanged, so it can run again
 * after more is added. Two marks steer the encoding: a non-empty system field means a whole
 * message, and a status with a zero high nibble means a note.
 */
#include "packer/song_records.h"

#include <algorithm>
#include <cassert>

namespace zum {

// The handle is an index into events_. It stays good because nothing removes or reorders entries:
// build() sorts pointers to them instead.
std::size_t SongRecords::addNote(std::uint32_t tick, std::uint8_t channel, std::uint8_t key,
                                 std::uint8_t velocity, std::uint32_t duration) {
  events_.push_back({tick, duration, static_cast<std::uint8_t>(channel & 0x0F), key, velocity, {}});
  return events_.size() - 1;
}

void SongRecords::setNoteDuration(std::size_t note, std::uint32_t duration) {
  // Lengths above 255 are kept as given; only build() cuts them. An index past the end makes at()
  // throw.
  events_.at(note).duration = duration;
}

void SongRecords::addChannelEvent(std::uint32_t tick, std::uint8_t status, std::uint8_t data1,
                                  std::uint8_t data2) {
  const std::uint8_t kind = status & 0xF0;
  const bool oneByte = kind == 0xC0 || kind == 0xD0;
  events_.push_back({tick, 0, status, data1, oneByte ? std::uint8_t{0} : data2, {}});
}

void SongRecords::addSystem(std::uint32_t tick, Bytes message) {
  // An empty message would lose the mark by which build() recognises a system record.
  assert(!message.empty() && message.front() == kSystemRecordStart &&
         message.back() == kSystemRecordEnd);
  events_.push_back({tick, 0, kSystemRecordStart, 0, 0, std::move(message)});
}

void SongRecords::addLyric(std::uint32_t tick, std::uint8_t code) {
  // build() narrows the tick to 16 bits, so callers must keep to this bound.
  assert(tick <= kMaxLyricTick);
  lyrics_.push_back({tick, code});
}

SongParts SongRecords::build() const {
  SongParts parts;
  std::vector<const Event*> events;
  events.reserve(events_.size());
  for (const Event& e : events_) events.push_back(&e);
  // A packed file adds its records in time order already: the sort is then
  // only a check.
  const auto earlier = [](const Event* a, const Event* b) { return a->tick < b->tick; };
  if (!std::is_sorted(events.begin(), events.end(), earlier)) {
    // The sort must be stable: a program change added before a note at the same tick has to stay
    // before it.
    std::stable_sort(events.begin(), events.end(), earlier);
  }
  parts.eventPart.reserve(events.size() * 5 + 16);
  std::uint32_t previous = 0;
  for (const Event* e : events) {
    std::uint32_t gap = e->tick - previous;
    // A gap of 600 becomes two bridges and a remainder of 90. A gap of exactly 255 needs no
    // bridge, since it still fits the record's single byte.
    while (gap > kMaxRecordDelta) {
      parts.eventPart.insert(parts.eventPart.end(), std::begin(kBridgeRecord),
                             std::end(kBridgeRecord));
      gap -= kMaxRecordDelta;
      ++parts.bridges;
    }
    if (!e->system.empty()) {
      parts.eventPart.push_back(static_cast<std::uint8_t>(gap));
      parts.eventPart.push_back(0);
      parts.eventPart.insert(parts.eventPart.end(), e->system.begin(), e->system.end());
    } else {
      std::uint32_t duration = 0;
      if ((e->status & 0xF0) == 0x00) {
        duration = e->duration;
        if (duration > kMaxNoteDuration) {
          duration = kMaxNoteDuration;
          ++parts.clampedNotes;
        }
      }
      appendEventRecord(parts.eventPart, static_cast<std::uint8_t>(gap),
                        static_cast<std::uint8_t>(duration), e->status, e->data1, e->data2);
      // Counts the clamped length: a note at tick 1000 lasting 300 ends at 1255.
      parts.lastTick = std::max(parts.lastTick, e->tick + duration);
    }
    parts.lastTick = std::max(parts.lastTick, e->tick);
    previous = e->tick;
    ++parts.eventRecords;
  }

  std::vector<Lyric> lyrics = lyrics_;
  const auto earlierLyric = [](const Lyric& a, const Lyric& b) { return a.tick < b.tick; };
  if (!std::is_sorted(lyrics.begin(), lyrics.end(), earlierLyric)) {
    std::stable_sort(lyrics.begin(), lyrics.end(), earlierLyric);
  }
  // A record at the time of the one before it is stored with time 0, the
  // archive's own "with the previous timed record": the same to the
  // converter, and the lyric part compresses far better.
  std::uint32_t previousLyric = 0;
  for (const Lyric& l : lyrics) {
    const std::uint32_t stored = l.tick == previousLyric ? 0 : l.tick;
    // Remembers the true tick, not the stored 0, so ticks 480, 480, 480, 500 are stored as 480, 0,
    // 0, 500.
    previousLyric = l.tick;
    appendLyricRecord(parts.lyricPart, l.code, static_cast<std::uint16_t>(stored));
    parts.lastTick = std::max(parts.lastTick, l.tick);
  }
  parts.lyricRecords = lyrics.size();
  return parts;
}

}  // namespace zum
