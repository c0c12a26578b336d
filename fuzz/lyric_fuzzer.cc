// The lyric converter on any decoded part of any stated length: it ends in
// time proportional to the buffer, and the lyric track is well-formed.
#include <cstddef>
#include <cstdint>

#include "decoded_part.h"
#include "fuzz_support.h"
#include "lyrics/lyric_track.h"
#include "midi/midi_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < zum::fuzz::kPartHeader) return 0;
  const zum::fuzz::DecodedPartInput input = zum::fuzz::decodedPartInput(data, size);
  zum::TrackTable tracks;
  zum::NullConsole console;
  const zum::fuzz::TimeBound bound("lyric conversion", static_cast<double>(input.buffer.size()),
                                   2.0);
  zum::convertLyrics(input.buffer, input.statedLength, tracks, console);
  bound.check();
  if (!tracks.slots[zum::kLyricSlot]) zum::fuzz::fail("no lyric track");
  zum::fuzz::requireWellFormedMidi(zum::buildMidiFile(tracks), "lyric track");
  return 0;
}
