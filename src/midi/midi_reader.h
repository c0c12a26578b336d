// Standard MIDI File reader: the header chunk, then the track chunks ("MTrk";
// chunks of other types are skipped), each a list of events
//   delta (variable-length, at most 4 bytes) | event
// where an event is a channel message (running status allowed), a system
// exclusive message (F0 or F7, a variable-length length, the bytes) or a meta
// event (FF, type, variable-length length, the bytes). Every read is
// bounds-checked; a fault is reported with the byte offset of the event (or
// chunk) where it was found.
//
// Tolerant reading accepts what real files get wrong without losing meaning
// and notes each case as a warning: a track chunk whose length runs past the
// end of the file (the rest of the file is taken), a track without an end of
// track (it ends with its chunk), fewer track chunks than the header
// declares, and running status kept across meta and system exclusive events.
// Strict reading refuses all of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "song/song_format.h"

namespace zum {

enum class MidiReadMode { kStrict, kTolerant };

enum class MidiFault {
  kNoHeader,          // no "MThd" chunk of at least 6 bytes at the start
  kBadHeader,         // unknown format, or a division without a tick length
  kTrackMissing,      // fewer track chunks than declared
  kChunkPastEnd,      // a chunk's length runs past the end of the file
  kBadVarLen,         // a variable-length quantity longer than four bytes
  kNoStatus,          // a data byte where a status byte is due
  kBadStatus,         // a status byte that does not belong in a file (F1..FE)
  kBadDataByte,       // a channel message data byte with its top bit set
  kEventPastEnd,      // an event cut short by the end of its chunk
  kNoEndOfTrack,      // the chunk ends before an end-of-track event
};

struct MidiReadError {
  MidiFault fault = MidiFault::kNoHeader;
  std::size_t offset = 0;  // byte offset in the file
  std::string message;     // "track 2, event at byte 0x1F3: ..." or a header/chunk fault
};

struct MidiEvent {
  std::uint64_t tick = 0;     // absolute, in the file's own ticks
  std::size_t offset = 0;     // of the event's first byte (its delta)
  std::uint8_t status = 0;    // channel status (0x80..0xEF), 0xF0, 0xF7 or 0xFF
  std::uint8_t metaType = 0;  // for 0xFF
  bool runningStatus = false;  // the status byte was left out
  // Channel: the 1 or 2 data bytes; sysex and meta: the payload. A view of
  // the file's own bytes (a channel event's data bytes follow its status, or
  // stand alone under running status), so the file must outlive the events.
  ByteSpan data;

  bool isChannel() const { return status < 0xF0; }
  std::uint8_t kind() const { return status & 0xF0; }
  std::uint8_t channel() const { return status & 0x0F; }
};

struct MidiTrack {
  std::size_t offset = 0;  // of the chunk header
  std::vector<MidiEvent> events;  // the end-of-track event is not among them
  std::uint64_t endTick = 0;      // of the end of track (or the last event)
  bool hasEndOfTrack = false;
  std::size_t bytesAfterEnd = 0;  // chunk bytes after the end-of-track event
};

struct MidiFileData {
  int format = 0;
  int declaredTracks = 0;
  std::uint16_t division = 0;  // ticks per quarter, or SMPTE when bit 15 is set
  std::vector<MidiTrack> tracks;
  std::size_t bytesAfterTracks = 0;  // file bytes after the last track read
  std::vector<std::string> warnings;  // what tolerant reading accepted

  bool smpte() const { return (division & 0x8000) != 0; }
};

// The events' data view `file`: keep it alive as long as the result.
std::optional<MidiFileData> readMidiFile(ByteSpan file, MidiReadMode mode, MidiReadError& error);

// A readable text dump of a file as read: the header, then per track its
// events with offset, absolute tick, delta and a description ("note-on
// ch 1 C4 (60) velocity 100"), and the warnings. Tests keep these as golden
// output.
std::string dumpMidiFile(const MidiFileData& file);

// The name of a meta event type ("track name", "set tempo", ...), or
// "meta 0xNN" for a type without one.
std::string metaEventName(std::uint8_t type);

// "C4" for note 60, "F#-1" for 6.
std::string noteName(std::uint8_t note);

inline constexpr std::uint8_t kMetaText = 0x01;
inline constexpr std::uint8_t kMetaTrackName = 0x03;
inline constexpr std::uint8_t kMetaLyric = kLyricMetaType;
inline constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr std::uint8_t kMetaTempo = 0x51;

}  // namespace zum
