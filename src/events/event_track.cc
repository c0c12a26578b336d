#include "events/event_track.h"

#include <algorithm>
#include <cstring>

namespace zum {

namespace {

// Every delta written on the track is at most the song's length in ticks, and
// a note-off lies at most 255 ticks past the clock. Keeping the clock below
// this bound keeps every delta within the four-byte variable-length range and
// the clock arithmetic far from overflow.
constexpr std::int32_t kMaxClock = 0x0FFFFFFF - 255;

// The bytes of slot 1, written through a pointer held in a register and
// appended to the slot in bulk. Every write of an event first makes sure
// there is room for the longest one.
class EventWriter {
 public:
  EventWriter(TrackTable& tracks, std::size_t expectedSize)
      : out_(tracks, kEventSlot, expectedSize) {
    at_ = out_.room(kMaxEventSize);
  }
  ~EventWriter() { out_.commit(at_); }
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Room for one event: a delta and up to three bytes, and one spare byte
  // that a four-byte store of a three-byte event may touch.
  std::uint8_t* room(std::uint8_t* at) { return room<kMaxEventSize>(at); }
  // Room for `size` bytes (at most the appender's capacity).
  template <std::size_t size>
  std::uint8_t* room(std::uint8_t* at) {
    static_assert(size <= TrackAppender::kCapacity);
    if (at > out_.end() - size) [[unlikely]] {
      out_.commit(at);
      out_.flush();
      at = out_.room(size);
    }
    return at;
  }

  std::uint8_t* at_;

 private:
  static constexpr std::size_t kMaxEventSize = 4 + 3 + 1;
  TrackAppender out_;
};

// Writes a delta as appendToTrack writes a variable-length value: one byte
// up to 127 (a negative value too, as its low byte), nothing above
// 0x0FFFFFFF.
inline std::uint8_t* putDelta(std::uint8_t* out, std::int32_t value) {
  if (value <= 127) [[likely]] {
    *out = static_cast<std::uint8_t>(value & 0xFF);
    return out + 1;
  }
  if (value > 0x0FFFFFFF) return out;
  return out + encodeVarLen(static_cast<std::uint32_t>(value), out);
}

// Three event bytes at out: b0, b1, b2 (the low three bytes of bytes, b0
// lowest); out must have a spare byte after them.
inline std::uint8_t* putThree(std::uint8_t* out, std::uint32_t bytes) {
  storeLe32(out, bytes);
  return out + 3;
}

constexpr std::uint32_t kNoteOffsAtOnce = 4;

// Writes the note-offs after the first of the n entries of one time, each a
// zero delta and three bytes, four at a time whatever their number, so that
// how many notes end together costs no branch up to five: the places past
// the last entry get a copy of it and are then written over or left unused.
// With roomMade, the room for the first four is there already.
template <bool roomMade = false>
[[gnu::always_inline]] inline std::uint8_t* putSameTimeNoteOffs(EventWriter& writer,
                                                                std::uint8_t* at,
                                                                const std::uint32_t* entries,
                                                                std::uint32_t n) {
  const std::uint32_t last = n - 1;
  std::uint32_t i = 1;
  do {
    if (!roomMade || i > 1) at = writer.room<4 * kNoteOffsAtOnce>(at);
    for (std::uint32_t k = 0; k < kNoteOffsAtOnce; ++k) {
      storeLe32(at + 4 * k, (entries[std::min(i + k, last)] | 0x80) << 8);
    }
    at += 4 * std::min(kNoteOffsAtOnce, n - i);
    i += kNoteOffsAtOnce;
  } while (i < n);
  return at;
}

// Writes the note-offs due by limit, each at its own time, from cursor on.
// The first carries `carried`; returns the time of the last one written
// (cursor if none).
[[gnu::always_inline]] inline std::int32_t writeDueNoteOffs(PendingNoteOffQueue& queue, EventWriter& writer,
                                     std::int32_t limit, std::int32_t cursor,
                                     std::int32_t& carried) {
  std::uint8_t* at = writer.at_;
  // Inlined by force: the hot loop keeps its state in registers only while
  // this is part of it.
  queue.takeDue(limit, [&](std::int32_t time, const std::uint32_t* entries,
                           std::uint32_t n) __attribute__((always_inline)) {
    at = writer.room(at);
    at = putDelta(at, time - cursor + carried);
    carried = 0;
    cursor = time;
    at = putThree(at, entries[0] | 0x80);
    at = putSameTimeNoteOffs(writer, at, entries, n);
  });
  writer.at_ = at;
  return cursor;
}

// Writes a delta of 0 to 255 ticks and three event bytes (b0 lowest in
// event) at out, with no branch on the delta's length; out must have room for
// eight bytes.
inline std::uint8_t* putShortDeltaAndThree(std::uint8_t* out, std::uint32_t delta,
                                           std::uint32_t event) {
  const bool wide = delta > 127;
  const std::uint64_t deltaBytes = wide ? (0x81u | (delta & 0x7Fu) << 8) : delta;
  const unsigned deltaSize = wide ? 2 : 1;
  storeLe64(out, deltaBytes | std::uint64_t{event} << (8 * deltaSize));
  return out + deltaSize + 3;
}

// The common records on their own: notes, controllers and bends with sound
// data bytes, while no ticks are carried and the note-offs sit in the ring.
// They always give an event, so nothing is carried after them either. The
// queue's bookkeeping and the clock stay in locals throughout. Returns the
// position of the first record this cannot take (any other kind, a bad data
// byte, a clock past its bound, the last bytes of the buffer), untouched, or
// of the record after a note whose note-off sent the queue to its heap.
template <bool kCheckClock>
std::size_t convertCommonRecordsWith(const std::uint8_t* bytes, std::size_t position,
                                     std::size_t fastEnd, std::int32_t& midiClock,
                                     EventWriter& writer, PendingNoteOffQueue& queue) {
  PendingNoteOffQueue::RingState ring = queue.loadRing();
  std::int32_t clock = midiClock;
  std::uint8_t* at = writer.at_;
  // One pointer for the records, rather than the buffer and a position.
  const std::uint8_t* next = bytes + position;
  const std::uint8_t* const end = bytes + fastEnd;
  // A note's note-off goes to the ring; false when its tick is full, with
  // the note-off queued the general way and the loop to end.
  const auto addNote = [&](std::uint32_t bytesOut, std::uint64_t record)
                           __attribute__((always_inline)) {
    // channel | note << 8 | velocity << 16, as the queue packs them.
    const std::uint32_t packed = bytesOut & 0xFFFF0Fu;
    const std::int32_t time = clock + static_cast<std::uint8_t>(record >> 8);
    if (queue.addToRing(ring, time, packed)) [[likely]] return true;
    queue.storeRing(ring, clock);
    queue.addNoteOff(time, static_cast<std::uint8_t>(packed >> 8),
                     static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed));
    return false;
  };
  while (next < end) {
    const std::uint64_t record = loadLe64(next);
    const auto status = static_cast<std::uint8_t>(record >> 16);
    // Kinds 0x00, 0xB0 and 0xE0; data bytes 1 and 2 below 128.
    if (((0x4801u >> (status >> 4)) & 1u) == 0 || (record & 0x80'8000'0000u) != 0) break;
    const auto delta = static_cast<std::uint8_t>(record);
    const std::int32_t target = clock + delta;
    if constexpr (kCheckClock) {
      if (target > kMaxClock) [[unlikely]] break;
    }
    // A record without a delta writes no note-off, even one due now; as none
    // waits before the clock, a limit just below it says so, and one
    // comparison decides both.
    const std::int32_t limit = target - static_cast<std::int32_t>(delta == 0);
    std::int32_t cursor = clock;
    if (ring.earliest <= limit) {
      queue.takeDueFromRing(ring, limit, [&](std::int32_t time, const std::uint32_t* entries,
                                             std::uint32_t n) __attribute__((always_inline)) {
        // The first note-off and the four after it, whatever their number.
        at = writer.room<8 + 4 * kNoteOffsAtOnce>(at);
        at = putShortDeltaAndThree(at, static_cast<std::uint32_t>(time - cursor),
                                   entries[0] | 0x80);
        cursor = time;
        at = putSameTimeNoteOffs<true>(writer, at, entries, n);
      });
    }
    clock = target;
    const bool note = status < 0x10;
    const auto bytesOut = static_cast<std::uint32_t>(record >> 16) & 0xFFFFFFu;
    const std::uint32_t event = note ? (bytesOut & ~0xF0u) | 0x90u : bytesOut;
    at = writer.room(at);
    at = putShortDeltaAndThree(at, static_cast<std::uint32_t>(target - cursor), event);
    next += kEventRecordSize;
    if (note && !addNote(bytesOut, record)) [[unlikely]] {
      writer.at_ = at;
      midiClock = clock;
      return static_cast<std::size_t>(next - bytes);
    }
    // The notes of the same time that follow (the rest of a chord) need no
    // test for due note-offs, those due by now being written, and no test
    // of their kind beyond the one that ends the run; any other record goes
    // the way above.
    while (next < end) {
      const std::uint64_t following = loadLe64(next);
      // A note with sound data bytes and a zero delta, in one test.
      if ((following & 0x80'80F0'00FFu) != 0) break;
      const auto noteBytes = static_cast<std::uint32_t>(following >> 16) & 0xFFFFFFu;
      at = writer.room(at);
      storeLe32(at, (noteBytes | 0x90u) << 8);
      at += 4;
      next += kEventRecordSize;
      if (!addNote(noteBytes, following)) [[unlikely]] {
        writer.at_ = at;
        midiClock = clock;
        return static_cast<std::size_t>(next - bytes);
      }
    }
  }
  queue.storeRing(ring, clock);
  writer.at_ = at;
  midiClock = clock;
  return static_cast<std::size_t>(next - bytes);
}

std::size_t convertCommonRecords(const std::uint8_t* bytes, std::size_t position,
                                 std::size_t fastEnd, std::int32_t& midiClock, EventWriter& writer,
                                 PendingNoteOffQueue& queue) {
  // Every waiting note-off lies within 255 ticks at or after the clock here
  // (each record with a delta writes those due by its time, and a note ends
  // at most 255 ticks after it), so no delta written below is negative or
  // above 255.
  if (!queue.ringHolds(midiClock)) return position;
  // The clock needs no check while every record left could have the
  // longest delta.
  const std::uint64_t records = (fastEnd - position) / kEventRecordSize + 1;
  if (std::uint64_t{static_cast<std::uint32_t>(midiClock)} + 255 * records <= kMaxClock) {
    return convertCommonRecordsWith<false>(bytes, position, fastEnd, midiClock, writer, queue);
  }
  return convertCommonRecordsWith<true>(bytes, position, fastEnd, midiClock, writer, queue);
}

[[gnu::cold, gnu::noinline]] void reportBadDataByte(EventConversion& state, std::uint8_t status,
                                                    std::uint8_t data1, std::uint8_t data2,
                                                    std::size_t position) {
  state.console.print("Bad data byte %02X in event %02X at offset 0x%08zX\n",
                      data1 > 127 ? data1 : data2, status, position);
  state.damaged = true;
}

// What a record's kind (status >> 4) puts on the track.
enum : std::uint8_t {
  kNote,          // 0x00: note-on now, note-off queued
  kTwoDataBytes,  // 0xB0 control change, 0xE0 pitch bend
  kOneDataByte,   // 0xC0 program change, 0xD0 channel pressure
  kSystem,        // 0xF0: variable length, runs to the first 0xF7
  kUnhandled,     // 0x10..0xA0
};
constexpr std::uint8_t kKinds[16] = {kNote,         kUnhandled,    kUnhandled,   kUnhandled,
                                     kUnhandled,    kUnhandled,    kUnhandled,   kUnhandled,
                                     kUnhandled,    kUnhandled,    kUnhandled,   kTwoDataBytes,
                                     kOneDataByte,  kOneDataByte,  kTwoDataBytes, kSystem};
// Data bytes above 127 that make a record of the kind give no event.
constexpr std::uint8_t kCheckedBits[5] = {0x80, 0x80, 0x80, 0, 0};

}  // namespace

void convertEvents(ByteSpan buffer, std::int32_t expectedLength, EventConversion& state) {
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  const std::uint8_t* const bytes = buffer.data();
  const std::size_t size = buffer.size();
  // At most 14 bytes for a 5-byte record: the record's event with a delta
  // of up to four bytes (it may carry the ticks of records without events),
  // and the note-off of a note, whose delta carries as much at most.
  EventWriter writer(state.tracks, (end / kEventRecordSize + 1) * 14 + 64);
  PendingNoteOffQueue& queue = state.queue;
  // Held here rather than in state, so that the byte stores to the track do
  // not make the compiler reload them.
  std::int32_t midiClock = state.midiClock;
  std::int32_t carried = state.carriedDelta;
  std::uint8_t* at = writer.at_;
  const auto finish = [&] {
    writer.at_ = at;
    state.midiClock = midiClock;
    state.carriedDelta = carried;
  };

  // Records at positions below fastEnd can be read with one eight-byte load.
  const std::size_t fastEnd = std::min(end, size >= sizeof(std::uint64_t) ? size - 7 : 0);
  std::size_t position = 0;
  do {
    // The common records go the fast way while nothing is carried; the
    // first record it cannot take comes to the general step below.
    if (carried == 0 && position < fastEnd) {
      writer.at_ = at;
      position = convertCommonRecords(bytes, position, fastEnd, midiClock, writer, queue);
      at = writer.at_;
      // A walk always takes its first record, even past expectedLength.
      if (position != 0 && position >= end) break;
    }

    // The record's five bytes, first byte lowest, in one register.
    const std::uint64_t record = eventRecordAt(buffer, position);
    const auto delta = static_cast<std::uint8_t>(record);
    const auto duration = static_cast<std::uint8_t>(record >> 8);
    const auto status = static_cast<std::uint8_t>(record >> 16);
    const auto data1 = static_cast<std::uint8_t>(record >> 24);
    const auto data2 = static_cast<std::uint8_t>(record >> 32);
    // status, data 1 and data 2 as putThree takes them.
    const auto event = static_cast<std::uint32_t>(record >> 16) & 0xFFFFFFu;
    const std::uint8_t kind = kKinds[status >> 4];

    // A one-data-byte kind does not write data 2, so only data 1 is checked.
    const std::uint8_t checked =
        static_cast<std::uint8_t>((data1 | (kind == kOneDataByte ? 0 : data2)) & kCheckedBits[kind]);
    if (checked != 0) [[unlikely]] reportBadDataByte(state, status, data1, data2, position);
    const bool emits = kind < kSystem && checked == 0;

    // The note-offs due by this record's time go out first, each at its own
    // time; the deltas written for the record add up to its stored delta.
    std::int32_t remaining = 0;
    if (delta > 0) {
      const std::int32_t target = midiClock + delta;
      if (target > kMaxClock) [[unlikely]] {
        state.console.print("Event time beyond 0x%08X ticks at offset 0x%08zX\n",
                            static_cast<unsigned>(kMaxClock), position);
        state.damaged = true;
        finish();
        return;
      }
      std::int32_t cursor = midiClock;
      if (queue.hasDue(target)) {
        writer.at_ = at;
        cursor = writeDueNoteOffs(queue, writer, target, cursor, carried);
        at = writer.at_;
      }
      remaining = target - cursor;
      midiClock = target;
    }

    std::size_t next = position + kEventRecordSize;
    if (emits) [[likely]] {
      // A record without an event must not leave a bare delta on the track.
      at = writer.room(at);
      at = putDelta(at, remaining + carried);
      carried = 0;
      if (kind == kNote) {
        at = putThree(at, (event & ~0xF0u) | 0x90u);
        queue.addNoteOff(midiClock + duration, data1, data2,
                         static_cast<std::uint8_t>(status & 0x0F));
      } else if (kind == kTwoDataBytes) {
        at = putThree(at, event);
      } else {
        at[0] = status;
        at[1] = data1;
        at += 2;
      }
    } else {
      carried += remaining;
      if (kind == kSystem) {
        const std::size_t from = position + 2;
        const void* found =
            from < size ? std::memchr(bytes + from, kSystemRecordEnd, size - from) : nullptr;
        state.console.print("Unrecognize code %02X\n", status);
        // Without its 0xF7 the record swallows the rest of the part.
        if (found == nullptr) {
          finish();
          return;
        }
        next = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes) + 1;
      } else if (kind == kUnhandled) {
        state.console.print("Unrecognize code %02X\n", status);
      }
    }
    position = next;
  } while (position < end);
  finish();
}

void flushNoteOffs(EventConversion& state) {
  if (state.queue.count() > 0) {
    EventWriter writer(state.tracks, 0);
    writeDueNoteOffs(state.queue, writer, state.midiClock + 1000, state.midiClock,
                     state.carriedDelta);
  }
  // Ticks after the last event mark no event; the end of track follows at once.
  state.carriedDelta = 0;
}

}  // namespace zum
