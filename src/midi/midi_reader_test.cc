/*
 * Builds small MIDI files byte by byte from strings and feeds them to readMidiFile, then checks
 * the text dump, the reported fault or the warnings. The helpers assemble a 14-byte header and
 * chunks with matching lengths, so the first track chunk starts at 0xE and its first event at
 * 0x16, and the expected offsets count on from there. Malformed input is read in strict mode, and
 * sloppy input in both modes, to show where they part. Events view the file's bytes, so a test
 * that looks at event data must keep the Bytes object alive.
 */
#include "midi/midi_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace zum {
namespace {

// Big-endian, the byte order of chunk lengths in a MIDI file.
std::string be32(std::uint32_t value) {
  Bytes field(4);
  storeBe32(field.data(), value);
  return {field.begin(), field.end()};
}

// The length always matches the body; cases that need a wrong length spell out the type and be32
// by hand.
std::string chunk(const std::string& type, const std::string& body) {
  return type + be32(static_cast<std::uint32_t>(body.size())) + body;
}

// The braces make a string of exactly these six chars, zeros included. Format and track count get
// only their low byte, so keep both below 256. The division is split high byte first: 96 becomes
// 00 60.
std::string header(int format, int tracks, std::uint16_t division = 96) {
  return chunk("MThd", std::string{0, static_cast<char>(format), 0, static_cast<char>(tracks),
                                   static_cast<char>(division >> 8),
                                   static_cast<char>(division & 0xFF)});
}

// Each char becomes the byte with the same bits, even where char is signed, so \xFF arrives as
// 0xFF.
Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Delta 0, then the end-of-track meta with length 0. The explicit size is needed because the
// literal starts with a zero byte, where a plain C string would end; the other literals with zeros
// give theirs for the same reason.
const std::string kEnd("\0\xFF\x2F\0", 4);

// Running status (kept across a note-on of velocity 0), every channel kind,
// sysex, tempo and text metas, an alien chunk, and a delta of two bytes.
TEST(MidiReader, DumpsEveryKindOfEvent) {
  // The tempo bytes 07 A1 20 are 500000. The lyric's delta 81 00 is 1 * 128 + 0 = 128 ticks, and
  // its bytes E9 and 0A must come out escaped in the dump.
  const std::string tempoTrack = std::string("\0\xFF\x51\x03\x07\xA1\x20", 7) +
                                 std::string("\0\xFF\x03\x04Tune", 8) +
                                 std::string("\x81\x00\xFF\x05\x03H\xE9\n", 8) + kEnd;
  // The deltas 0x30, 0x10 and the last 0x30 move the tick to 48, 64 and 112. The second and third
  // notes have no status byte and reuse 0x90. The pitch bend bytes 00 40 are 0x40 * 128 = 8192,
  // the centre, which the dump shows as 0.
  const std::string music = std::string("\0\x90\x3C\x40\x30\x3E\x40\x10\x3C\0", 10) +
                            std::string("\0\xF0\x03\x7E\x7F\xF7\0\xB1\x07\x64\0\xC1\x05", 13) +
                            std::string("\0\xD2\x10\0\xE3\0\x40\0\xA4\x3C\x20\x30\x80\x3E\x40", 15) +
                            kEnd;
  // The alien chunk takes 8 + 2 bytes, from 0x31 to 0x3B, but no track number: the next track is
  // still track 1, and the two declared tracks are complete.
  const Bytes file = bytesOf(header(1, 2) + chunk("MTrk", tempoTrack) + chunk("XFIH", "ab") +
                             chunk("MTrk", music));
  MidiReadError error;
  const auto data = readMidiFile(file, MidiReadMode::kStrict, error);
  ASSERT_TRUE(data) << error.message;
  EXPECT_EQ(dumpMidiFile(*data),
            "format 1, 2 tracks declared, 96 ticks per quarter note\n"
            "track 0 at 0xE, 3 events\n"
            "    0x16       0  +0     set tempo 500000 us per quarter\n"
            "    0x1D       0  +0     track name \"Tune\"\n"
            "    0x25     128  +128   lyric \"H\\xE9\\x0A\"\n"
            "  end of track at tick 128\n"
            "track 1 at 0x3B, 10 events\n"
            "    0x43       0  +0     note-on ch 1 C4 (60) velocity 64\n"
            "    0x47      48  +48    note-on ch 1 D4 (62) velocity 64 (running status)\n"
            "    0x4A      64  +16    note-on ch 1 C4 (60) velocity 0 (running status)\n"
            "    0x4D      64  +0     sysex [7E 7F F7]\n"
            "    0x53      64  +0     control ch 2 controller 7 value 100\n"
            "    0x57      64  +0     program ch 2 program 5\n"
            "    0x5A      64  +0     pressure ch 3 value 16\n"
            "    0x5D      64  +0     pitch bend ch 4 value 0\n"
            "    0x61      64  +0     key pressure ch 5 C4 (60) value 32\n"
            "    0x65     112  +48    note-off ch 1 D4 (62) velocity 64\n"
            "  end of track at tick 112\n");
}

TEST(MidiReader, SmpteDivisionAndBytesAfterTheEnd) {
  // The division's high byte 0xE7 is -25 as a signed byte, hence 25 frames per second, and 0x28 is
  // 40 ticks. "xy" lies inside the track chunk and "z" behind it, so they are counted separately,
  // and strict reading accepts both.
  const Bytes file = bytesOf(header(0, 1, 0xE728) + chunk("MTrk", kEnd + "xy") + "z");
  MidiReadError error;
  const auto data = readMidiFile(file, MidiReadMode::kStrict, error);
  ASSERT_TRUE(data) << error.message;
  EXPECT_EQ(dumpMidiFile(*data),
            "format 0, 1 tracks declared, 25 frames per second, 40 ticks per frame\n"
            "track 0 at 0xE, 0 events\n"
            "  end of track at tick 0, then 2 bytes left unread\n"
            "1 bytes after the last track\n");
}

// Each case is one fault; the message names the place.
TEST(MidiReader, MalformedFilesNameTheFaultAndItsOffset) {
  const std::string note("\0\x90\x3C\x40", 4);
  struct Case {
    const char* name;
    std::string file;
    MidiFault fault;
    std::size_t offset;
    // Null where only the fault and the offset are checked.
    const char* message;
  };
  // Offsets follow from the sizes: in the case of the status reset, the note takes 0x16 to 0x19
  // and the empty text meta 0x1A to 0x1D, so the data byte without a status belongs to the event
  // at 0x1E. The five-byte delta is four 0x80 bytes plus the zero that opens the note. "\x10" and
  // "ab" are separate literals because a and b would otherwise be read as more hex digits of the
  // escape.
  const Case cases[] = {
      {"no header", "RIFF" + be32(6) + std::string(6, '\0'), MidiFault::kNoHeader, 0,
       "not a Standard MIDI File (no MThd header chunk at byte 0x0)"},
      {"header cut short", header(1, 1).substr(0, 12), MidiFault::kNoHeader, 0, nullptr},
      {"format 3", header(3, 1) + chunk("MTrk", kEnd), MidiFault::kBadHeader, 8,
       "unknown format 3 at byte 0x8"},
      {"division 0", header(1, 1, 0) + chunk("MTrk", kEnd), MidiFault::kBadHeader, 12, nullptr},
      {"fewer tracks than declared", header(1, 2) + chunk("MTrk", note + kEnd),
       MidiFault::kTrackMissing, 0x1E, "the file ends at byte 0x1E after 1 of 2 track chunks"},
      {"chunk longer than the file", header(1, 1) + "MTrk" + be32(100) + note + kEnd,
       MidiFault::kChunkPastEnd, 0xE, "chunk at byte 0xE of length 100 runs past the end of the file"},
      {"delta of five bytes", header(1, 1) + chunk("MTrk", "\x80\x80\x80\x80" + note + kEnd),
       MidiFault::kBadVarLen, 0x16, "track 0, event at byte 0x16: delta time runs longer than four bytes"},
      {"data byte before any status", header(1, 1) + chunk("MTrk", std::string("\0\x3C\x40", 3) + kEnd),
       MidiFault::kNoStatus, 0x16, "track 0, event at byte 0x16: data byte 0x3C where a status byte is due"},
      {"status reset by a meta event",
       header(1, 1) + chunk("MTrk", note + std::string("\0\xFF\x01\0\0\x3C\x40", 7) + kEnd),
       MidiFault::kNoStatus, 0x1E, nullptr},
      {"system common status", header(1, 1) + chunk("MTrk", std::string("\0\xF2\0\0", 4) + kEnd),
       MidiFault::kBadStatus, 0x16, "track 0, event at byte 0x16: status 0xF2 does not belong in a file"},
      {"data byte with its top bit set",
       header(1, 1) + chunk("MTrk", std::string("\0\x90\x3C\x80", 4) + kEnd), MidiFault::kBadDataByte,
       0x16, "track 0, event at byte 0x16: data byte 0x80 of status 0x90 has its top bit set"},
      {"event cut short by the chunk end", header(1, 1) + chunk("MTrk", std::string("\0\x90\x3C", 3)),
       MidiFault::kEventPastEnd, 0x16, "track 0, event at byte 0x16: channel event cut short by the end of the chunk"},
      {"meta data past the chunk end", header(1, 1) + chunk("MTrk", std::string("\0\xFF\x01\x10" "ab", 6)),
       MidiFault::kEventPastEnd, 0x16,
       "track 0, event at byte 0x16: meta event data of 16 bytes runs past the end of the chunk"},
      {"no end of track", header(1, 1) + chunk("MTrk", note), MidiFault::kNoEndOfTrack, 0x1A,
       "track 0, event at byte 0x1A: the track has no end-of-track event"},
  };
  for (const Case& c : cases) {
    // Puts the case name into every failure message of this round.
    SCOPED_TRACE(c.name);
    MidiReadError error;
    EXPECT_FALSE(readMidiFile(bytesOf(c.file), MidiReadMode::kStrict, error));
    EXPECT_EQ(error.fault, c.fault);
    EXPECT_EQ(error.offset, c.offset);
    if (c.message != nullptr) {
      EXPECT_EQ(error.message, c.message);
    }
  }
}

// What real files get wrong: tolerant reading accepts it with a warning,
// strict reading refuses it.
TEST(MidiReader, TolerantReadingAcceptsSloppyFilesWithWarnings) {
  const std::string note("\0\x90\x3C\x40", 4);
  // A note-on of velocity 0 without its status byte, so it must follow a channel event such as the
  // one in note.
  const std::string off("\x10\x3C\0", 3);
  struct Case {
    const char* name;
    std::string file;
    // Events expected in the one track, without the end-of-track event.
    std::size_t events;
    const char* warning;
  };
  // In the file that ends inside an event, the cut event is dropped and only the first note
  // counts. With two tracks missing, the file is 14 + 8 + 11 = 33 bytes long, hence 0x21. The last
  // case counts the text meta as its third event.
  const Case cases[] = {
      {"no end of track", header(0, 1) + chunk("MTrk", note + off), 2,
       "track 0 has no end-of-track event; it ends with its chunk at byte 0x1D"},
      {"chunk length past the end", header(0, 1) + "MTrk" + be32(1000) + note + off + kEnd, 2,
       "chunk at byte 0xE of length 1000 runs past the end of the file; the rest of the file is taken"},
      {"file ends inside an event", header(0, 1) + "MTrk" + be32(1000) + note + "\x10\x3C", 1,
       "chunk at byte 0xE of length 1000 runs past the end of the file; the rest of the file is taken"},
      {"fewer tracks than declared", header(1, 3) + chunk("MTrk", note + off + kEnd), 2,
       "the file ends at byte 0x21 after 1 of 3 track chunks"},
      {"running status across a meta event",
       header(0, 1) + chunk("MTrk", note + std::string("\0\xFF\x01\0", 4) + off + kEnd), 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidiReadError error;
    EXPECT_FALSE(readMidiFile(bytesOf(c.file), MidiReadMode::kStrict, error));
    // The temporary Bytes is gone after this statement, so the event data views must not be read
    // below; counts and warnings are held by the result itself.
    const auto data = readMidiFile(bytesOf(c.file), MidiReadMode::kTolerant, error);
    ASSERT_TRUE(data) << error.message;
    ASSERT_EQ(data->tracks.size(), 1U);
    EXPECT_EQ(data->tracks[0].events.size(), c.events);
    if (c.warning != nullptr) {
      ASSERT_FALSE(data->warnings.empty());
      // Only the first warning is compared, so a file may give rise to more.
      EXPECT_EQ(data->warnings[0], c.warning);
    }
  }
}

// The octave is note / 12 - 1 and the name comes from note % 12: 127 is 10 * 12 + 7, a G in octave
// 9. Type 0x4B stands for the types without a name.
TEST(MidiReader, NoteAndMetaNames) {
  EXPECT_EQ(noteName(60), "C4");
  EXPECT_EQ(noteName(6), "F#-1");
  EXPECT_EQ(noteName(127), "G9");
  EXPECT_EQ(metaEventName(0x58), "time signature");
  EXPECT_EQ(metaEventName(0x4B), "meta 0x4B");
}

}  // namespace
}  // namespace zum
