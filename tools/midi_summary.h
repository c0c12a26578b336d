// A small, bounds-checked Standard MIDI File reader that counts what a file
// holds, for a short human summary of a converted song.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/console.h"

namespace zum {

struct MidiTrackSummary {
  std::uint64_t noteOns = 0;  // note-ons with a velocity above 0
  std::uint64_t noteOffs = 0;  // note-offs, and note-ons with velocity 0
  std::uint64_t keyPressures = 0;
  std::uint64_t controls = 0;
  std::uint64_t programs = 0;
  std::uint64_t pressures = 0;  // channel pressure
  std::uint64_t pitchBends = 0;
  std::uint64_t sysex = 0;
  std::uint64_t lyrics = 0;  // lyric meta events
  std::uint64_t metas = 0;   // every other meta event, end of track included
  std::uint64_t endTick = 0;  // the absolute tick of the end-of-track event
  double seconds = 0;
};

struct MidiSummary {
  int format = 0;
  int declaredTracks = 0;
  std::uint16_t division = 0;
  std::vector<MidiTrackSummary> tracks;
  // Set tempos (microseconds per quarter note) by absolute tick, in file order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos;
  Bytes lyricText;  // the bytes of every lyric meta event, in file order
};

// Reads a whole file image. On a malformed file returns none and sets error
// to a message naming the track and byte offset.
std::optional<MidiSummary> readMidiSummary(ByteSpan file, std::string& error);

// The summary's text; the first lyric line is shown as UTF-8.
void printMidiSummary(const MidiSummary& summary, Console& console);

}  // namespace zum
