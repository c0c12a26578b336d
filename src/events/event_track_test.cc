#include "events/event_track.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zum {
namespace {

struct Outcome {
  Bytes converted;  // slot 1 after convertEvents
  Bytes flushed;    // what flushNoteOffs added
  std::string console;
  std::int32_t midiClock = 0;
  // Has to be read between the two calls, since the flush empties the queue.
  std::int32_t queuedBeforeFlush = 0;
  bool damaged = false;
  // Tells a slot that was never made from one that is empty; slotBytes gives empty Bytes for both.
  bool slotCreated = false;
};

// Returns a copy, so a result taken before the flush does not change when the flush appends to the
// slot.
Bytes slotBytes(const TrackTable& tracks) {
  const auto& slot = tracks.slots[kEventSlot];
  return slot ? slot->data : Bytes{};
}

// Converts records laid out as the decoder leaves them: the expected length
// (the records' size unless given) followed by `spare` zero bytes.
Outcome run(const Bytes& records, std::optional<std::int32_t> expectedLength = std::nullopt,
            std::size_t spare = 10) {
  TrackTable tracks;
  PendingNoteOffQueue queue;
  StringConsole console;
  EventConversion state{tracks, queue, console};
  Bytes buffer = records;
  // The spare bytes decide which path reads a record. Two records (10 bytes) with 10 spare make a
  // 20-byte buffer, and every record can be read with an eight-byte load. With 0 spare the record
  // at position 5 would need bytes up to 13, so it is put together byte by byte.
  buffer.resize(records.size() + spare, 0x00);

  convertEvents(buffer, expectedLength.value_or(static_cast<std::int32_t>(records.size())), state);
  Outcome outcome;
  outcome.converted = slotBytes(tracks);
  outcome.midiClock = state.midiClock;
  outcome.queuedBeforeFlush = queue.count();
  flushNoteOffs(state);
  const Bytes all = slotBytes(tracks);
  // The flush appends and does not rewrite, so everything past the earlier size is what it added.
  outcome.flushed.assign(all.begin() + static_cast<std::ptrdiff_t>(outcome.converted.size()),
                         all.end());
  // The flush takes what is due within 1000 ticks of the clock, and a duration is one byte, so no
  // note-off can lie beyond that.
  EXPECT_EQ(queue.count(), 0) << "flushNoteOffs empties the queue";
  EXPECT_EQ(state.carriedDelta, 0) << "a carry left after the flush is dropped";
  outcome.console = console.text();
  outcome.damaged = state.damaged;
  outcome.slotCreated = tracks.slots[kEventSlot].has_value();
  return outcome;
}

// One hand-written part and its results. The fields are filled by position, so their order must
// stay; damaged comes last so that cases of sound parts can leave it out.
struct StreamCase {
  const char* name;
  Bytes records;
  Bytes converted;
  Bytes flushed;
  std::string console;
  std::int32_t midiClock;
  bool damaged = false;
};

// Reading a case: in the first, a note of 10 ticks starts at 0 and a program change follows 20
// ticks later, so the note-off takes 10 of those ticks and 10 are left for the program change.
// Where an unhandled record adds 7 ticks before a note with delta 5, that note is written with 12
// (0x0C). The first note, 80 ticks long, then ends 68 (0x44) ticks after the clock, and the second
// 12 ticks later.
const StreamCase kStreamCases[] = {
    {"note-off falls between the note-on and the next event",
     {0x00, 0x0A, 0x00, 0x3C, 0x64, 0x14, 0x00, 0xC0, 0x05, 0x00},
     {0x00, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x64, 0x0A, 0xC0, 0x05},
     {},
     "",
     20},
    {"last note's note-off comes from the flush",
     {0x05, 0x1E, 0x01, 0x40, 0x50},
     {0x05, 0x91, 0x40, 0x50},
     {0x1E, 0x81, 0x40, 0x50},
     "",
     5},
    {"zero-duration note-off waits for the next positive delta",
     {0x00, 0x00, 0x00, 0x3C, 0x64, 0x00, 0x00, 0xB0, 0x07, 0x64, 0x03, 0x00, 0xC0, 0x05, 0x00},
     {0x00, 0x90, 0x3C, 0x64, 0x00, 0xB0, 0x07, 0x64, 0x00, 0x80, 0x3C, 0x64, 0x03, 0xC0, 0x05},
     {},
     "",
     3},
    {"zero-duration note-off at the end comes from the flush",
     {0x00, 0x00, 0x00, 0x3C, 0x64, 0x00, 0x00, 0xB0, 0x07, 0x64},
     {0x00, 0x90, 0x3C, 0x64, 0x00, 0xB0, 0x07, 0x64},
     {0x00, 0x80, 0x3C, 0x64},
     "",
     0},
    {"note-offs due together keep the order of their notes",
     {0x00, 0x05, 0x00, 0x3C, 0x64, 0x00, 0x05, 0x01, 0x40, 0x50, 0x0A, 0x00, 0xC0, 0x05, 0x00},
     {0x00, 0x90, 0x3C, 0x64, 0x00, 0x91, 0x40, 0x50, 0x05, 0x80, 0x3C, 0x64, 0x00, 0x81, 0x40,
      0x50, 0x05, 0xC0, 0x05},
     {},
     "",
     10},
    {"status 90 is not a stored note", {0x00, 0x00, 0x90, 0x3C, 0x64}, {}, {},
     "Unrecognize code 90\n", 0},
    {"a note of velocity 0 still gets its note-off",
     {0x00, 0x05, 0x00, 0x3C, 0x00, 0x0A, 0x00, 0xC0, 0x06, 0x00},
     {0x00, 0x90, 0x3C, 0x00, 0x05, 0x80, 0x3C, 0x00, 0x05, 0xC0, 0x06},
     {},
     "",
     10},
    {"same key struck twice at one tick",
     {0x00, 0x00, 0x00, 0x3C, 0x64, 0x00, 0x0A, 0x00, 0x3C, 0x64, 0x05, 0x00, 0xC0, 0x05, 0x00,
      0x0A, 0x00, 0xC0, 0x06, 0x00},
     {0x00, 0x90, 0x3C, 0x64, 0x00, 0x90, 0x3C, 0x64, 0x00, 0x80, 0x3C, 0x64, 0x05, 0xC0, 0x05,
      0x05, 0x80, 0x3C, 0x64, 0x05, 0xC0, 0x06},
     {},
     "",
     15},
    {"pitch bend and channel pressure are copied",
     {0x00, 0x00, 0xE3, 0x00, 0x40, 0x02, 0x00, 0xD3, 0x30, 0x00},
     {0x00, 0xE3, 0x00, 0x40, 0x02, 0xD3, 0x30},
     {},
     "",
     2},
    {"system record of status F7 ends at its status",
     {0x00, 0x00, 0xF7, 0x05, 0x00, 0xC0, 0x07, 0x00},
     {0x05, 0xC0, 0x07},
     {},
     "Unrecognize code F7\n",
     5},
    {"system record runs to its F7",
     {0x00, 0x00, 0xF0, 0x43, 0x12, 0xF7, 0x02, 0x00, 0xC0, 0x07, 0x00},
     {0x02, 0xC0, 0x07},
     {},
     "Unrecognize code F0\n",
     2},
    {"system record's delta is carried to the next event",
     {0x07, 0x00, 0xF0, 0x43, 0x12, 0xF7, 0x03, 0x00, 0xC0, 0x07, 0x00},
     {0x0A, 0xC0, 0x07},
     {},
     "Unrecognize code F0\n",
     10},
    {"unhandled record's delta is carried to the next note",
     {0x00, 0x50, 0x00, 0x3C, 0x64, 0x07, 0x00, 0xA0, 0x3C, 0x10, 0x05, 0x50, 0x00, 0x40, 0x64},
     {0x00, 0x90, 0x3C, 0x64, 0x0C, 0x90, 0x40, 0x64},
     {0x44, 0x80, 0x3C, 0x64, 0x0C, 0x80, 0x40, 0x64},
     "Unrecognize code A0\n",
     12},
    {"carry is absorbed by the next note-off",
     {0x00, 0x0A, 0x00, 0x3C, 0x64, 0x04, 0x00, 0x10, 0x00, 0x00, 0x0A, 0x00, 0xC0, 0x05, 0x00},
     {0x00, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x64, 0x04, 0xC0, 0x05},
     {},
     "Unrecognize code 10\n",
     14},
    {"unhandled record still puts out its due note-offs",
     {0x00, 0x02, 0x00, 0x3C, 0x64, 0x07, 0x00, 0xA0, 0x3C, 0x10, 0x03, 0x00, 0xC0, 0x05, 0x00},
     {0x00, 0x90, 0x3C, 0x64, 0x02, 0x80, 0x3C, 0x64, 0x08, 0xC0, 0x05},
     {},
     "Unrecognize code A0\n",
     10},
    {"carry is absorbed by the first flushed note-off only",
     {0x00, 0x0A, 0x00, 0x3C, 0x64, 0x00, 0x0C, 0x01, 0x40, 0x50, 0x04, 0x00, 0x20, 0x00, 0x00},
     {0x00, 0x90, 0x3C, 0x64, 0x00, 0x91, 0x40, 0x50},
     {0x0A, 0x80, 0x3C, 0x64, 0x02, 0x81, 0x40, 0x50},
     "Unrecognize code 20\n",
     4},
    {"carry left at the end is dropped",
     {0x00, 0x00, 0xC0, 0x01, 0x00, 0x09, 0x00, 0x20, 0x00, 0x00},
     {0x00, 0xC0, 0x01},
     {},
     "Unrecognize code 20\n",
     9},
    {"bad controller value gives no event; later events keep their time",
     {0x00, 0x00, 0xC0, 0x01, 0x00, 0x05, 0x00, 0xB0, 0x07, 0x80, 0x03, 0x00, 0xC0, 0x02, 0x00},
     {0x00, 0xC0, 0x01, 0x08, 0xC0, 0x02},
     {},
     "Bad data byte 80 in event B0 at offset 0x00000005\n",
     8,
     true},
    {"bad note number schedules no note-off",
     {0x00, 0x05, 0x00, 0xBC, 0x64, 0x0A, 0x00, 0xC0, 0x02, 0x00},
     {0x0A, 0xC0, 0x02},
     {},
     "Bad data byte BC in event 00 at offset 0x00000000\n",
     10,
     true},
    {"bad velocity schedules no note-off",
     {0x00, 0x00, 0xC0, 0x01, 0x00, 0x02, 0x05, 0x03, 0x3C, 0xFF},
     {0x00, 0xC0, 0x01},
     {},
     "Bad data byte FF in event 03 at offset 0x00000005\n",
     2,
     true},
    {"program change ignores its unused second byte",
     {0x00, 0x00, 0xC0, 0x05, 0xFF},
     {0x00, 0xC0, 0x05},
     {},
     "",
     0},
};

TEST(ConvertEvents, RecordStreams) {
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.records);
    EXPECT_EQ(outcome.converted, c.converted);
    // Checked apart from the converted bytes: a note-off left to the flush that the walk should
    // have written would give the same bytes in total.
    EXPECT_EQ(outcome.flushed, c.flushed);
    EXPECT_EQ(outcome.console, c.console);
    EXPECT_EQ(outcome.midiClock, c.midiClock);
    EXPECT_EQ(outcome.damaged, c.damaged);
  }
}

// With an expected length of 0 the loop still runs its body once before it tests the position. The
// three-byte buffer is too short for an eight-byte load, so data 1 is filled in as 0 and the
// program change comes out as C0 00.
TEST(ConvertEvents, ReadsAtLeastOneRecordAndZerosPastTheBuffer) {
  // A zero expected length still converts the first record.
  EXPECT_EQ(run({0x03, 0x00, 0xC0, 0x05, 0x00}, 0).converted, (Bytes{0x03, 0xC0, 0x05}));
  // A buffer that ends inside a record reads the missing bytes as 0.
  EXPECT_EQ(run({0x05, 0x00, 0xC0}, 3, 0).converted, (Bytes{0x05, 0xC0, 0x00}));
}

TEST(ConvertEvents, SystemRecordWithoutEndSwallowsTheRestAndEndsTheConversion) {
  Outcome outcome = run({0x00, 0x00, 0xC0, 0x01, 0x00, 0x02, 0x00, 0xF0, 0x43, 0x12});
  EXPECT_EQ(outcome.converted, (Bytes{0x00, 0xC0, 0x01}));
  // The system record's 2 ticks were carried, and with no note-off queued to take them the flush
  // drops them.
  EXPECT_EQ(outcome.flushed, Bytes{});
  EXPECT_EQ(outcome.console, "Unrecognize code F0\n");

  // The expected length reaches beyond the buffer: going on would read
  // zero records past its end.
  outcome = run({0x00, 0x00, 0xF0, 0x43}, 100, 0);
  // No event was written, so the slot must not exist at all.
  EXPECT_FALSE(outcome.slotCreated);
  EXPECT_EQ(outcome.console, "Unrecognize code F0\n");
  // A record of zeros has status 0x00, which is a note, so a walk that went on past the buffer
  // would have queued note-offs here.
  EXPECT_EQ(outcome.queuedBeforeFlush, 0);
}

TEST(ConvertEvents, LongStreamLandsWholeOnTheTrack) {
  Bytes records;
  Bytes expected;
  for (int i = 0; i < 30'000; ++i) {
    // Staying below 128 keeps each record sound; a higher value would be reported and give no
    // event. The changing value makes a lost or repeated stretch show up in the comparison.
    const auto value = static_cast<std::uint8_t>(i % 128);
    records.insert(records.end(), {0x01, 0x00, 0xB2, 0x07, value});
    expected.insert(expected.end(), {0x01, 0xB2, 0x07, value});
  }
  const Outcome outcome = run(records);
  // Each record gives 4 bytes, 120,000 in all. This keeps the test from passing on a short stream
  // if the count is lowered, as the writer appends to the slot in bulk and its joins are what
  // matter here.
  ASSERT_GT(expected.size(), 100'000u);
  EXPECT_EQ(outcome.converted, expected);
  EXPECT_EQ(outcome.midiClock, 30'000);
}

TEST(ConvertEvents, ClockStopsBeforeDeltasLeaveTheVarLenRange) {
  // A song that long has only a damaged part behind it; start near the end
  // rather than feed it a million records.
  constexpr std::int32_t kLimit = 0x0FFFFFFF - 255;
  TrackTable tracks;
  PendingNoteOffQueue queue;
  StringConsole console;
  EventConversion state{tracks, queue, console};
  state.midiClock = kLimit - 300;
  // The first delta written is 150 plus this carry, kLimit - 250 or 0x0FFFFE06, which is FF FF FC
  // 06 in variable-length form. A carry other than zero also sends the first record to the general
  // step.
  state.carriedDelta = kLimit - 400;  // ticks since the last event written
  const Bytes buffer = {0x96, 0xFF, 0x00, 0x3C, 0x64,   // 150 ticks: note of 255 ticks
                        0x96, 0x00, 0xC0, 0x05, 0x00,   // 150 ticks: exactly at the limit
                        0x01, 0x00, 0xC0, 0x06, 0x00,   // one tick past the limit
                        0x00, 0x00, 0xC0, 0x07, 0x00};  // never reached

  convertEvents(buffer, static_cast<std::int32_t>(buffer.size()), state);
  EXPECT_TRUE(state.damaged);
  // The clock stays at the last record accepted: a target equal to the limit passes, and one above
  // it is not stored.
  EXPECT_EQ(state.midiClock, kLimit);
  EXPECT_EQ(console.text(), "Event time beyond 0x0FFFFF00 ticks at offset 0x0000000A\n");
  // The note started at kLimit - 150 and lasts 255 ticks, so its note-off lies 105 (0x69) ticks
  // past the limit. The 255 ticks kept free below 0x0FFFFFFF are there for this.
  flushNoteOffs(state);
  // Every delta written, the carried one included, keeps its four-byte form.
  EXPECT_EQ(tracks.slots[kEventSlot]->data,
            (Bytes{0xFF, 0xFF, 0xFC, 0x06, 0x90, 0x3C, 0x64, 0x81, 0x16, 0xC0, 0x05,  //
                   0x69, 0x80, 0x3C, 0x64}));
}

// A conversion may be handed a queue that no walk of records leaves: one
// holding note-offs before the clock, or so far apart that it keeps them in
// its heap. They come out as the plain walk writes them.
TEST(ConvertEvents, TakesAQueueHeldOverFromElsewhere) {
  struct Case {
    const char* name;
    std::vector<PendingNoteOff> queued;
    Bytes converted;
    Bytes flushed;
    Bytes records;
  };
  // Delta 3 then 15 ticks, each a note of 1 tick on channel 1, from a clock of 10.
  const Bytes records = {0x03, 0x01, 0x01, 0x3C, 0x64, 0x0F, 0x01, 0x01, 0x3E, 0x64};
  const Case cases[] = {
      {"before the clock (its delta is written as its low byte)",
       {{5, 0x40, 0x50, 2}},
       {0xFB, 0x82, 0x40, 0x50, 0x08, 0x91, 0x3C, 0x64,  // the queued one, then the note
        0x01, 0x81, 0x3C, 0x64, 0x0E, 0x91, 0x3E, 0x64},
       {0x01, 0x81, 0x3E, 0x64},
       {}},
      {"over more than the ring's ticks",
       {{20, 0x40, 0x50, 2}, {400, 0x41, 0x51, 3}},
       {0x03, 0x91, 0x3C, 0x64,  // nothing due by 13
        0x01, 0x81, 0x3C, 0x64, 0x06, 0x82, 0x40, 0x50, 0x08, 0x91, 0x3E, 0x64},
       {0x01, 0x81, 0x3E, 0x64, 0x82, 0x73, 0x83, 0x41, 0x51},
       {}},
      {"in the ring's ticks but more than 255 past the clock",
       {{300, 0x40, 0x50, 2}},
       {0x03, 0x91, 0x3C, 0x64, 0x01, 0x81, 0x3C, 0x64, 0x0E, 0x91, 0x3E, 0x64},
       // The second note ends at 44, on the tick 300 shares in the ring.
       {0x10, 0x81, 0x3E, 0x64, 0x82, 0x00, 0x82, 0x40, 0x50},
       {0x03, 0x01, 0x01, 0x3C, 0x64, 0x0F, 0x10, 0x01, 0x3E, 0x64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackTable tracks;
    PendingNoteOffQueue queue;
    StringConsole console;
    EventConversion state{tracks, queue, console};
    state.midiClock = 10;
    for (const PendingNoteOff& off : c.queued) {
      queue.addNoteOff(off.time, off.note, off.velocity, off.channel);
    }
    const Bytes& part = c.records.empty() ? records : c.records;
    Bytes buffer = part;
    buffer.resize(part.size() + 10, 0x00);
    convertEvents(buffer, static_cast<std::int32_t>(part.size()), state);
    EXPECT_EQ(slotBytes(tracks), c.converted);
    flushNoteOffs(state);
    const Bytes all = slotBytes(tracks);
    const auto converted = static_cast<std::ptrdiff_t>(c.converted.size());
    EXPECT_EQ(Bytes(all.begin() + converted, all.end()), c.flushed);
    EXPECT_EQ(state.midiClock, 28);
  }
}

TEST(ConvertEvents, ClockLimitStopsARunOfNotesAndControls) {
  // Nothing carried: the records come one after another without a break,
  // and the one that would pass the limit still ends the conversion.
  constexpr std::int32_t kLimit = 0x0FFFFFFF - 255;
  TrackTable tracks;
  PendingNoteOffQueue queue;
  StringConsole console;
  EventConversion state{tracks, queue, console};
  state.midiClock = kLimit - 100;
  const Bytes buffer = {0x00, 0x00, 0xB1, 0x07, 0x64,   // controller now
                        0x64, 0x00, 0x02, 0x3C, 0x50,   // 100 ticks: note, exactly at the limit
                        0x01, 0x00, 0x02, 0x3E, 0x50,   // one tick past the limit
                        0x00, 0x00, 0x02, 0x40, 0x50};  // never reached

  // All of the first three records lie where the fast loop can read them. It must leave the third
  // untouched for the general step, which reports it; a change made before leaving would count
  // twice.
  convertEvents(buffer, static_cast<std::int32_t>(buffer.size()), state);
  EXPECT_TRUE(state.damaged);
  EXPECT_EQ(state.midiClock, kLimit);
  EXPECT_EQ(console.text(), "Event time beyond 0x0FFFFF00 ticks at offset 0x0000000A\n");
  // The note has duration 0 and ends exactly at the limit. The limit is tested before due
  // note-offs are taken, so this one is still queued and the flush writes it with delta 0.
  flushNoteOffs(state);
  EXPECT_EQ(tracks.slots[kEventSlot]->data,
            (Bytes{0x00, 0xB1, 0x07, 0x64, 0x64, 0x92, 0x3C, 0x50, 0x00, 0x82, 0x3C, 0x50}));
}

// The conversion written out plainly, record by record and byte by byte,
// with a queue that scans a vector: what convertEvents must match.
struct Reference {
  Bytes converted;
  Bytes flushed;
  std::string console;
  std::int32_t midiClock = 0;
  bool damaged = false;
};

// Works out kinds and checks with plain comparisons and not with the tables or packed loads of
// convertEvents, so that a mistake there is not repeated here. Keep it that way when either
// changes. The buffer must already hold its spare bytes.
Reference referenceConversion(const Bytes& buffer, std::int32_t expectedLength) {
  TrackTable tracks;
  StringConsole console;
  std::vector<PendingNoteOff> queue;  // insertion order
  std::int32_t clock = 0;
  std::int32_t carried = 0;
  bool damaged = false;
  // Takes out the earliest note-off due by limit, or nothing if none is due.
  const auto popDue = [&](std::int32_t limit) -> std::optional<PendingNoteOff> {
    if (queue.empty()) return std::nullopt;
    std::size_t first = 0;
    for (std::size_t i = 1; i < queue.size(); ++i) {
      // The strict comparison keeps the earlier insertion among equal times: from times 5, 5, 3 it
      // takes the 3, then the first 5, then the second.
      if (queue[i].time < queue[first].time) first = i;
    }
    if (queue[first].time > limit) return std::nullopt;
    const PendingNoteOff due = queue[first];
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(first));
    return due;
  };
  // The carry goes into the first delta written after a silent record and is cleared, so it is
  // counted once.
  const auto putDelta = [&](std::int32_t delta) {
    appendToTrack(tracks, kEventSlot, delta + carried, true);
    carried = 0;
  };
  const auto putByte = [&](int value) { appendToTrack(tracks, kEventSlot, value, false); };
  const auto noteOff = [&](const PendingNoteOff& due, std::int32_t& cursor) {
    putDelta(due.time - cursor);
    // The next delta counts from this note-off, which makes a second one at the same time get
    // delta 0.
    cursor = due.time;
    putByte(due.channel | 0x80);
    putByte(due.note);
    putByte(due.velocity);
  };
  const auto at = [&](std::size_t i) -> std::uint8_t { return i < buffer.size() ? buffer[i] : 0; };
  // A negative length counts as 0; cast directly it would become a huge end position.
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  std::size_t position = 0;
  bool stopped = false;
  do {
    const std::uint8_t delta = at(position);
    const std::uint8_t duration = at(position + 1);
    const std::uint8_t status = at(position + 2);
    const std::uint8_t data1 = at(position + 3);
    const std::uint8_t data2 = at(position + 4);
    const int kind = status & 0xF0;
    const bool note = kind == 0x00;
    const bool twoBytes = note || kind == 0xB0 || kind == 0xE0;
    bool emits = twoBytes || kind == 0xC0 || kind == 0xD0;
    // Data 2 is tested just for kinds that write it, so a program change C0 05 FF is sound.
    if (emits && (data1 > 127 || (twoBytes && data2 > 127))) {
      console.print("Bad data byte %02X in event %02X at offset 0x%08zX\n",
                    data1 > 127 ? data1 : data2, status, position);
      damaged = true;
      emits = false;
    }
    // With delta 0 no note-off is taken, even one already due: a zero-duration note ends at the
    // next record that moves the clock.
    if (delta > 0) {
      const std::int32_t target = clock + delta;
      if (target > 0x0FFFFFFF - 255) {
        console.print("Event time beyond 0x%08X ticks at offset 0x%08zX\n", 0x0FFFFFFFu - 255,
                      position);
        damaged = true;
        // Leaves before the clock, the carry or the queue is touched, so the flush starts from the
        // last accepted record.
        break;
      }
      std::int32_t cursor = clock;
      std::int32_t remaining = delta;
      while (const auto due = popDue(target)) {
        // Must come before noteOff, which moves cursor to the due time. With delta 20 and a
        // note-off 10 ticks in, 10 are left for the record itself.
        remaining -= due->time - cursor;
        noteOff(*due, cursor);
      }
      if (emits) {
        putDelta(remaining);
      } else {
        carried += remaining;
      }
      clock = target;
    } else if (emits) {
      // A zero delta still goes through putDelta, since ticks carried from earlier records have to
      // be written with this event.
      putDelta(0);
    }
    std::size_t next = position + kEventRecordSize;
    if (emits) {
      putByte(note ? (status & 0x0F) | 0x90 : status);
      putByte(data1);
      if (twoBytes) putByte(data2);
      if (note) {
        // The clock has already moved to this record, so the duration counts from the note's own
        // start.
        queue.push_back(PendingNoteOff{clock + duration, data1, data2,
                                       static_cast<std::uint8_t>(status & 0x0F)});
      }
    } else if (kind == 0xF0 || !(twoBytes || kind == 0xC0 || kind == 0xD0)) {
      // A record dropped for a bad data byte does not get here, as its kind is a handled one; it
      // is reported once.
      console.print("Unrecognize code %02X\n", status);
      if (kind == 0xF0) {
        // The scan starts at the status byte itself, so a record of status F7 at position 0 ends
        // at 2 and the next begins at 3. It is bounded by the buffer, not by the expected length.
        std::size_t scan = position + 2;
        while (scan < buffer.size() && buffer[scan] != 0xF7) ++scan;
        if (scan >= buffer.size()) {
          stopped = true;
        } else {
          next = scan + 1;
        }
      }
    }
    // The record's ticks have been added to the clock and the carry by now, as in convertEvents.
    if (stopped) break;
    position = next;
  } while (position < end);

  Reference reference;
  reference.converted = slotBytes(tracks);
  // A carry that no note-off takes here is simply never written.
  if (!queue.empty()) {
    std::int32_t cursor = clock;
    while (const auto due = popDue(clock + 1000)) noteOff(*due, cursor);
  }
  const Bytes all = slotBytes(tracks);
  reference.flushed.assign(all.begin() + static_cast<std::ptrdiff_t>(reference.converted.size()),
                           all.end());
  reference.console = console.text();
  reference.midiClock = clock;
  reference.damaged = damaged;
  return reference;
}

// Random parts: mostly notes and controls with many equal times and
// durations over the whole byte, now and then a bad data byte, a kind
// without an event or a system record, and expected lengths that cut a
// record or stop short of the buffer.
TEST(ConvertEvents, MatchesThePlainConversionOnRandomParts) {
  // The fixed seed repeats the same parts on each run, so a failing round can be run again.
  std::mt19937 rng(20240611);
  const auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const auto byte = [](std::uint32_t v) { return static_cast<std::uint8_t>(v); };
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t records = draw(round % 10 == 0 ? 3000 : 120) + 1;
    const bool chords = draw(4) == 0;  // long runs of equal times
    Bytes part;
    for (std::uint32_t i = 0; i < records; ++i) {
      const std::uint32_t roll = draw(100);
      std::uint8_t status;
      if (roll < 55) {
        status = byte(draw(16));
      } else if (roll < 70) {
        status = byte((draw(2) == 0 ? 0xB0 : 0xE0) | draw(16));
      } else if (roll < 85) {
        status = byte((draw(2) == 0 ? 0xC0 : 0xD0) | draw(16));
      } else if (roll < 90) {
        // Gives kinds 0x10 to 0xA0, which have no event and so leave their ticks to be carried.
        status = byte((1 + draw(10)) << 4 | draw(16));
      } else if (roll < 92) {
        status = byte(0xF0 | draw(16));
      } else {
        status = byte(draw(16));
      }
      const std::uint32_t deltaRoll = draw(10);
      const std::uint8_t delta =
          byte(chords ? (draw(8) == 0 ? draw(256) : 0)
                      : deltaRoll < 4 ? 0 : deltaRoll < 8 ? draw(40) : draw(256));
      // A quarter of the notes have duration 0, another quarter 252 to 255, the two ends of the
      // range where the order of note-offs is easiest to get wrong.
      const std::uint8_t duration = byte(draw(4) == 0 ? 0 : draw(3) == 0 ? 255 - draw(4) : draw(256));
      const std::uint8_t data1 = byte(draw(50) == 0 ? 128 + draw(128) : draw(128));
      const std::uint8_t data2 = byte(draw(50) == 0 ? 128 + draw(128) : draw(draw(20) == 0 ? 256 : 128));
      part.insert(part.end(), {delta, duration, status, data1, data2});
      // Now and then a 0xF7 for a system record to end at.
      if (draw(30) == 0) part[part.size() - 1 - draw(5)] = 0xF7;
    }
    std::int32_t expectedLength = static_cast<std::int32_t>(part.size());
    // Takes off up to 11 bytes, more than two whole records. A part of one record can reach -6,
    // which must still convert that record.
    if (draw(5) == 0) expectedLength -= static_cast<std::int32_t>(draw(12));
    // Fewer than 3 spare bytes leave the last whole record without room for an eight-byte load, so
    // the byte-by-byte read is covered too.
    const std::size_t spare = draw(3) == 0 ? draw(10) : 10;
    SCOPED_TRACE(testing::Message() << "round " << round);
    const Outcome got = run(part, expectedLength, spare);
    Bytes buffer = part;
    // The same padding as in run; a different size would change where system records stop and
    // which bytes read as 0.
    buffer.resize(part.size() + spare, 0x00);
    const Reference want = referenceConversion(buffer, expectedLength);
    // Stops at the first round that differs, since later rounds would only bury it in output.
    ASSERT_EQ(got.converted, want.converted);
    ASSERT_EQ(got.flushed, want.flushed);
    ASSERT_EQ(got.console, want.console);
    ASSERT_EQ(got.midiClock, want.midiClock);
    ASSERT_EQ(got.damaged, want.damaged);
  }
}

// Chords whose notes all end on one tick, around the 32 note-offs a tick
// holds by itself: the tick moves to an array of its own in the fast loop
// and in the general step, takes more while it waits, and comes out whole
// and in order, with other notes ending before and after it.
TEST(ConvertEvents, TicksWithMoreNoteOffsThanTheirRoomMatchThePlainConversion) {
  for (const std::uint32_t chord : {31u, 32u, 33u, 70u}) {
    SCOPED_TRACE(testing::Message() << "chord of " << chord);
    Bytes part;
    const auto add = [&](std::uint32_t delta, std::uint32_t duration, std::uint32_t status,
                         std::uint32_t data1) {
      for (const std::uint32_t byte : {delta, duration, status, data1, 0x40u}) {
        part.push_back(static_cast<std::uint8_t>(byte));
      }
    };
    // A chord ending at 25, a note ending before it, and a control.
    for (std::uint32_t i = 0; i < chord; ++i) add(i == 0 ? 5 : 0, 20, i % 16, i);
    add(3, 10, 0x01, 100);
    add(0, 0, 0xB3, 7);
    // More notes ending at 25, then a program change for the general step,
    // and a chord of a note more than a tick holds ending at 30.
    for (std::uint32_t i = 0; i < 8; ++i) add(i == 0 ? 2 : 0, 15, 0x05, 110 + i);
    add(1, 0, 0xC2, 9);
    for (std::uint32_t i = 0; i < 33; ++i) add(i == 0 ? 1 : 0, 18, 0x06, i);
    // On past both ticks, with a note ending in between.
    add(4, 3, 0x07, 50);
    add(30, 1, 0x08, 51);
    add(0, 2, 0xB1, 1);
    const Outcome got = run(part);
    Bytes buffer = part;
    buffer.resize(part.size() + 10, 0x00);
    const Reference want = referenceConversion(buffer, static_cast<std::int32_t>(part.size()));
    EXPECT_EQ(got.converted, want.converted);
    EXPECT_EQ(got.flushed, want.flushed);
    EXPECT_EQ(got.midiClock, want.midiClock);
  }
}

}  // namespace
}  // namespace zum
