// The command line, the archive and the section headers: every way a run can
// end before a file is written, with its console text and exit status.
#include <functional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "damaged_archive_writer.h"

namespace zum::testing {
namespace {

// The lyrics are the letters H at time 3 and i at time 6, which is why runs that get through the
// lyric part echo "Hi". The event part is two groups of five bytes.
const RootSong kSong{lyricRecords({{0x48, 3}, {0x69, 6}}),
                     Bytes{0x00, 0x02, 0x00, 0x3C, 0x40, 0x03, 0x00, 0xC0, 0x02, 0x00}};

// Songs are stored one behind the other, so this is also the distance from one copy of the song to
// the next.
std::uint32_t songSize() { return static_cast<std::uint32_t>(kSong.blob().size()); }

struct FailureCase {
  const char* name;
  // Left empty, the case runs in an empty directory; otherwise the function fills a new writer,
  // which is then written out.
  std::function<void(DamagedArchiveWriter&)> archive;  // empty: no data files at all
  std::vector<std::string> arguments;
  int exitStatus;
  std::string expected;  // after the title; "*" lines are messages of free wording
};

void songOne(DamagedArchiveWriter& w) { w.addSong(1, kSong.blob()); }

// A song 1 whose blob is the given bytes.
std::function<void(DamagedArchiveWriter&)> songOneOf(Bytes blob) {
  // The blob is captured by value because the function runs long after songOneOf has returned.
  return [blob](DamagedArchiveWriter& w) { w.addSong(1, blob); };
}

// The console lines of a run that accepts both lyric lengths; cases that fail at one of the two
// spell out their lines themselves.
std::string lyricHeaderLines(std::uint32_t cl, std::uint32_t ul) {
  return "Getting lyric compressed length... 0x" + hex8(cl) + "\n" +
         "Getting lyric uncompressed length... 0x" + hex8(ul) + "\n";
}

std::vector<FailureCase> failureCases() {
  const Bytes lyricSection = kSong.lyricSection();
  // A section is a 12-byte header and its stream, so the rest is the compressed length that the
  // program prints.
  const auto lyricCl = static_cast<std::uint32_t>(lyricSection.size() - 12);
  const Bytes stream = rootStream(kSong.lyricPart);
  const auto streamSize = static_cast<std::int32_t>(stream.size());
  auto line1 = [](std::uint32_t length) { return songLine(1, kFirstSongOffset, length); };
  // The rows follow a run from the argument through the tables to the section headers, so the
  // expected text grows down the list. Up to the last song of a block the failures end with
  // "Unable to extract song"; errors in the section headers of song 1 end with their own message.
  // 4294967297 is 2^32 + 1 and would find song 1 if it wrapped. In the row with 3 bytes the limit
  // is 2 * 3841 + 1 = 7683, and the claim of 7684 (0x1E04) is one above it.
  return {
      {"no argument", songOne, {}, 2, "Usage: ZUM2MIDI songNumber\n"},
      {"song 0", songOne, {"0"}, 1, "*\nUnable to extract song 0\n"},
      {"no digits", songOne, {"abc"}, 1, "*\nUnable to extract song abc\n"},
      {"negative", songOne, {"-5"}, 1, "*\nUnable to extract song -5\n"},
      {"above 65536", songOne, {"65537"}, 1, "*\nUnable to extract song 65537\n"},
      {"wraps in 32 bits", songOne, {"4294967297"}, 1, "*\nUnable to extract song 4294967297\n"},
      {"no data files", {}, {"1"}, 1,
       "Unable to open file QENMUS00.KBX\nUnable to extract song 1\n"},
      {"block table in a missing file",
       [](DamagedArchiveWriter& w) {
         songOne(w);
         // Top entries count sectors, so this one points to the first sector of the second data
         // file, which was not written.
         w.overrideTopEntry(0, kArchiveFileSpan / kSectorSize);
       },
       {"1"}, 1, "Unable to open file QENMUS01.KBX\nUnable to extract song 1\n"},
      {"offset beyond the file span",
       [](DamagedArchiveWriter& w) {
         songOne(w);
         // Block entries count from the start of their block table at 2048 (0x800), hence the
         // 0x40000800 in the message.
         w.overrideBlockEntry(0, 0, 0x40000000);
       },
       {"1"}, 1, "Song offset too large 0x40000800\nUnable to extract song 1\n"},
      {"empty entry", songOne, {"2"}, 1,
       songLine(2, kFirstSongOffset + songSize(), 0) + "Unable to extract song 2\n"},
      {"entry below its predecessor",
       [](DamagedArchiveWriter& w) {
         songOne(w);
         // A song's length is the next entry less its own. Song 1 starts at 1024, so 1000 here
         // gives -24, printed as the unsigned 0xFFFFFFE8.
         w.overrideBlockEntry(0, 1, 1000);
       },
       {"1"}, 1, line1(0xFFFFFFE8 /* 1000 - 1024 */) + "*\nUnable to extract song 1\n"},
      {"data file ends inside the block table",
       [](DamagedArchiveWriter& w) {
         songOne(w);
         // The block table takes 1024 bytes from 2048 on, and just 100 of them remain. No offset
         // is known yet, so no song line is expected.
         w.truncateFile(0, 2048 + 100);
       },
       {"1"}, 1, "*\nUnable to extract song 1\n"},
      {"data file ends inside the song",
       [](DamagedArchiveWriter& w) {
         songOne(w);
         // The table is whole, so the song line is printed; the 10 bytes left do not even hold the
         // 12-byte lyric header.
         w.truncateFile(0, kFirstSongOffset + 10);
       },
       {"1"}, 1, line1(songSize()) + "*\nUnable to extract song 1\n"},
      {"last song of a block with unreadable headers",
       [](DamagedArchiveWriter& w) {
         w.addSong(256, kSong.blob());
         // The last song of a block has no following entry, so its length must be read from its
         // headers. This offset lies past the end of the data, and the run stops before it can
         // print a song line.
         w.overrideBlockEntry(0, 255, 0x100000);
       },
       {"256"}, 1, "*\nUnable to extract song 256\n"},
      {"last song of a block with a negative length",
       [](DamagedArchiveWriter& w) { w.addSong(256, makeSection(-2, 0, {})); },
       {"256"}, 1, "*\nUnable to extract song 256\n"},
      {"lyric compressed length 80000000",
       songOneOf(makeSection(static_cast<std::int32_t>(0x80000000U), 4, {})), {"1"}, 1,
       line1(12) + "Getting lyric compressed length... Bad lyric compressed length 80000000\n"},
      {"negative lyric uncompressed length", songOneOf(makeSection(streamSize, -1, stream)),
       {"1"}, 1,
       line1(songSize() - static_cast<std::uint32_t>(kSong.eventSection().size())) +
           "Getting lyric compressed length... 0x" + hex8(lyricCl) + "\n" +
           "Getting lyric uncompressed length... Bad lyric uncompressed length FFFFFFFF\n"},
      {"lyric uncompressed length no stream of that size can give",
       // 3 bytes hold 2 codes: at most 2 * 3841 + 1 bytes.
       songOneOf(makeSection(3, 2 * 3841 + 2, Bytes{0x04, 0x10, 0xFF})), {"1"}, 1,
       line1(15) + "Getting lyric compressed length... 0x00000003\n" +
           "Getting lyric uncompressed length... Bad lyric uncompressed length 00001E04\n"},
      {"lyric stream beyond the song's bytes", songOneOf(makeSection(1000, 8, stream)), {"1"}, 1,
       line1(12 + static_cast<std::uint32_t>(streamSize)) + lyricHeaderLines(1000, 8) + "*\n"},
      {"event header beyond the song's bytes", songOneOf(lyricSection), {"1"}, 1,
       line1(static_cast<std::uint32_t>(lyricSection.size())) +
           lyricHeaderLines(lyricCl, static_cast<std::uint32_t>(kSong.lyricPart.size())) +
           "Decompressing the lyric part... " + rootTrace(kSong.lyricPart) + "Done\n" +
           "HiGetting MIDI compressed length... Song data ends at 0x" +
           hex8(static_cast<std::uint32_t>(lyricSection.size())) +
           ", before the MIDI compressed length\n"},
  };
}

TEST_F(CliTest, RunsThatEndBeforeAnyOutput) {
  for (const FailureCase& c : failureCases()) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so a data file from an earlier one cannot satisfy a case that
    // expects it to be missing.
    TempDir caseDir;
    if (c.archive) {
      DamagedArchiveWriter writer;
      c.archive(writer);
      ASSERT_TRUE(writer.writeTo(caseDir.path().string()));
    }
    const ProcessResult result =
        runProgram(converterPath(), c.arguments, caseDir.path());
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_TRUE(matchesLines(kTitle + c.expected, result.output));
    // Anything that is not a data file is a leftover, be it a finished output or a temporary one.
    for (const auto& entry : std::filesystem::directory_iterator(caseDir.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind("QENMUS", 0), 0U)
          << "left behind: " << entry.path();
    }
  }
}

// Further arguments are ignored; leading blanks and a sign are accepted and
// the file keeps the argument text.
TEST_F(CliTest, ArgumentTextSelectsSongAndNamesFile) {
  DamagedArchiveWriter writer;
  writer.addSong(7, kSong.blob());
  // Both songs have the same bytes, so the number and the offset in the console text show which
  // was picked. Song 7 is stored first and song 12 directly behind it.
  writer.addSong(12, kSong.blob());
  writeArchive(writer);

  const ProcessResult signed7 = run({" +7", "extra"});
  EXPECT_EQ(signed7.exitStatus, 0);
  EXPECT_TRUE(matchesLines(kTitle + kSong.expectedRun(7, kFirstSongOffset, "Hi"), signed7.output));
  // Reading the number stops at the first character that is not a digit, so this selects song 12.
  const ProcessResult suffixed = run({"12abc"});
  EXPECT_EQ(suffixed.exitStatus, 0);
  EXPECT_TRUE(matchesLines(kTitle + kSong.expectedRun(12, kFirstSongOffset + songSize(), "Hi"),
                           suffixed.output));
  // The names keep the blank, the sign and the letters of the arguments. The blank sorts before
  // the digit, and "extra" gave no file.
  EXPECT_EQ(outputFiles(), (std::vector<std::string>{" +7.mid", "12abc.mid"}));
  for (const char* name : {" +7.mid", "12abc.mid"}) {
    // The reader shows the lyric bytes in hexadecimal behind their times: 48 is H and 69 is i.
    EXPECT_NE(midoDump(name).find("3 lyrics 48\n6 lyrics 69\n"), std::string::npos);
    expectCsvRoundTrip(name);
  }
}

}  // namespace
}  // namespace zum::testing
