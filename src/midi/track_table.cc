/*
 * Grows the per-slot event buffers, creating each on first use, and encodes the variable-length
 * quantities that go into them. appendToTrack validates before it calls trackData, so a refused
 * value neither creates a buffer nor changes trackCount.
 */
#include "midi/track_table.h"

#include "common/huge_pages.h"

namespace zum {

// The first loop stacks the 7-bit groups with the most significant one lowest, and the second
// emits from the low end until a byte lacks the top bit. For 200 the accumulator becomes 0x4881,
// written as 81 48.
int encodeVarLen(std::uint32_t value, std::uint8_t* out) {
  std::uint32_t accumulator = value & 0x7F;
  while ((value >>= 7) > 0) {
    accumulator <<= 8;
    accumulator |= 0x80;
    accumulator += value & 0x7F;
  }
  int count = 0;
  for (;;) {
    const auto byte = static_cast<std::uint8_t>(accumulator);
    out[count++] = byte;
    if ((byte & 0x80) == 0) return count;
    accumulator >>= 8;
  }
}

void reserveTrack(Bytes& data, std::size_t size) {
  if (size <= data.capacity()) return;
  data.reserve(size);
  // Comes after reserve, which may move the buffer, and covers only the unused room behind the
  // existing bytes.
  adviseHugePages(data.data() + data.size(), data.capacity() - data.size());
}

Bytes& trackData(TrackTable& table, int slot) {
  auto& entry = table.slots[static_cast<std::size_t>(slot)];
  if (!entry) {
    entry.emplace();
    ++table.trackCount;
  }
  return entry->data;
}

bool appendToTrack(TrackTable& table, int slot, std::int32_t value, bool asVarLen) {
  if (slot < 0 || slot >= kTrackSlotCount) return false;
  if (asVarLen && value > 0x0FFFFFFF) return false;
  Bytes& data = trackData(table, slot);
  if (asVarLen && value > 127) {
    std::uint8_t quantity[4];
    const int count = encodeVarLen(static_cast<std::uint32_t>(value), quantity);
    data.insert(data.end(), quantity, quantity + count);
  } else {
    data.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  return true;
}

}  // namespace zum
