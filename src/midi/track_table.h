// Output tracks built in memory: a table of 32 slots, each empty or holding
// the event bytes of one track (without chunk header or framing events, which
// the file writer adds). Slot 0 is the lyric track, slot 1 the event track.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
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

// The slot's bytes, creating its buffer on first use (trackCount + 1) as
// appendToTrack does. The slot must lie in 0..31.
Bytes& trackData(TrackTable& table, int slot);

// Writes value (0 to 0x0FFFFFFF) as appendToTrack with asVarLen writes it, at
// out, and returns the position after it.
inline std::uint8_t* putVarLen(std::uint8_t* out, std::uint32_t value) {
  if (value < 0x80) {
    *out = static_cast<std::uint8_t>(value);
    return out + 1;
  }
  return out + encodeVarLen(value, out);
}

// Gives data room for size bytes at once, with huge pages where it is large.
void reserveTrack(Bytes& data, std::size_t size);

// Gathers a converter's bytes for one slot in a small local buffer and
// appends them to the slot in bulk (when full and when destroyed), so a
// record costs a few stores instead of one append per byte. The slot's
// buffer is created by the first append of at least one byte, as with
// appendToTrack byte by byte.
class TrackAppender {
 public:
  // The most bytes one room() call may ask for.
  static constexpr std::size_t kCapacity = 2048;
  // Room given at once, at most; a track that outgrows it grows as usual.
  static constexpr std::size_t kMaxExpectedSize = std::size_t{64} << 20;

  // expectedSize: what the track will most likely grow to; the slot's
  // buffer is given that much room at the first flush, so a long track
  // grows without copies and without touching pages it never uses.
  TrackAppender(TrackTable& table, int slot, std::size_t expectedSize = 0)
      : table_(table), slot_(slot), uncaught_(std::uncaught_exceptions()),
        expectedSize_(expectedSize) {}
  TrackAppender(const TrackAppender&) = delete;
  TrackAppender& operator=(const TrackAppender&) = delete;
  // The last flush may fail to allocate: the exception goes to the caller
  // like any other. While an exception (such as that of a failed flush in
  // room()) unwinds the stack, the track is being given up: no flush, since
  // a second exception would end the process.
  ~TrackAppender() noexcept(false) {
    if (std::uncaught_exceptions() == uncaught_) flush();
  }

  // Room for at least `size` bytes; write them and pass the end to commit.
  std::uint8_t* room(std::size_t size) {
    if (used_ + size > kCapacity) flush();
    return buffer_ + used_;
  }
  void commit(const std::uint8_t* end) { used_ = static_cast<std::size_t>(end - buffer_); }
  // The end of the local buffer, for writers that keep their own position
  // in it between room() calls.
  const std::uint8_t* end() const { return buffer_ + kCapacity; }

  void flush() {
    if (used_ == 0) return;
    Bytes& data = trackData(table_, slot_);
    if (expectedSize_ > data.capacity()) reserveTrack(data, std::min(expectedSize_, kMaxExpectedSize));
    expectedSize_ = 0;
    data.insert(data.end(), buffer_, buffer_ + used_);
    used_ = 0;
  }

 private:
  TrackTable& table_;
  int slot_;
  int uncaught_;
  std::size_t expectedSize_;
  std::size_t used_ = 0;
  std::uint8_t buffer_[kCapacity];
};

}  // namespace zum
