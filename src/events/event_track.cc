#include "events/event_track.h"

#include <cstring>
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

// The bytes of slot 1, gathered per record and appended in bulk.
class EventWriter {
 public:
  explicit EventWriter(EventConversion& state) : state_(state), out_(state.tracks, kEventSlot) {}

  // Room for one event: a delta and up to three bytes.
  std::uint8_t* room() { return out_.room(kMaxEventSize); }
  void commit(const std::uint8_t* end) { out_.commit(end); }

  // Writes a delta together with the ticks of the records that gave no
  // event, as appendToTrack writes a variable-length value.
  std::uint8_t* putDelta(std::uint8_t* out, std::int32_t delta) {
    const std::int32_t value = delta + state_.carriedDelta;
    state_.carriedDelta = 0;
    if (value <= 127) {
      *out = static_cast<std::uint8_t>(value & 0xFF);
      return out + 1;
    }
    if (value > 0x0FFFFFFF) return out;  // no four-byte form: nothing written
    return out + encodeVarLen(static_cast<std::uint32_t>(value), out);
  }

  void writeNoteOff(const PendingNoteOff& noteOff, std::int32_t& cursor) {
    const std::int32_t diff = noteOff.time - cursor;
    cursor = noteOff.time;
    std::uint8_t* p = putDelta(room(), diff);
    p[0] = static_cast<std::uint8_t>(noteOff.channel | 0x80);
    p[1] = noteOff.note;
    p[2] = noteOff.velocity;
    commit(p + 3);
  }

 private:
  static constexpr std::size_t kMaxEventSize = 4 + 3;

  EventConversion& state_;
  TrackAppender out_;
};

}  // namespace

void convertEvents(ByteSpan buffer, std::int32_t expectedLength, EventConversion& state) {
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  const std::uint8_t* const bytes = buffer.data();
  const std::size_t size = buffer.size();
  EventWriter writer(state);
  PendingNoteOffQueue& queue = state.queue;
  std::int32_t midiClock = state.midiClock;
  std::size_t position = 0;
  do {
    std::uint8_t record[kEventRecordSize];
    if (position + kEventRecordSize <= size) {
      std::memcpy(record, bytes + position, kEventRecordSize);
    } else {
      for (std::size_t i = 0; i < kEventRecordSize; ++i) record[i] = byteOrZero(buffer, position + i);
    }
    const std::uint8_t delta = record[0];
    const std::uint8_t duration = record[1];
    const std::uint8_t status = record[2];
    const std::uint8_t data1 = record[3];
    const std::uint8_t data2 = record[4];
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
    std::uint8_t* out = nullptr;
    if (delta > 0) {
      const std::int32_t target = midiClock + delta;
      if (target > kMaxClock) {
        state.console.print("Event time beyond 0x%08X ticks at offset 0x%08zX\n",
                            static_cast<unsigned>(kMaxClock), position);
        state.damaged = true;
        state.midiClock = midiClock;
        return;
      }
      std::int32_t cursor = midiClock;
      std::int32_t remaining = delta;
      while (queue.hasDue(target)) {
        const PendingNoteOff due = queue.takeEarliest();
        remaining -= due.time - cursor;
        writer.writeNoteOff(due, cursor);
      }
      // A record without an event must not leave a bare delta on the track.
      if (emits) {
        out = writer.putDelta(writer.room(), remaining);
      } else {
        state.carriedDelta += remaining;
      }
      midiClock = target;
    } else if (emits) {
      out = writer.putDelta(writer.room(), 0);
    }

    std::size_t next = position + kEventRecordSize;
    switch (kind) {
      case RecordKind::kNote:
        if (!emits) break;
        out[0] = static_cast<std::uint8_t>((status & 0x0F) | 0x90);
        out[1] = data1;
        out[2] = data2;
        writer.commit(out + 3);
        queue.addNoteOff(midiClock + duration, data1, data2,
                         static_cast<std::uint8_t>(status & 0x0F));
        break;
      case RecordKind::kTwoDataBytes:
        if (!emits) break;
        out[0] = status;
        out[1] = data1;
        out[2] = data2;
        writer.commit(out + 3);
        break;
      case RecordKind::kOneDataByte:
        if (!emits) break;
        out[0] = status;
        out[1] = data1;
        writer.commit(out + 2);
        break;
      case RecordKind::kSystem: {
        const std::size_t from = position + 2;
        const void* found =
            from < size ? std::memchr(bytes + from, 0xF7, size - from) : nullptr;
        state.console.print("Unrecognize code %02X\n", status);
        // Without its 0xF7 the record swallows the rest of the part.
        if (found == nullptr) {
          state.midiClock = midiClock;
          return;
        }
        next = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes) + 1;
        break;
      }
      case RecordKind::kUnhandled:
        state.console.print("Unrecognize code %02X\n", status);
        break;
    }
    position = next;
  } while (position < end);
  state.midiClock = midiClock;
}

void flushNoteOffs(EventConversion& state) {
  if (state.queue.count() > 0) {
    EventWriter writer(state);
    std::int32_t cursor = state.midiClock;
    while (state.queue.hasDue(state.midiClock + 1000)) {
      writer.writeNoteOff(state.queue.takeEarliest(), cursor);
    }
  }
  // Ticks after the last event mark no event; the end of track follows at once.
  state.carriedDelta = 0;
}

}  // namespace zum
