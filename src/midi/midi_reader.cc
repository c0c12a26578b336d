/*
 * Parses a Standard MIDI File into tracks of events with absolute ticks, and prints the parsed
 * result as text. readMidiFile checks the header, walks the chunks and gives each track chunk to a
 * TrackReader confined to that chunk's bytes. A failure fills in the error and travels up as
 * false, then as an empty result. Tolerant reading turns certain faults, mainly those of a file
 * cut short, into warnings that the dump prints at its end.
 */
#include "midi/midi_reader.h"

#include <algorithm>
#include <cstdio>

namespace zum {
namespace {

std::string hex(std::size_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%zX", value);
  return text;
}

std::string hexByte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// Four characters just hold a space, two digits and the terminating zero.
std::string hexBytes(ByteSpan bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, "%s%02X", out.empty() ? "" : " ", b);
    out += text;
  }
  return out;
}

// Reads one track chunk's events; every read stays inside [pos, end).
class TrackReader {
 public:
  TrackReader(ByteSpan file, std::size_t begin, std::size_t end, int index, MidiReadMode mode,
              bool chunkCut, std::vector<std::string>& warnings)
      : file_(file), pos_(begin), end_(end), index_(index), mode_(mode), chunkCut_(chunkCut),
        warnings_(warnings) {}

  // True means the track is usable, which in tolerant mode includes one that ended early; false
  // means error describes the fault.
  bool read(MidiTrack& track, MidiReadError& error) {
    std::uint64_t tick = 0;
    std::uint8_t runningStatus = 0;  // 0: none in effect
    // A real track spends about three bytes an event (a one-byte delta and
    // two data bytes under running status): one allocation for most tracks.
    track.events.reserve((end_ - pos_) / 3 + 1);
    while (pos_ < end_) {
      // Remembered so that a fault is reported at the start of its event, not at the byte where
      // reading stopped.
      eventStart_ = pos_;
      MidiEvent event;
      event.offset = pos_;
      std::uint32_t delta = 0;
      if (!varLen(delta, "delta time", error)) return cutOrFail(track, tick, error);
      // Added before the rest of the event is read: if the file ends after a whole delta, endTick
      // includes that delta, but if it ends inside the delta, endTick stays at the previous event.
      tick += delta;
      event.tick = tick;
      std::uint8_t status = 0;
      if (!byte(status, "event", error)) return cutOrFail(track, tick, error);
      if (status < 0x80) {
        if (runningStatus == 0) {
          return fail(MidiFault::kNoStatus,
                      "data byte " + hexByte(status) + " where a status byte is due", error);
        }
        // After 90 3C 64, the bytes 0A 3E 64 are a delta of 10 and a second note-on: 3E is below
        // 0x80, so it is given back for channelData to read as the note.
        --pos_;  // the byte is the first data byte of a running-status event
        status = runningStatus;
        event.runningStatus = true;
      }
      event.status = status;
      // Data bytes were replaced by the running status above, so status is 0x80 to 0xEF here.
      if (status < 0xF0) {
        runningStatus = status;
        if (!channelData(event, error)) return cutOrFail(track, tick, error);
        track.events.push_back(std::move(event));
        continue;
      }
      // Meta and system exclusive events cancel running status; tolerant
      // reading keeps it, as some writers rely on that.
      if (mode_ == MidiReadMode::kStrict) runningStatus = 0;
      if (status == 0xF0 || status == 0xF7) {
        std::uint32_t length = 0;
        if (!varLen(length, "sysex length", error) || !payload(event, length, "sysex data", error)) {
          return cutOrFail(track, tick, error);
        }
        track.events.push_back(std::move(event));
        continue;
      }
      // Leaves F1 to F6 and F8 to FE, which are refused in both modes because nothing here gives
      // their length.
      if (status != 0xFF) {
        return fail(MidiFault::kBadStatus,
                    "status " + hexByte(status) + " does not belong in a file", error);
      }
      std::uint32_t length = 0;
      if (!byte(event.metaType, "meta event type", error) ||
          !varLen(length, "meta event length", error) ||
          !payload(event, length, "meta event data", error)) {
        return cutOrFail(track, tick, error);
      }
      // The end event sets the track's fields and is not stored among the events. Whatever follows
      // it in the chunk is counted but not parsed.
      if (event.metaType == kMetaEndOfTrack) {
        track.hasEndOfTrack = true;
        track.endTick = tick;
        track.bytesAfterEnd = end_ - pos_;
        return true;
      }
      track.events.push_back(std::move(event));
    }
    // Reached when the chunk ends exactly between two events, or at once for a chunk of length
    // zero.
    track.endTick = tick;
    if (mode_ == MidiReadMode::kTolerant) {
      warnings_.push_back("track " + std::to_string(index_) +
                          " has no end-of-track event; it ends with its chunk at byte " +
                          hex(end_));
      return true;
    }
    // No event is at fault, so the error points at the end of the chunk.
    eventStart_ = end_;
    return fail(MidiFault::kNoEndOfTrack, "the track has no end-of-track event", error);
  }

 private:
  // Returns false in every case, so that callers can report a fault and leave in one statement.
  bool fail(MidiFault fault, const std::string& message, MidiReadError& error) const {
    error.fault = fault;
    error.offset = eventStart_;
    error.message =
        "track " + std::to_string(index_) + ", event at byte " + hex(eventStart_) + ": " + message;
    return false;
  }

  // A chunk cut short by the end of the file may end inside an event; the
  // tolerant reader drops that event and ends the track.
  bool cutOrFail(MidiTrack& track, std::uint64_t tick, MidiReadError& error) {
    // All three conditions matter: an event that overruns a chunk lying wholly inside the file is
    // still an error, as is any other fault in a cut chunk. When this returns true, error still
    // holds the fault, so callers must go by the return value.
    if (mode_ == MidiReadMode::kTolerant && chunkCut_ && error.fault == MidiFault::kEventPastEnd) {
      warnings_.push_back("track " + std::to_string(index_) + ": the file ends inside the event at byte " +
                          hex(eventStart_) + "; the track ends before it");
      track.endTick = tick;
      return true;
    }
    return false;
  }

  bool byte(std::uint8_t& value, const char* what, MidiReadError& error) {
    if (pos_ >= end_) {
      return fail(MidiFault::kEventPastEnd, std::string(what) + " cut short by the end of the chunk",
                  error);
    }
    value = file_[pos_++];
    return true;
  }

  // Reads seven bits per byte, highest first, until a byte with its top bit clear: 81 48 gives 1 *
  // 128 + 72 = 200. Four bytes make at most 28 bits, so value cannot overflow.
  bool varLen(std::uint32_t& value, const char* what, MidiReadError& error) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint8_t b = 0;
      if (!byte(b, what, error)) return false;
      value = (value << 7) | (b & 0x7FU);
      if ((b & 0x80) == 0) return true;
    }
    return fail(MidiFault::kBadVarLen, std::string(what) + " runs longer than four bytes", error);
  }

  bool payload(MidiEvent& event, std::uint32_t length, const char* what, MidiReadError& error) {
    // Compared with the bytes remaining, not as pos_ + length, so that a huge length cannot wrap
    // around. pos_ never passes end_, which keeps the subtraction valid.
    if (length > end_ - pos_) {
      return fail(MidiFault::kEventPastEnd,
                  std::string(what) + " of " + std::to_string(length) +
                      " bytes runs past the end of the chunk",
                  error);
    }
    event.data = file_.subspan(pos_, length);
    pos_ += length;
    return true;
  }

  bool channelData(MidiEvent& event, MidiReadError& error) {
    const std::uint8_t kind = event.kind();
    // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other channel
    // messages two.
    const int count = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    const std::size_t first = pos_;
    for (int i = 0; i < count; ++i) {
      std::uint8_t data = 0;
      if (!byte(data, "channel event", error)) return false;
      // A set top bit marks a status byte, so the message is short of data. Tolerant mode refuses
      // this as well.
      if (data > 0x7F) {
        return fail(MidiFault::kBadDataByte,
                    "data byte " + hexByte(data) + " of status " + hexByte(event.status) +
                        " has its top bit set",
                    error);
      }
    }
    event.data = file_.subspan(first, static_cast<std::size_t>(count));
    return true;
  }

  ByteSpan file_;
  std::size_t pos_;
  std::size_t end_;
  int index_;
  MidiReadMode mode_;
  bool chunkCut_;
  std::vector<std::string>& warnings_;
  std::size_t eventStart_ = 0;
};

// Serves faults outside a track's events; unlike TrackReader::fail it adds no position to the
// message, so callers write it in themselves.
bool headerFault(MidiReadError& error, MidiFault fault, std::size_t offset,
                 const std::string& message) {
  error.fault = fault;
  error.offset = offset;
  error.message = message;
  return false;
}

}  // namespace

std::optional<MidiFileData> readMidiFile(ByteSpan file, MidiReadMode mode, MidiReadError& error) {
  static constexpr std::uint8_t kHeaderType[] = {'M', 'T', 'h', 'd'};
  static constexpr std::uint8_t kTrackType[] = {'M', 'T', 'r', 'k'};
  // 14 bytes are the type, the length and the six header fields' bytes; this check lets file[8] to
  // file[13] be read below without further tests.
  if (file.size() < 14 || !std::equal(file.begin(), file.begin() + 4, kHeaderType)) {
    headerFault(error, MidiFault::kNoHeader, 0,
                "not a Standard MIDI File (no MThd header chunk at byte 0x0)");
    return std::nullopt;
  }
  const std::uint32_t headerLength = loadBe32(file.data() + 4);
  // A header longer than six bytes is accepted, and its extra bytes are skipped when pos is set.
  if (headerLength < 6 || headerLength > file.size() - 8) {
    headerFault(error, MidiFault::kNoHeader, 4,
                "header chunk of length " + std::to_string(headerLength) + " at byte 0x4 in a file of " +
                    std::to_string(file.size()) + " bytes");
    return std::nullopt;
  }
  MidiFileData data;
  data.format = (file[8] << 8) | file[9];
  data.declaredTracks = (file[10] << 8) | file[11];
  data.division = static_cast<std::uint16_t>((file[12] << 8) | file[13]);
  if (data.format > 2) {
    headerFault(error, MidiFault::kBadHeader, 8,
                "unknown format " + std::to_string(data.format) + " at byte 0x8");
    return std::nullopt;
  }
  // The first test catches 0x0000 and 0x8000. The second catches an SMPTE division with no ticks
  // per frame, such as 0xE700.
  if ((data.division & 0x7FFF) == 0 || (data.smpte() && (data.division & 0xFF) == 0)) {
    headerFault(error, MidiFault::kBadHeader, 12,
                "division " + hex(data.division) + " at byte 0xC gives no tick length");
    return std::nullopt;
  }

  std::size_t pos = 8 + headerLength;
  // Only MTrk chunks count towards the declared number. With none declared the loop does not run,
  // and all that follows the header ends up in bytesAfterTracks.
  while (static_cast<int>(data.tracks.size()) < data.declaredTracks) {
    // pos never exceeds the file size, here or after a chunk, so these subtractions cannot wrap.
    if (file.size() - pos < 8) {
      const std::string message = "the file ends at byte " + hex(file.size()) + " after " +
                                  std::to_string(data.tracks.size()) + " of " +
                                  std::to_string(data.declaredTracks) + " track chunks";
      // Even tolerant reading needs one track before it accepts a file that ends early.
      if (mode == MidiReadMode::kTolerant && !data.tracks.empty()) {
        data.warnings.push_back(message);
        break;
      }
      headerFault(error, MidiFault::kTrackMissing, pos, message);
      return std::nullopt;
    }
    std::uint32_t length = loadBe32(file.data() + pos + 4);
    bool cut = false;
    if (length > file.size() - pos - 8) {
      const std::string message = "chunk at byte " + hex(pos) + " of length " +
                                  std::to_string(length) + " runs past the end of the file";
      if (mode != MidiReadMode::kTolerant) {
        headerFault(error, MidiFault::kChunkPastEnd, pos, message);
        return std::nullopt;
      }
      data.warnings.push_back(message + "; the rest of the file is taken");
      // The remainder is smaller than the 32-bit length it replaces, so the cast loses nothing.
      // pos then lands on the end of the file, and if more tracks are declared the next round adds
      // the warning about missing chunks.
      length = static_cast<std::uint32_t>(file.size() - pos - 8);
      cut = true;
    }
    const ByteSpan type = file.subspan(pos, 4);
    const std::size_t chunkStart = pos;
    const std::size_t begin = pos + 8;
    // Moved on before the events are read, so the next chunk is found from the stated length,
    // wherever the track's own end event lies.
    pos = begin + length;
    // Chunks of other types are skipped, as readers of the format must.
    if (!std::equal(type.begin(), type.end(), kTrackType)) continue;
    MidiTrack track;
    track.offset = chunkStart;
    // The index is the number of tracks read so far, counted from 0, which matches the numbering
    // in the dump.
    TrackReader reader(file, begin, pos, static_cast<int>(data.tracks.size()), mode, cut,
                       data.warnings);
    // One unreadable track discards the whole file, including the tracks already read.
    if (!reader.read(track, error)) return std::nullopt;
    data.tracks.push_back(std::move(track));
  }
  data.bytesAfterTracks = file.size() - pos;
  return data;
}

std::string noteName(std::uint8_t note) {
  static constexpr const char* kNames[] = {"C",  "C#", "D",  "D#", "E",  "F",
                                           "F#", "G",  "G#", "A",  "A#", "B"};
  // Note 60 is C4 (60 % 12 = 0, 60 / 12 - 1 = 4); the range runs from C-1 for note 0 to G9 for
  // note 127.
  return std::string(kNames[note % 12]) + std::to_string(note / 12 - 1);
}

std::string metaEventName(std::uint8_t type) {
  switch (type) {
    case 0x00: return "sequence number";
    case 0x01: return "text";
    case 0x02: return "copyright";
    case 0x03: return "track name";
    case 0x04: return "instrument name";
    case 0x05: return "lyric";
    case 0x06: return "marker";
    case 0x07: return "cue point";
    case 0x08: return "program name";
    case 0x09: return "device name";
    case 0x20: return "channel prefix";
    case 0x21: return "port";
    case 0x2F: return "end of track";
    case 0x51: return "set tempo";
    case 0x54: return "SMPTE offset";
    case 0x58: return "time signature";
    case 0x59: return "key signature";
    case 0x7F: return "sequencer specific";
    default: return "meta " + hexByte(type);
  }
}

namespace {

std::string describe(const MidiEvent& e) {
  char text[96];
  if (e.isChannel()) {
    const int channel = e.channel() + 1;
    // Relies on a channel event having at least one data byte, as channelData ensures; b falls
    // back to 0 for the messages that have only one.
    const int a = e.data[0];
    const int b = e.data.size() > 1 ? e.data[1] : 0;
    switch (e.kind()) {
      case 0x80:
        std::snprintf(text, sizeof text, "note-off ch %d %s (%d) velocity %d", channel,
                      noteName(e.data[0]).c_str(), a, b);
        break;
      case 0x90:
        std::snprintf(text, sizeof text, "note-on ch %d %s (%d) velocity %d", channel,
                      noteName(e.data[0]).c_str(), a, b);
        break;
      case 0xA0:
        std::snprintf(text, sizeof text, "key pressure ch %d %s (%d) value %d", channel,
                      noteName(e.data[0]).c_str(), a, b);
        break;
      case 0xB0:
        std::snprintf(text, sizeof text, "control ch %d controller %d value %d", channel, a, b);
        break;
      case 0xC0: std::snprintf(text, sizeof text, "program ch %d program %d", channel, a); break;
      case 0xD0: std::snprintf(text, sizeof text, "pressure ch %d value %d", channel, a); break;
      default:
        // The low seven bits come first and 8192 is the centre: data 00 40 gives 64 * 128 - 8192 =
        // 0, 00 00 gives -8192 and 7F 7F gives 8191.
        std::snprintf(text, sizeof text, "pitch bend ch %d value %d", channel, (b << 7 | a) - 8192);
        break;
    }
    return std::string(text) + (e.runningStatus ? " (running status)" : "");
  }
  if (e.status != 0xFF) {
    return std::string(e.status == 0xF0 ? "sysex" : "sysex escape") + " [" + hexBytes(e.data) + "]";
  }
  std::string out = metaEventName(e.metaType);
  // A tempo event of any other size falls through to the plain hex form at the end. The bytes 07
  // A1 20 give 500000.
  if (e.metaType == kMetaTempo && e.data.size() == 3) {
    const unsigned tempo = static_cast<unsigned>(e.data[0] << 16 | e.data[1] << 8 | e.data[2]);
    return out + " " + std::to_string(tempo) + " us per quarter";
  }
  if (e.metaType >= 0x01 && e.metaType <= 0x09) {
    std::string shown;
    for (const std::uint8_t b : e.data) {
      // The backslash is escaped too, as \x5C, so that one in the text cannot be mistaken for the
      // start of an escaped byte.
      if (b >= 0x20 && b < 0x7F && b != '\\') {
        shown.push_back(static_cast<char>(b));
      } else {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", b);
        shown += escape;
      }
    }
    return out + " \"" + shown + "\"";
  }
  return out + " [" + hexBytes(e.data) + "]";
}

}  // namespace

std::string dumpMidiFile(const MidiFileData& file) {
  std::string out = "format " + std::to_string(file.format) + ", " +
                    std::to_string(file.declaredTracks) + " tracks declared, ";
  if (file.smpte()) {
    // The high byte holds the frame rate as a negative number: 0xE7 is 231, and 256 - 231 = 25.
    out += std::to_string(256 - (file.division >> 8)) + " frames per second, " +
           std::to_string(file.division & 0xFF) + " ticks per frame\n";
  } else {
    out += std::to_string(file.division) + " ticks per quarter note\n";
  }
  for (std::size_t t = 0; t < file.tracks.size(); ++t) {
    const MidiTrack& track = file.tracks[t];
    out += "track " + std::to_string(t) + " at " + hex(track.offset) + ", " +
           std::to_string(track.events.size()) + " events\n";
    std::uint64_t previous = 0;
    for (const MidiEvent& e : track.events) {
      char head[64];
      std::snprintf(head, sizeof head, "  %6s  %6llu  +%-5llu ", hex(e.offset).c_str(),
                    static_cast<unsigned long long>(e.tick),
                    static_cast<unsigned long long>(e.tick - previous));
      out += head + describe(e) + "\n";
      previous = e.tick;
    }
    // The second form appears for tracks that tolerant reading let end without their end event.
    out += track.hasEndOfTrack ? "  end of track at tick " + std::to_string(track.endTick)
                               : "  no end of track (last tick " + std::to_string(track.endTick) + ")";
    if (track.bytesAfterEnd != 0) {
      out += ", then " + std::to_string(track.bytesAfterEnd) + " bytes left unread";
    }
    out += "\n";
  }
  if (file.bytesAfterTracks != 0) {
    out += std::to_string(file.bytesAfterTracks) + " bytes after the last track\n";
  }
  for (const std::string& warning : file.warnings) out += "warning: " + warning + "\n";
  return out;
}

}  // namespace zum
