// The whole conversion in one process on damaged songs: whatever the bytes,
// the run ends with a defined status, writes a well-formed file or none, and
// (under the sanitizers) touches no memory it should not.
#include "driver/conversion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "damaged_archive_writer.h"
#include "midi_check.h"
#include "process.h"

namespace zum {
namespace {

namespace fs = std::filesystem;

// Builds the undamaged song that the tests below start from: 120 lyric records of four bytes
// (code, 0, time low byte, time high byte), then 150 event records of five bytes and one longer
// message. The times wrap at 400, so they jump backwards twice: record 57 has 399 and record 58
// has 406 % 400 = 6.
Bytes sampleSong() {
  Bytes lyrics;
  for (int i = 0; i < 120; ++i) {
    const auto time = static_cast<std::uint16_t>(i * 7 % 400);
    lyrics.insert(lyrics.end(), {static_cast<std::uint8_t>(0x41 + i % 200), 0,
                                 static_cast<std::uint8_t>(time), static_cast<std::uint8_t>(time >> 8)});
  }
  Bytes events;
  for (int i = 0; i < 150; ++i) {
    // Multiples of 7 are tested first, so record 77 gets 0xB0 although 11 divides it too.
    const auto kind = static_cast<std::uint8_t>(i % 7 == 0 ? 0xB0 : (i % 11 == 0 ? 0xE0 : 0x00));
    events.insert(events.end(), {static_cast<std::uint8_t>(i % 5), static_cast<std::uint8_t>(i % 40),
                                 static_cast<std::uint8_t>(kind | (i % 3)),
                                 static_cast<std::uint8_t>(40 + i % 50), 90});
  }
  // Unlike the five-byte records before it, this is a system exclusive message that runs from 0xF0
  // to its closing 0xF7, so damage can also hit an event of another length.
  events.insert(events.end(), {0, 0, 0xF0, 0x43, 0x10, 0x4C, 0xF7});
  return makeSongBlob(lyrics, events);
}

// The structure check the damaged-song test relies on must itself catch
// what would break a reader.
TEST(MidiStructureCheck, AcceptsTheConvertersFormAndRejectsBrokenTracks) {
  const Bytes header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x1B};
  // Wraps the events in one track chunk whose length field matches them, so that an error reported
  // for them comes from the events and not from the chunk header.
  auto file = [&](const Bytes& events) {
    Bytes out = header;
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    appendBe32(out, static_cast<std::uint32_t>(events.size()));
    out.insert(out.end(), events.begin(), events.end());
    return out;
  };
  const Bytes end = {0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(testing::midiStructureError(file({0x00, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x64,
                                              0x00, 0xFF, 0x2F, 0x00})),
            "");
  // A meta event's length is a variable-length quantity: 130 text bytes.
  Bytes longText = {0x00, 0xFF, 0x01, 0x81, 0x02};
  // 0x81 carries 1 with the continuation bit set and 0x02 ends the number: 1 * 128 + 2 = 130.
  longText.resize(longText.size() + 130, 'a');
  longText.insert(longText.end(), end.begin(), end.end());
  EXPECT_EQ(testing::midiStructureError(file(longText)), "");
  // Each entry breaks one rule. The first relies on running status, which MIDI files in general
  // may use but this check refuses; the second has the velocity 0xE4 = 228; the last has a delta
  // time of five bytes, where four are the limit.
  const struct {
    Bytes events;
    const char* why;
  } broken[] = {
      {{0x00, 0x90, 0x3C, 0x64, 0x0A, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00},
       "event without status byte"},
      {{0x00, 0x90, 0x3C, 0xE4, 0x00, 0xFF, 0x2F, 0x00}, "data byte above 127"},
      {{0x00, 0x90, 0x3C}, "event runs past its track"},
      {{0x00, 0xC0, 0x05}, "track does not close with its end of track"},
      {{0x81, 0x81, 0x81, 0x81, 0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}, "bad delta"},
  };
  for (const auto& b : broken) EXPECT_EQ(testing::midiStructureError(file(b.events)), b.why);
  Bytes cut = file(end);
  // The chunk's length still says 4 while three bytes remain.
  cut.pop_back();
  EXPECT_EQ(testing::midiStructureError(cut), "track chunk runs past the file");
}

// Each round damages a fresh copy of the sample, packs it into an in-memory archive and converts
// it into a temporary folder. The seed is fixed, so the round number in a failure message is
// enough to find the same damage again.
TEST(DamagedSongTest, EveryDamagedSongEndsCleanly) {
  const testing::TempDir temp;
  const fs::path& directory = temp.path();
  const Bytes original = sampleSong();
  std::mt19937 random(20261218);
  int converted = 0;
  int damaged = 0;
  int failed = 0;
  for (int round = 0; round < 1500; ++round) {
    Bytes blob = original;
    // 0 overwrites bytes within the first 24 only, 1 also cuts the song short, 2 just overwrites
    // bytes anywhere, and 3 also replaces a block entry of the archive. Adding or moving a
    // random() call changes the damage of the rounds that follow.
    const int damage = static_cast<int>(random() % 4);
    const int flips = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < flips; ++i) {
      const std::size_t where =
          damage == 0 ? random() % 24 /* the headers and the first codes */ : random() % blob.size();
      blob[where] = static_cast<std::uint8_t>(random());
    }
    // The new length lies between 0 and one below the old, so even an empty song can come up.
    if (damage == 1) blob.resize(random() % blob.size());

    DamagedArchiveWriter writer;
    // Even rounds: an ordinary entry, odd rounds: the last of a block, whose
    // size comes from its (possibly damaged) headers.
    const std::uint32_t number = round % 2 == 0 ? 1 : 256;
    writer.addSong(number, blob);
    if (damage == 3) writer.overrideBlockEntry(0, 1, static_cast<std::uint32_t>(random() % 4096));
    MemoryFileOpener opener;
    writer.installInto(opener);

    NullConsole console;
    ConversionContext context{console, opener, directory.string()};
    const std::string text = std::to_string(number);
    const char* arguments[] = {"ZUM2MIDI", text.c_str()};
    const ExitStatus status = runConversion(2, arguments, context);

    const fs::path output = directory / (text + ".mid");
    SCOPED_TRACE("round " + std::to_string(round));
    switch (status) {
      case ExitStatus::kConverted:
      case ExitStatus::kDamaged: {
        (status == ExitStatus::kConverted ? converted : damaged)++;
        // Both statuses promise a file. It is removed once checked, so that the folder is empty
        // again and a later round with the same number cannot read an old result.
        std::ifstream in(output, std::ios::binary);
        const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(testing::midiStructureError(file), "");
        fs::remove(output);
        break;
      }
      // Nothing is removed here, so a file left by a failed conversion trips the emptiness check
      // below.
      case ExitStatus::kFailed:
        ++failed;
        break;
      case ExitStatus::kUsage:
      case ExitStatus::kInterrupted:
        ADD_FAILURE() << "status " << static_cast<int>(status) << " with an argument";
        break;
    }
    EXPECT_TRUE(fs::is_empty(directory)) << "a file was left behind";
    // Stops at the first bad round, since a leftover file would make the rounds after it fail as
    // well.
    if (::testing::Test::HasFailure()) break;
  }
  // The damage must reach every outcome, or the test proves little.
  EXPECT_GT(converted, 0);
  EXPECT_GT(damaged, 100);
  EXPECT_GT(failed, 100);
}

// The lyric layouts on damaged songs: every file well-formed, the LRC file
// beside the karaoke file or neither.
TEST(DamagedSongTest, LyricLayoutsOnDamagedSongsGiveWellFormedFiles) {
  const testing::TempDir temp;
  const fs::path& directory = temp.path();
  const Bytes original = sampleSong();
  std::mt19937 random(20261219);
  int written = 0;
  for (int round = 0; round < 400; ++round) {
    Bytes blob = original;
    // The bound is drawn anew at each check, and one to four bytes get overwritten. Those draws
    // are part of the random sequence, so computing the bound once would change the damage of each
    // round.
    for (int i = 0; i < 1 + static_cast<int>(random() % 4); ++i) {
      blob[random() % blob.size()] = static_cast<std::uint8_t>(random());
    }
    ArchiveWriter writer;
    writer.addSong(1, blob);
    MemoryFileOpener opener;
    installInto(writer, opener);

    NullConsole console;
    ConversionContext context{console, opener, directory.string()};
    LyricOptions& lyrics = context.options.lyrics;
    // The periods 2, 3, 4 and 5 repeat together after 60 rounds, and within these each of the 16
    // combinations of file type, syllables, encoding and LRC mode occurs. Round 2, for example,
    // writes a .kar file through iconv, without syllables and with LRC lines.
    lyrics.kar = round % 2 == 0;
    lyrics.syllables = round % 3 == 0;
    lyrics.encoding = round % 4 < 2 ? LyricEncoding::kUtf8 : LyricEncoding::kIconv;
    lyrics.iconvName = "CP1258";
    lyrics.lrc = round % 5 == 0 ? LrcMode::kWords : LrcMode::kLines;
    const char* arguments[] = {"ZUM2MIDI", "1"};
    const ExitStatus status = runConversion(2, arguments, context);

    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path output = directory / (lyrics.kar ? "1.kar" : "1.mid");
    const fs::path lrc = directory / "1.lrc";
    if (status == ExitStatus::kConverted || status == ExitStatus::kDamaged) {
      ++written;
      std::ifstream in(output, std::ios::binary);
      const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_EQ(testing::midiStructureError(file), "");
      EXPECT_TRUE(fs::exists(lrc));
      fs::remove(output);
      fs::remove(lrc);
    }
    EXPECT_TRUE(fs::is_empty(directory)) << "a file was left behind";
    if (::testing::Test::HasFailure()) break;
  }
  // Failed rounds skip the file checks, so enough rounds must get as far as writing.
  EXPECT_GT(written, 100);
}

// The fault lies in the options and not in the song: the undamaged sample must fail as a whole,
// with no MIDI bytes returned, rather than lose just its lyrics.
TEST(SongConversionTest, AnUnusableLyricEncodingFailsTheSong) {
  NullConsole console;
  ConversionOptions options;
  options.lyrics.encoding = LyricEncoding::kIconv;
  options.lyrics.iconvName = "NO-SUCH-ENCODING";
  const SongConversion conversion = convertSong(sampleSong(), console, options);
  EXPECT_EQ(conversion.outcome, SongOutcome::kFailed);
  EXPECT_EQ(conversion.reason, "Cannot write lyrics in NO-SUCH-ENCODING");
  EXPECT_TRUE(conversion.midiFile.empty());
}

TEST(SongConversionTest, LrcTextAndFirstLineFromTheUnicodeTable) {
  // "Ẩn" then a line break, at ticks 59 and 118.
  const Bytes lyrics = {0x90, 0, 59, 0, 'n', 0, 0, 0, 0x0D, 0, 118, 0};
  const Bytes events = {0, 0, 0x00, 60, 90};
  NullConsole console;
  ConversionOptions options;
  options.lyrics.lrc = LrcMode::kLines;
  options.collectStats = true;
  const SongConversion conversion = convertSong(makeSongBlob(lyrics, events), console, options);
  EXPECT_EQ(conversion.outcome, SongOutcome::kConverted) << conversion.reason;
  // The 'n' record has time 0 and gets no stamp of its own. The line takes the 59 ticks of its
  // first character, shown as one second, and the break at 118 adds no second line.
  EXPECT_EQ(conversion.lrc, "[00:01.00]\xE1\xBA\xA8n\n");
  EXPECT_EQ(conversion.stats.firstLyricLine, "\xE1\xBA\xA8n");
}

}  // namespace
}  // namespace zum
