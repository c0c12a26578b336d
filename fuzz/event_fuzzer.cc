// The event converter on any decoded part of any stated length: it ends in
// time proportional to the buffer (however many notes sound at once), the
// track is well-formed, and every note-on has its note-off.
#include <cstddef>
#include <cstdint>

#include "decoded_part.h"
#include "events/event_track.h"
#include "fuzz_support.h"
#include "midi/midi_file.h"

namespace {

// Counts note-ons minus note-offs on a track as the converter writes it
// (deltas, then events that each carry their status byte).
long noteBalance(zum::ByteSpan track) {
  long balance = 0;
  std::size_t position = 0;
  const auto quantity = [&] {
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && position < track.size(); ++i) {
      const std::uint8_t byte = track[position++];
      value = value << 7 | (byte & 0x7Fu);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  while (position < track.size()) {
    quantity();
    if (position >= track.size()) break;
    const std::uint8_t status = track[position++];
    switch (status & 0xF0) {
      case 0x90:
        ++balance;
        position += 2;
        break;
      case 0x80:
        --balance;
        position += 2;
        break;
      case 0xC0:
      case 0xD0:
        position += 1;
        break;
      case 0xF0:
        if (status == 0xFF) ++position;
        position += quantity();
        break;
      default:
        position += 2;
        break;
    }
  }
  return balance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < zum::fuzz::kPartHeader) return 0;
  const zum::fuzz::DecodedPartInput input = zum::fuzz::decodedPartInput(data, size);
  zum::TrackTable tracks;
  zum::PendingNoteOffQueue queue;
  zum::NullConsole console;
  zum::EventConversion conversion{tracks, queue, console};
  const zum::fuzz::TimeBound bound("event conversion", static_cast<double>(input.buffer.size()),
                                   2.0);
  zum::convertEvents(input.buffer, input.statedLength, conversion);
  zum::flushNoteOffs(conversion);
  bound.check();
  if (queue.count() != 0) zum::fuzz::fail("%d note-offs left in the queue", queue.count());
  if (tracks.slots[zum::kEventSlot]) {
    const long balance = noteBalance(tracks.slots[zum::kEventSlot]->data);
    if (balance != 0) zum::fuzz::fail("note-ons minus note-offs: %ld", balance);
  }
  if (tracks.trackCount > 0) {
    zum::fuzz::requireWellFormedMidi(zum::buildMidiFile(tracks), "event track");
  }
  return 0;
}
