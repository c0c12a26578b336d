/*
 * Builds a MIDI file image in two passes over the track slots: the first adds up the exact size,
 * the second writes each chunk and empties its slot. The header takes its count from trackCount
 * while the chunks come from the filled slots, so the table must keep the two in step.
 */
#include "midi/midi_file.h"

#include "song/song_format.h"

namespace zum {

namespace {

// Ends with the high byte of the format; buildMidiFile pushes the low byte.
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

template <std::size_t N>
void appendBytes(Bytes& out, const std::uint8_t (&bytes)[N]) {
  out.insert(out.end(), bytes, bytes + N);
}

}  // namespace

Bytes buildMidiFile(TrackTable& table) {
  Bytes image;
  if (table.trackCount <= 0) return image;

  // The 3 stands for the low format byte and the two count bytes: 9 + 3 + 2 gives the 14-byte
  // header.
  std::size_t total = sizeof kHeaderStart + 3 + sizeof kDivision;
  for (const auto& slot : table.slots) {
    if (slot) total += sizeof kTrackType + 4 + kTrackFraming + slot->data.size();
  }
  image.reserve(total);

  const auto count = static_cast<std::uint16_t>(table.trackCount & 0xFFFF);
  appendBytes(image, kHeaderStart);
  image.push_back(count > 1 ? 0x01 : 0x00);
  image.push_back(static_cast<std::uint8_t>(count >> 8));
  image.push_back(static_cast<std::uint8_t>(count));
  appendBytes(image, kDivision);

  for (auto& slot : table.slots) {
    if (!slot) continue;
    const Bytes& data = slot->data;
    appendBytes(image, kTrackType);
    // The length leaves out the eight bytes of type and length: 11 buffer bytes give 11 + 19 = 30.
    appendBe32(image, static_cast<std::uint32_t>(data.size()) + kTrackFraming);
    appendBytes(image, kTrackLead);
    image.insert(image.end(), data.begin(), data.end());
    appendBytes(image, kEndOfTrack);
    // Must stay last, since data refers into the slot.
    slot.reset();
  }
  return image;
}

}  // namespace zum
