// The MIDI reader and the packer on arbitrary bytes. Whatever the bytes: the
// tolerant reading accepts every file the strict one does, with the same
// tracks and events; a refusal names a byte offset inside the file; and a
// file the packer packs converts back without damage into a well-formed file
// with a note-on and a note-off per packed note and every channel event.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive_writer.h"
#include "driver/song_conversion.h"
#include "fuzz_support.h"
#include "midi/midi_reader.h"
#include "packer/midi_packer.h"

namespace {

// Reading and packing are linear in the file; the conversion back is linear
// in the records the packer wrote, a few per input byte.
constexpr double kMicrosecondsPerInputByte = 200.0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zum::ByteSpan file(data, size);
  const zum::fuzz::TimeBound bound("MIDI reading and packing", static_cast<double>(size),
                                   kMicrosecondsPerInputByte);

  zum::MidiReadError strictError;
  const auto strict = zum::readMidiFile(file, zum::MidiReadMode::kStrict, strictError);
  zum::MidiReadError tolerantError;
  const auto tolerant = zum::readMidiFile(file, zum::MidiReadMode::kTolerant, tolerantError);
  if (strict) {
    if (!tolerant) zum::fuzz::fail("the tolerant reading refused a file the strict one read");
    if (strict->tracks.size() != tolerant->tracks.size()) {
      zum::fuzz::fail("strict and tolerant readings differ in their tracks");
    }
    for (std::size_t t = 0; t < strict->tracks.size(); ++t) {
      if (strict->tracks[t].events.size() != tolerant->tracks[t].events.size()) {
        zum::fuzz::fail("track %zu: strict and tolerant readings differ in their events", t);
      }
    }
    (void)zum::dumpMidiFile(*strict);
  }
  if (!tolerant && tolerantError.offset > size) {
    zum::fuzz::fail("a refusal names offset %zu of a %zu-byte file", tolerantError.offset, size);
  }

  std::string error;
  const auto packed = zum::packMidiFile(file, zum::PackOptions{}, error);
  if (packed) {
    const zum::Bytes blob = zum::makeSongBlob(packed->lyricPart, packed->eventPart);
    zum::NullConsole console;
    zum::ConversionOptions options;
    options.collectStats = true;
    const zum::SongConversion back = zum::convertSong(blob, console, options);
    if (back.outcome != zum::SongOutcome::kConverted) {
      zum::fuzz::fail("a packed song did not convert cleanly: %s", back.reason.c_str());
    }
    zum::fuzz::requireWellFormedMidi(back.midiFile, "packed song");
    const std::size_t expected = 2 * packed->report.notes + packed->report.channelEvents;
    if (back.stats.events != expected) {
      zum::fuzz::fail("%zu notes and %zu channel events packed, %u events converted back",
                      packed->report.notes, packed->report.channelEvents, back.stats.events);
    }
  }
  bound.check();
  return 0;
}
