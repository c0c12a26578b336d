#include "midi/midi_file.h"

#include <cstring>

#include "song/song_format.h"

namespace zum {

namespace {

constexpr std::uint8_t kHeaderStart[] = {'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06, 0x00};
constexpr std::uint8_t kDivision[] = {kTicksPerQuarter >> 8, kTicksPerQuarter & 0xFF};
constexpr std::uint8_t kTrackType[] = {'M', 'T', 'r', 'k'};
constexpr std::uint8_t kTrackLead[] = {
    0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,  // 4/4, 24 clocks per click, 8 32nds
    0x00, 0xFF, 0x51, 0x03,                          // the tempo, microseconds per quarter note:
    (kMicrosecondsPerQuarter >> 16) & 0xFF, (kMicrosecondsPerQuarter >> 8) & 0xFF,
    kMicrosecondsPerQuarter & 0xFF,
};
constexpr std::uint8_t kEndOfTrack[] = {0x00, 0xFF, 0x2F, 0x00};
constexpr std::uint32_t kTrackFraming = sizeof kTrackLead + sizeof kEndOfTrack;
constexpr std::size_t kHeaderSize = sizeof kHeaderStart + 3 + sizeof kDivision;
constexpr std::size_t kChunkStart = sizeof kTrackType + 4 + sizeof kTrackLead;

std::size_t chunkSize(const Bytes& data) { return sizeof kTrackType + 4 + kTrackFraming + data.size(); }

template <std::size_t N>
std::uint8_t* put(std::uint8_t* out, const std::uint8_t (&bytes)[N]) {
  std::memcpy(out, bytes, N);
  return out + N;
}

std::uint8_t* putHeader(std::uint8_t* out, std::int32_t trackCount) {
  const auto count = static_cast<std::uint16_t>(trackCount & 0xFFFF);
  out = put(out, kHeaderStart);
  *out++ = count > 1 ? 0x01 : 0x00;
  *out++ = static_cast<std::uint8_t>(count >> 8);
  *out++ = static_cast<std::uint8_t>(count);
  return put(out, kDivision);
}

// The chunk type, length and leading events of a chunk of size event bytes.
std::uint8_t* putChunkStart(std::uint8_t* out, std::size_t size) {
  out = put(out, kTrackType);
  storeBe32(out, static_cast<std::uint32_t>(size) + kTrackFraming);
  return put(out + 4, kTrackLead);
}

std::uint8_t* putChunk(std::uint8_t* out, const Bytes& data) {
  out = putChunkStart(out, data.size());
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return put(out + data.size(), kEndOfTrack);
}

}  // namespace

Bytes buildMidiFile(TrackTable& table) {
  if (table.trackCount <= 0) return {};

  // The image is made in the buffer of the longest track: its bytes move up
  // in place to make room for what comes before them, so the longest track
  // is never copied into fresh memory. Its buffer usually has the room
  // already (tracks are reserved for their expected size).
  std::optional<TrackBuffer>* longest = nullptr;
  std::size_t total = kHeaderSize;
  for (auto& slot : table.slots) {
    if (!slot) continue;
    total += chunkSize(slot->data);
    if (longest == nullptr || slot->data.size() > (*longest)->data.size()) longest = &slot;
  }
  if (longest == nullptr) {
    Bytes image(kHeaderSize);
    putHeader(image.data(), table.trackCount);
    return image;
  }

  std::size_t before = kHeaderSize + kChunkStart;
  for (auto* slot = table.slots.data(); slot != longest; ++slot) {
    if (*slot) before += chunkSize((*slot)->data);
  }
  Bytes image = std::move((*longest)->data);
  longest->reset();
  const std::size_t length = image.size();
  if (image.capacity() < total) image.reserve(total);  // exactly, not the growth step
  image.resize(total);
  std::uint8_t* const start = image.data();
  if (length != 0) std::memmove(start + before, start, length);

  std::uint8_t* out = putHeader(start, table.trackCount);
  for (auto& slot : table.slots) {
    if (&slot == longest) {
      // Its events are in place already.
      out = put(putChunkStart(out, length) + length, kEndOfTrack);
    } else if (slot) {
      out = putChunk(out, slot->data);
      slot.reset();
    }
  }
  return image;
}

}  // namespace zum
