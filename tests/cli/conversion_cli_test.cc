// Whole conversions: console text and output bytes, read back by mido and by
// midicsv | csvmidi.
#include <filesystem>
#include <string>

#include "cli_fixture.h"

namespace zum::testing {
namespace {

// Builds small song archives in a test directory, runs the converter on them as a separate
// program, and checks exit status, console text and the MIDI file left on disk. Songs start as raw
// lyric and event records, are packed into blobs, and go through an ArchiveWriter, which has to be
// written out before the run. Results are read back as raw bytes, as a mido dump, or through a CSV
// round trip. Damaged songs expect status 3 with a file still written, while a song that can't be
// converted expects status 1 and no change on disk.
Bytes bytes(std::initializer_list<std::uint8_t> list) { return Bytes(list); }

// Wraps already encoded events the way the converter is expected to: a 4/4 time signature and a
// tempo of 0x070000 (458,752) in front, an end-of-track event behind. Only the events differ
// between the two tracks of a file.
Bytes trackChunk(const Bytes& events) {
  Bytes chunk = {'M', 'T', 'r', 'k'};
  // The length covers everything after itself: 15 framing bytes, the events, and the 4-byte end of
  // track, hence 19 more than the events alone.
  appendBe32(chunk, static_cast<std::uint32_t>(events.size() + 19));
  const Bytes framing = {0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,
                         0x00, 0xFF, 0x51, 0x03, 0x07, 0x00, 0x00};
  chunk.insert(chunk.end(), framing.begin(), framing.end());
  chunk.insert(chunk.end(), events.begin(), events.end());
  chunk.insert(chunk.end(), {0x00, 0xFF, 0x2F, 0x00});
  return chunk;
}

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Lyrics: timed letters, a character at the previous time, a line break, and a
// letter with a diacritic at a time that needs a two-byte delta.
const Bytes kWorkedLyrics = lyricRecords(
    {{0x41, 10}, {0x42, 10}, {0x43, 0}, {0x0D, 100}, {0x5F, 300}});
// Events: a note whose note-off falls before the next event, a program
// change, a system record and an unhandled kind (no events; their deltas are
// 0), and a note on channel 1 whose note-off is left for the flush.
const Bytes kWorkedEvents = bytes({
    0x00, 0x0A, 0x00, 0x3C, 0x64,        //
    0x14, 0x00, 0xC0, 0x05, 0x00,        //
    0x00, 0x00, 0xF0, 0x43, 0x12, 0xF7,  //
    0x00, 0x00, 0x90, 0x3C, 0x64,        //
    0x05, 0x1E, 0x01, 0x40, 0x50,        //
});

TEST_F(CliTest, WorkedExampleConvertsToExactBytesAndConsoleText) {
  const RootSong song{kWorkedLyrics, kWorkedEvents};
  ArchiveWriter writer;
  writer.addSong(1, song.blob());
  writeArchive(writer);

  const ProcessResult result = run({"1"});
  EXPECT_EQ(result.exitStatus, 0);
  // The two "Unrecognize" lines come from the system record and the 0x90 record. Neither adds
  // bytes to the event track below.
  EXPECT_TRUE(matchesLines(
      kTitle + song.expectedRun(1, kFirstSongOffset, "ABC\nA",
                                "Unrecognize code F0\nUnrecognize code 90\n"),
      result.output));

  // Lyric times are absolute and become deltas. The third letter has time 0, earlier than the 10
  // before it, and gets delta 0 instead of a negative one. From 10 to 100 is 0x5A, and from 100 to
  // 300 is 200, written as 81 48 (1 * 128 + 72). Code 0x5F comes out as the two bytes 41 D9.
  const Bytes lyricTrack = bytes({0x0A, 0xFF, 0x05, 0x01, 0x41,  //
                                  0x00, 0xFF, 0x05, 0x01, 0x42,  //
                                  0x00, 0xFF, 0x05, 0x01, 0x43,  //
                                  0x5A, 0xFF, 0x05, 0x01, 0x0D,  //
                                  0x81, 0x48, 0xFF, 0x05, 0x02, 0x41, 0xD9});
  // The first note lasts 10 ticks and the program change is due at 20, so the note-off goes in
  // between with delta 10 on either side. The last note starts at 25 and nothing follows it, so
  // its note-off is written at the end with its full length, 0x1E (30).
  const Bytes eventTrack = bytes({0x00, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x64,  //
                                  0x0A, 0xC0, 0x05,                                //
                                  0x05, 0x91, 0x40, 0x50, 0x1E, 0x81, 0x40, 0x50});
  // Format 1, two tracks, 0x1B (27) ticks per quarter note.
  Bytes expected = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 0x1B};
  for (const Bytes& track : {lyricTrack, eventTrack}) {
    const Bytes chunk = trackChunk(track);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(readFileBytes(dir.path() / "1.mid"), asString(expected));
  // Also shows that the run leaves no additional output file behind.
  EXPECT_EQ(outputFiles(), std::vector<std::string>{"1.mid"});

  // mido's absolute times check the deltas independently of the expected bytes above, which were
  // worked out by hand.
  EXPECT_EQ(midoDump("1.mid"),
            "format 1 tracks 2 ticks 27\n"
            "track 0\n"
            "0 time_signature clocks_per_click=24 denominator=4 "
            "notated_32nd_notes_per_beat=8 numerator=4\n"
            "0 set_tempo tempo=458752\n"
            "10 lyrics 41\n"
            "10 lyrics 42\n"
            "10 lyrics 43\n"
            "100 lyrics 0d\n"
            "300 lyrics 41d9\n"
            "300 end_of_track\n"
            "track 1\n"
            "0 time_signature clocks_per_click=24 denominator=4 "
            "notated_32nd_notes_per_beat=8 numerator=4\n"
            "0 set_tempo tempo=458752\n"
            "0 note_on channel=0 note=60 velocity=100\n"
            "10 note_off channel=0 note=60 velocity=100\n"
            "20 program_change channel=0 program=5\n"
            "25 note_on channel=1 note=64 velocity=80\n"
            "55 note_off channel=1 note=64 velocity=80\n"
            "55 end_of_track\n");
  expectCsvRoundTrip("1.mid");
}

// Long song: the event track grows far past the first 100,000 bytes and
// every note comes back, with controllers, pitch bend and pressure, through
// the real encoder's streams.
TEST_F(CliTest, LongSongConvertsCompletely) {
  constexpr int kNotes = 30000;
  Bytes events;
  for (int i = 0; i < kNotes; ++i) {
    // Stays within 36..83. As 7 and 48 share no factor, a pitch returns only after 48 notes, long
    // after its 2 ticks are over, so no note overlaps itself.
    const auto note = static_cast<std::uint8_t>(36 + (i * 7) % 48);
    const auto channel = static_cast<std::uint8_t>(i % 4);
    // Deltas run through 1, 2, 3 while each note lasts 2 ticks. Some notes therefore still sound
    // when the next one starts, and their note-offs have to be merged in between.
    events.insert(events.end(), {static_cast<std::uint8_t>(1 + i % 3), 2, channel, note, 90});
    // True for 300 of the 30,000 notes, which gives the three counts of 300 checked below.
    if (i % 100 == 0) {
      events.insert(events.end(), {0, 0, static_cast<std::uint8_t>(0xB0 | channel), 7, 100});
      events.insert(events.end(), {0, 0, static_cast<std::uint8_t>(0xE0 | channel), 0, 64});
      events.insert(events.end(), {0, 0, static_cast<std::uint8_t>(0xD0 | channel), 33, 0});
    }
  }
  Bytes lyrics;
  const std::string line = "Anh yeu em\r";
  for (int i = 0; i < 2000; ++i) {
    const auto code = static_cast<std::uint8_t>(line[static_cast<std::size_t>(i) % line.size()]);
    // The largest time is 19,990, so the 16-bit field doesn't wrap and the times keep rising.
    const auto time = static_cast<std::uint16_t>(i * 10);
    // A lyric record is four bytes: the code, a zero, then the time with its low byte first.
    lyrics.insert(lyrics.end(), {code, 0, static_cast<std::uint8_t>(time & 0xFF),
                                 static_cast<std::uint8_t>(time >> 8)});
  }
  ArchiveWriter writer;
  writer.addSong(77, makeSongBlob(lyrics, events));
  writeArchive(writer);

  const ProcessResult result = run({"77"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_TRUE(result.output.ends_with("Writing the MIDI buffer to the file... Done\n"));
  EXPECT_EQ(result.output.find("sizes don't match"), std::string::npos);
  // The notes alone need 30,000 * 8 = 240,000 bytes: a delta and three message bytes for each
  // note-on and each note-off.
  EXPECT_GT(std::filesystem::file_size(dir.path() / "77.mid"), 200'000U);

  const std::string dump = midoDump("77.mid");
  // The needles carry a space on both sides, so that they match a whole message name in the dump
  // and not part of another word.
  auto countOf = [&](const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = dump.find(needle); at != std::string::npos;
         at = dump.find(needle, at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(countOf(" note_on "), static_cast<std::size_t>(kNotes));
  EXPECT_EQ(countOf(" note_off "), static_cast<std::size_t>(kNotes));
  EXPECT_EQ(countOf(" control_change "), 300U);
  EXPECT_EQ(countOf(" pitchwheel "), 300U);
  EXPECT_EQ(countOf(" aftertouch "), 300U);
  EXPECT_EQ(countOf(" lyrics "), 2000U);
  expectCsvRoundTrip("77.mid");
}

// The argument text names the output file unchanged; the last song of a
// block ends where its own section headers say; a block table may live in a
// later data file.
TEST_F(CliTest, SongsFoundThroughEveryKindOfIndexEntry) {
  const RootSong song{lyricRecords({{0x54, 5}, {0x61, 8}}), bytes({0x00, 0x04, 0x02, 0x45, 0x60})};
  ArchiveWriter writer;
  writer.addSong(42, song.blob());
  writer.addSong(256, song.blob());
  // Song 257 is the first of the next block. Placing that block 8 sectors past the span of the
  // first data file makes the converter open a later file for it.
  writer.placeBlock(1, kArchiveFileSpan + 8 * kSectorSize);
  writer.addSong(257, song.blob());
  writeArchive(writer);

  struct Case {
    std::string argument;
    std::uint32_t number;
    std::uint32_t offset;
    std::string file;
  };
  const std::uint32_t songSize = static_cast<std::uint32_t>(song.blob().size());
  // Offsets count from the start of the data file that holds the song, so 257 expects 8 sectors
  // plus 1024 bytes without the file span. Song 256 lies directly behind 42, one blob further on.
  const Case cases[] = {
      {"0042", 42, kFirstSongOffset, "0042.mid"},
      {"256", 256, kFirstSongOffset + songSize, "256.mid"},
      {"257", 257, 8 * kSectorSize + 1024, "257.mid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const ProcessResult result = run({c.argument});
    EXPECT_EQ(result.exitStatus, 0);
    // The console text shows the number as parsed, 42 for "0042"; only the file name keeps the
    // leading zeros.
    EXPECT_TRUE(matchesLines(kTitle + song.expectedRun(c.number, c.offset, "Ta"), result.output));
    const std::string dump = midoDump(c.file);
    EXPECT_NE(dump.find("5 lyrics 54\n8 lyrics 61\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("0 note_on channel=2 note=69 velocity=96\n"
                        "4 note_off channel=2 note=69 velocity=96\n"),
              std::string::npos)
        << dump;
    expectCsvRoundTrip(c.file);
  }
}

// Damaged parts still give a readable file, and exit status 3.
TEST_F(CliTest, DamagedPartsGiveOutputAndStatus3) {
  const Bytes lyrics = lyricRecords({{0x41, 1}, {0x42, 2}});
  const Bytes events = bytes({0x00, 0x04, 0x00, 0x40, 0x50, 0x02, 0x00, 0xC0, 0x05, 0x00});
  struct Case {
    const char* name;
    Bytes blob;
    const char* message;  // a line the run must print
  };
  // 041 then 12C: a code beyond the next free code (257) after 5 bytes loaded.
  const Bytes invalid = packCodes(std::vector<std::uint16_t>{0x041, 0x12C, 0x041, 0xFFF});
  // Each case damages one part and leaves the other intact. The first stops after one decoded byte
  // of the 8 declared; the second declares 14 bytes for a stream that holds two 5-byte records;
  // the third has a velocity of 0xD0 (208), beyond the 7 bits of a MIDI data byte.
  const Case cases[] = {
      {"invalid lyric code",
       concat(makeSection(static_cast<std::int32_t>(invalid.size()), 8, invalid),
              rootSection(events)),
       "Invalid code: offset:5 new:12C next:101\n"
       "Uncompressed lyric sizes don't match expected: 0x00000008 actual: 0x00000001\n"},
      {"short event part",
       concat(rootSection(lyrics),
              makeSection(static_cast<std::int32_t>(rootStream(events).size()), 14,
                          rootStream(events))),
       "Uncompressed MIDI sizes don't match expected: 0x0000000E actual: 0x0000000a\n"},
      {"data byte above 127", concat(rootSection(lyrics), rootSection(bytes({0x00, 0x04, 0x00,
                                                                               0x40, 0xD0}))),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveWriter writer;
    writer.addSong(3, c.blob);
    writeArchive(writer);
    const ProcessResult result = run({"3"});
    EXPECT_EQ(result.exitStatus, 3) << result.output;
    // The data byte case names no message, so only its status and output are checked.
    if (c.message != nullptr) {
      EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
    EXPECT_TRUE(result.output.ends_with("Writing the MIDI buffer to the file... Done\n"))
        << result.output;
    EXPECT_FALSE(midoDump("3.mid").empty());
    expectCsvRoundTrip("3.mid");
    // All cases write the same name. Without the removal, a case that wrote nothing could pass on
    // the file of the one before.
    std::filesystem::remove(dir.path() / "3.mid");
  }
}

// A run that fails leaves an existing output file as it was; one that
// succeeds replaces it.
TEST_F(CliTest, ExistingOutputSurvivesFailureAndIsReplacedOnSuccess) {
  const RootSong good{lyricRecords({{0x41, 1}}), bytes({0x00, 0x00, 0xC0, 0x01, 0x00})};
  // The lyric part is good and the event part declares a length of -1, shown as FFFFFFFF. The run
  // thus gets past the first part before it fails.
  const Bytes badEvents = concat(good.lyricSection(), makeSection(-1, 0, {}));
  ArchiveWriter writer;
  writer.addSong(1, good.blob());
  writer.addSong(2, badEvents);
  writeArchive(writer);
  const std::string before = "not a MIDI file";
  // Both names start with text that is no MIDI file, so an untouched file and a replaced one can't
  // be confused.
  for (const char* name : {"1.mid", "2.mid"}) {
    std::FILE* f = std::fopen((dir.path() / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(before.c_str(), f);
    std::fclose(f);
  }

  const ProcessResult failed = run({"2"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_TRUE(failed.output.ends_with("Bad MIDI compressed length FFFFFFFF\n")) << failed.output;
  EXPECT_EQ(readFileBytes(dir.path() / "2.mid"), before);

  const ProcessResult converted = run({"1"});
  EXPECT_EQ(converted.exitStatus, 0);
  // The old text would not parse as MIDI, so finding the program change shows that the contents
  // were replaced.
  EXPECT_NE(midoDump("1.mid").find("0 program_change channel=0 program=1\n"), std::string::npos);
  expectCsvRoundTrip("1.mid");
  EXPECT_EQ(outputFiles(), (std::vector<std::string>{"1.mid", "2.mid"}));
}

}  // namespace
}  // namespace zum::testing
