/*
 * Checks a MIDI file in two steps: the product's strict reader must accept it, and then the parsed
 * tracks are searched for things that a reader may let through. The result is a short text for the
 * first problem found.
 */
#include "midi_check.h"

#include <string>

#include "midi/midi_reader.h"

namespace zum::testing {

std::string midiStructureError(const Bytes& file) {
  MidiReadError error;
  const auto data = readMidiFile(file, MidiReadMode::kStrict, error);
  if (!data) {
    // Turns the reader's fault into a fixed text; a fault without a case here falls through to the
    // reader's own message.
    switch (error.fault) {
      case MidiFault::kNoHeader:
      case MidiFault::kBadHeader: return "no header chunk";
      case MidiFault::kTrackMissing: return "track chunk missing";
      case MidiFault::kChunkPastEnd: return "track chunk runs past the file";
      case MidiFault::kBadVarLen: return "bad delta";
      case MidiFault::kNoStatus: return "event without status byte";
      case MidiFault::kBadStatus: return "unexpected system event";
      case MidiFault::kBadDataByte: return "data byte above 127";
      case MidiFault::kEventPastEnd: return "event runs past its track";
      case MidiFault::kNoEndOfTrack: return "track does not close with its end of track";
    }
    return error.message;
  }
  // What the converter never writes, although a file may hold it.
  for (const MidiTrack& track : data->tracks) {
    for (const MidiEvent& event : track.events) {
      // These checks reuse the texts above, so a result does not show which step found the
      // problem.
      if (event.runningStatus) return "event without status byte";
      if (event.status == 0xF0 || event.status == 0xF7) return "unexpected system event";
    }
    if (track.bytesAfterEnd != 0) return "track does not close with its end of track";
  }
  if (data->bytesAfterTracks != 0) return "bytes after the last track";
  // An empty string means that no problem was found.
  return {};
}

}  // namespace zum::testing
