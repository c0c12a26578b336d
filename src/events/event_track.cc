#include "events/event_track.h"

#include <optional>

namespace zum {

namespace {

// Every delta written on the track is at most the song's length in ticks, and
// a note-off lies at most 255 ticks past the clock. Keeping the clock below
// this bound keeps every delta within the four-byte variable-length range and
// the clock arithmetic far from overflow.
constexpr std::int32_t kMaxClock = 0x0FFFFFFF - 255;

enum class RecordKind {
  kNote,          // note-on now, note-off queued
  kTwoDataBytes,  // control change, pitch bend
  kOneDataByte,   // program change, channel pressure
  kSystem,        // variable length, runs to the first 0xF7
  kUnhandled,     // 0x10..0xA0
};

RecordKind classify(std::uint8_t status) {
  switch (status & 0xF0) {
    case 0x00:
      return RecordKind::kNote;
    case 0xB0:
    case 0xE0:
      return RecordKind::kTwoDataBytes;
    case 0xC0:
    case 0xD0:
      return RecordKind::kOneDataByte;
    case 0xF0:
      return RecordKind::kSystem;
    default:
      return RecordKind::kUnhandled;
  }
}

// The first data byte the record would put on the track that is not a valid
// MIDI data byte.
std::optional<std::uint8_t> badDataByte(RecordKind kind, std::uint8_t data1, std::uint8_t data2) {
  if (data1 > 127) return data1;
  const bool writesData2 = kind == RecordKind::kNote || kind == RecordKind::kTwoDataBytes;
  if (writesData2 && data2 > 127) return data2;
  return std::nullopt;
}

void writeByte(EventConversion& state, std::uint8_t value) {
  appendToTrack(state.tracks, kEventSlot, value, false);
}

// Writes a delta together with the ticks of the records that gave no event.
void writeDelta(EventConversion& state, std::int32_t delta) {
  appendToTrack(state.tracks, kEventSlot, delta + state.carriedDelta, true);
  state.carriedDelta = 0;
}

void writeNoteOff(EventConversion& state, const PendingNoteOff& noteOff, std::int32_t& cursor) {
  const std::int32_t diff = noteOff.time - cursor;
  cursor = noteOff.time;
  writeDelta(state, diff);
  writeByte(state, static_cast<std::uint8_t>(noteOff.channel | 0x80));
  writeByte(state, noteOff.note);
  writeByte(state, noteOff.velocity);
}

}  // namespace

void convertEvents(ByteSpan buffer, std::int32_t expectedLength, EventConversion& state) {
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  std::size_t position = 0;
  do {
    const std::uint8_t delta = byteOrZero(buffer, position);
    const std::uint8_t duration = byteOrZero(buffer, position + 1);
    const std::uint8_t status = byteOrZero(buffer, position + 2);
    const std::uint8_t data1 = byteOrZero(buffer, position + 3);
    const std::uint8_t data2 = byteOrZero(buffer, position + 4);
    const RecordKind kind = classify(status);

    bool emits = kind != RecordKind::kSystem && kind != RecordKind::kUnhandled;
    if (emits) {
      if (const auto bad = badDataByte(kind, data1, data2)) {
        state.console.print("Bad data byte %02X in event %02X at offset 0x%08zX\n", *bad, status,
                            position);
        state.damaged = true;
        emits = false;
      }
    }

    // The note-offs due by this record's time go out first, each at its own
    // time; the deltas written for the record add up to its stored delta.
    if (delta > 0) {
      const std::int32_t target = state.midiClock + delta;
      if (target > kMaxClock) {
        state.console.print("Event time beyond 0x%08X ticks at offset 0x%08zX\n",
                            static_cast<unsigned>(kMaxClock), position);
        state.damaged = true;
        return;
      }
      std::int32_t cursor = state.midiClock;
      std::int32_t remaining = delta;
      while (const auto due = state.queue.popDue(target)) {
        remaining -= due->time - cursor;
        writeNoteOff(state, *due, cursor);
      }
      // A record without an event must not leave a bare delta on the track.
      if (emits) {
        writeDelta(state, remaining);
      } else {
        state.carriedDelta += remaining;
      }
      state.midiClock = target;
    } else if (emits) {
      writeDelta(state, 0);
    }

    std::size_t next = position + kEventRecordSize;
    switch (kind) {
      case RecordKind::kNote:
        if (!emits) break;
        writeByte(state, static_cast<std::uint8_t>((status & 0x0F) | 0x90));
        writeByte(state, data1);
        writeByte(state, data2);
        state.queue.addNoteOff(state.midiClock + duration, data1, data2,
                               static_cast<std::uint8_t>(status & 0x0F));
        break;
      case RecordKind::kTwoDataBytes:
        if (!emits) break;
        writeByte(state, status);
        writeByte(state, data1);
        writeByte(state, data2);
        break;
      case RecordKind::kOneDataByte:
        if (!emits) break;
        writeByte(state, status);
        writeByte(state, data1);
        break;
      case RecordKind::kSystem: {
        std::size_t scan = position + 2;
        while (scan < buffer.size() && buffer[scan] != 0xF7) ++scan;
        state.console.print("Unrecognize code %02X\n", status);
        // Without its 0xF7 the record swallows the rest of the part.
        if (scan >= buffer.size()) return;
        next = scan + 1;
        break;
      }
      case RecordKind::kUnhandled:
        state.console.print("Unrecognize code %02X\n", status);
        break;
    }
    position = next;
  } while (position < end);
}

void flushNoteOffs(EventConversion& state) {
  if (state.queue.count() > 0) {
    std::int32_t cursor = state.midiClock;
    while (const auto due = state.queue.popDue(state.midiClock + 1000)) {
      writeNoteOff(state, *due, cursor);
    }
  }
  // Ticks after the last event mark no event; the end of track follows at once.
  state.carriedDelta = 0;
}

}  // namespace zum
