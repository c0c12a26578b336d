// Output tracks built in memory: a table of 32 slots, each empty or holding
// the event bytes of one track (without chunk header or framing events, which
// the file writer adds). Slot 0 is the lyric track, slot 1 the event track.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace zum {

inline constexpr int kTrackSlotCount = 32;
inline constexpr int kLyricSlot = 0;
inline constexpr int kEventSlot = 1;
// First reservation of a track; tracks grow past it as the song needs.
inline constexpr std::size_t kTrackInitialCapacity = 100'000;

struct TrackBuffer {
  TrackBuffer() { data.reserve(kTrackInitialCapacity); }
  Bytes data;  // the track's event bytes; data.size() is its length
};

struct TrackTable {
  std::array<std::optional<TrackBuffer>, kTrackSlotCount> slots;
  // Buffers created since this table was made; not reset by emptySlots().
  std::int32_t trackCount = 0;

  void emptySlots() {
    for (auto& slot : slots) slot.reset();
  }
};

// Writes value as a MIDI variable-length quantity into out (at least 4
// bytes) and returns the byte count, 1 to 4. Defined for 0 to 0x0FFFFFFF.
int encodeVarLen(std::uint32_t value, std::uint8_t* out);

// Appends to a slot, creating its buffer on first use (trackCount + 1).
// With asVarLen and value > 127 the value is written as a variable-length
// quantity, otherwise its low 8 bits as one byte (the comparison is signed,
// so a negative value is written as one byte). False for a slot outside
// 0..31 or a variable-length value above 0x0FFFFFFF; nothing is written then.
bool appendToTrack(TrackTable& table, int slot, std::int32_t value, bool asVarLen);

}  // namespace zum
