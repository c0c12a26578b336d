// zum_demo: the shipped demo songs go through the real converter, and the
// tool's summary agrees with the song files and with mido; song files and
// MIDI files it must refuse.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace zum::testing {
namespace {

// Runs the demo tool in a test directory and checks its two commands, "build" and "summary".
// Shipped songs are built into an archive, converted by the real converter and summarised, and the
// summary is compared with the song file and with counts from a mido dump. The other tests give
// the tool hand-made input: song files with one bad line, a MIDI file assembled byte by byte whose
// whole summary is known, and malformed MIDI files that it has to refuse with status 1. Standard
// error is merged into the output because the messages are checked there.
class DemoCliTest : public CliTest {
 protected:
  // Runs zum_demo in the test directory; standard error is captured with the
  // output.
  ProcessResult demo(const std::vector<std::string>& arguments) {
    // The tool path becomes $0 and the arguments "$@", so the shell passes them on without
    // splitting or expanding them. With exec the tool replaces the shell, and the exit status is
    // the tool's own.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1",
                                      demoToolPath()};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return runProgram("/bin/sh", shell, dir.path());
  }

  void writeFile(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // tool run reads it. Zero bytes are written too, since the length comes from the string.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
};

// Fields that the song file doesn't supply stay empty; the test asserts on both before it uses
// them.
struct SongFacts {
  std::string path;
  std::string number;
  std::string firstLine;  // the first lyric line's syllables joined by spaces
};

// What the song file says, read independently of the tool: the number of
// the "song" line and the syllables of the first "lyric" line.
SongFacts factsOf(const std::filesystem::path& path) {
  SongFacts facts{path.string(), {}, {}};
  std::ifstream in(path);
  std::string line;
  bool lyricSeen = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string directive;
    words >> directive;
    if (directive == "song") words >> facts.number;
    // Skips later lyric lines but keeps reading, so a "song" line is found wherever it stands.
    if (directive != "lyric" || lyricSeen) continue;
    lyricSeen = true;
    std::string tick;
    std::string syllable;
    // Words after the directive come in pairs of tick and syllable. A tick starting with '#' opens
    // a comment and ends the line: "lyric 0 Xin 10 em # two words" gives "Xin em".
    while (words >> tick >> syllable && tick.front() != '#') {
      facts.firstLine += (facts.firstLine.empty() ? "" : " ") + syllable;
    }
  }
  return facts;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The sum over the summary's track lines of the number after label.
std::size_t summed(const std::string& summary, const std::string& label) {
  std::size_t total = 0;
  std::istringstream lines(summary);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the per-track lines carry counts; the tempo and duration lines are passed over.
    if (line.rfind("Track ", 0) != 0) continue;
    const std::size_t at = line.find(" " + label + " ");
    // Skips the label and its two spaces, and stoul stops at the comma: "note-on 2, note-off 2"
    // with label "note-on" adds 2. The first match on the line counts, so a label must not also be
    // the end of an earlier one, as "pressure" is of "key pressure".
    if (at != std::string::npos) total += std::stoul(line.substr(at + label.size() + 2));
  }
  return total;
}

TEST_F(DemoCliTest, DemoSongsConvertAndTheirSummaryAgreesWithSongFileAndMido) {
  const std::filesystem::path demoDir = sourceDir() + "/demo";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(demoDir)) {
    if (entry.path().extension() == ".song") files.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting makes the build arguments the same on every run.
  std::sort(files.begin(), files.end());
  // Guards against a wrong or empty directory, with which the loop below would check nothing.
  ASSERT_GE(files.size(), 3U);

  // All songs go into one archive in the test directory, where the converter then looks them up by
  // number.
  std::vector<std::string> arguments = {"build", dir.path().string()};
  arguments.insert(arguments.end(), files.begin(), files.end());
  const ProcessResult built = demo(arguments);
  ASSERT_EQ(built.exitStatus, 0) << built.output;

  for (const std::string& file : files) {
    const SongFacts facts = factsOf(file);
    SCOPED_TRACE(file);
    ASSERT_FALSE(facts.number.empty());
    ASSERT_FALSE(facts.firstLine.empty());

    const ProcessResult converted = run({facts.number});
    EXPECT_EQ(converted.exitStatus, 0) << converted.output;
    EXPECT_EQ(converted.output.find("Unrecognize"), std::string::npos) << converted.output;
    EXPECT_EQ(converted.output.find("sizes don't match"), std::string::npos) << converted.output;

    const std::string midi = facts.number + ".mid";
    const ProcessResult summary = demo({"summary", midi});
    ASSERT_EQ(summary.exitStatus, 0) << summary.output;
    // The newlines on both sides make this match the whole line, so additional syllables in the
    // summary would fail it.
    EXPECT_NE(summary.output.find("\nFirst lyric line: " + facts.firstLine + "\n"),
              std::string::npos)
        << summary.output;

    const std::string dump = midoDump(midi);
    const std::size_t notes = countOf(dump, " note_on ");
    // Without this, a song that lost all its notes would still pass the comparisons, as 0 equals
    // 0.
    EXPECT_GT(notes, 0U);
    EXPECT_EQ(summed(summary.output, "note-on"), notes) << summary.output;
    EXPECT_EQ(summed(summary.output, "note-off"), countOf(dump, " note_off ")) << summary.output;
    EXPECT_EQ(summed(summary.output, "pitch bend"), countOf(dump, " pitchwheel "));
    EXPECT_EQ(summed(summary.output, "lyric"), countOf(dump, " lyrics "));
    expectCsvRoundTrip(midi);
  }
}

// Each song differs from a good one in its fourth line; the message names
// the file and that line, and no archive is written.
TEST_F(DemoCliTest, SongFileErrorsNameFileAndLine) {
  // Exactly three lines, so the line added in each case is number 4, as the expected prefix
  // "bad.song:4: " requires.
  const std::string good = "song 5\nlyric 5 Hé\nnote 0 0 10 90 C4\n";
  struct Case {
    const char* name;
    std::string fourthLine;
    std::string message;
  };
  // The decomposed letter is an e followed by a combining accent. It is refused although the good
  // song's é, a single character there, is accepted. G#9 would be key 128 when C4 is 60, one past
  // the limit, and the lyric at tick 4 follows one at tick 5.
  const Case cases[] = {
      {"character without a code", "lyric 20 Xin€", "has no archive lyric code"},
      {"decomposed letter", "lyric 20 Xe\xCC\x81", "has no archive lyric code"},
      {"duration above 255", "note 10 0 256 90 D4", "duration 256 is out of range 0..255"},
      {"data byte above 127", "control 10 0 7 128", "controller value 128 is out of range"},
      {"key above 127", "note 10 0 10 90 G#9", "outside the MIDI range"},
      {"channel above 15", "program 10 16 5", "channel 16 is out of range 0..15"},
      {"lyric out of time order", "lyric 4 ơi", "comes before the previous one"},
      {"second song line", "song 6", "a second song directive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("bad.song", good + c.fourthLine + "\n");
    const ProcessResult result = demo({"build", "out", "bad.song"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output.rfind("bad.song:4: ", 0), 0U) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "QENMUS00.KBX"));
  }
  // The same song without the bad line builds.
  writeFile("good.song", good);
  // Shows that the refusals above come from the fourth line alone, and that the archive name they
  // look for is the one a build really writes.
  EXPECT_EQ(demo({"build", "out", "good.song"}).exitStatus, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "QENMUS00.KBX"));
}

std::string be32(std::uint32_t value) {
  Bytes field(4);
  storeBe32(field.data(), value);
  return {field.begin(), field.end()};
}

// The length counts the body only. Cases that need a wrong length put the chunk together by hand
// instead.
std::string chunk(const std::string& type, const std::string& body) {
  return type + be32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string header(int tracks) {
  // The pieces are format 1, the track count and 0x60 (96) ticks per quarter note. The count's
  // high byte is fixed at zero, so it has to fit in one byte. Lengths are given explicitly because
  // a literal would otherwise end at its first zero byte.
  return chunk("MThd", std::string("\0\1\0", 3) + static_cast<char>(tracks) + std::string("\0\x60", 2));
}

const std::string kEnd("\0\xFF\x2F\0", 4);

// Running status (also cut off by sysex), a note-on of velocity 0, an alien
// chunk, a tempo change, and lyric bytes in VNI.
TEST_F(DemoCliTest, SummaryCountsEveryKindAndFollowsTempoChanges) {
  // The tempo doubles at tick 96 and the track ends at 192: 96 ticks take 0.5 s and the next 96
  // take 1.0 s, 1.50 s in all. The 0D ends the first lyric line, so the 42 after it isn't shown,
  // though it counts as a lyric.
  const std::string lyrics = std::string("\0\xFF\x51\x03\x07\xA1\x20", 7) +      // 500,000
                             std::string("\x60\xFF\x51\x03\x0F\x42\x40", 7) +  // 1,000,000
                             std::string("\0\xFF\x05\x02\x41\xD9\0\xFF\x05\x01\x0D", 11) +
                             std::string("\0\xFF\x05\x01\x42\x60\xFF\x2F\0", 9);
  // 3E 40 and 3C 00 reuse status 90, and the second counts as a note-off because its velocity is
  // 0. The explicit 80 at the end gives the other note-off. Two deltas of 0x30 make 96 ticks,
  // timed by the tempo set in the other track.
  const std::string music = std::string("\0\x90\x3C\x40\x30\x3E\x40\0\x3C\0", 10) +
                            std::string("\0\xF0\x03\x7E\x7F\xF7\0\xB0\x07\x64\0\xC0\x05", 13) +
                            std::string("\0\xD0\x10\0\xE0\0\x40\0\xA0\x3C\x20\x30\x80\x3E\x40", 15) +
                            kEnd;
  // The unknown chunk between the tracks must be skipped and not counted, so the summary still
  // says 2 tracks.
  writeFile("hand.mid", header(2) + chunk("MTrk", lyrics) + chunk("XFIH", "ab") +
                            chunk("MTrk", music));
  const ProcessResult result = demo({"summary", "hand.mid"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output,
            "hand.mid: Format 1, 2 tracks, 96 ticks per quarter note\n"
            "Tempo: 500000 microseconds per quarter note at first, then changing "
            "(2 set-tempo events)\n"
            "Track 0: 192 ticks, 1.50 s; note-on 0, note-off 0, key pressure 0, control 0, "
            "program 0, pressure 0, pitch bend 0, sysex 0, lyric 3, meta 3\n"
            "Track 1: 96 ticks, 0.50 s; note-on 2, note-off 2, key pressure 1, control 1, "
            "program 1, pressure 1, pitch bend 1, sysex 1, lyric 0, meta 1\n"
            "Duration: 192 ticks, 1.50 s\n"
            "First lyric line: Á\n");
}

TEST_F(DemoCliTest, MalformedMidiFilesAreRefused) {
  // Followed by kEnd this is a well-formed track, so the cases built on it are refused for the one
  // thing they change.
  const std::string note("\0\x90\x3C\x40", 4);
  struct Case {
    const char* name;
    std::string file;
  };
  // Four 80 bytes plus the note's own 00 make the five-byte delta, one more than MIDI allows. The
  // text event FF 01 00 cancels running status, so the 3C 40 behind it has none to reuse. The
  // oversized meta event claims 16 bytes and has 2.
  const Case cases[] = {
      {"no header", "RIFF" + be32(6) + std::string(6, '\0')},
      {"header cut short", header(1).substr(0, 12)},
      {"fewer tracks than declared", header(2) + chunk("MTrk", note + kEnd)},
      {"chunk longer than the file", header(1) + "MTrk" + be32(100) + note + kEnd},
      {"delta of five bytes", header(1) + chunk("MTrk", "\x80\x80\x80\x80" + note + kEnd)},
      {"data byte before any status", header(1) + chunk("MTrk", std::string("\0\x3C\x40", 3) + kEnd)},
      {"status reset by a meta event",
       header(1) + chunk("MTrk", note + std::string("\0\xFF\x01\0\0\x3C\x40", 7) + kEnd)},
      {"data byte with its top bit set",
       header(1) + chunk("MTrk", std::string("\0\x90\x3C\x80", 4) + kEnd)},
      {"event cut short by the chunk end", header(1) + chunk("MTrk", std::string("\0\x90\x3C", 3))},
      {"meta data past the chunk end", header(1) + chunk("MTrk", std::string("\0\xFF\x01\x10" "ab", 6))},
      {"no end of track", header(1) + chunk("MTrk", note)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("bad.mid", c.file);
    const ProcessResult result = demo({"summary", "bad.mid"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output.rfind("zum_demo: bad.mid: ", 0), 0U) << result.output;
    // The summary's first line contains "Format", so its absence shows that nothing was summarised
    // before the file was refused.
    EXPECT_EQ(result.output.find("Format"), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace zum::testing
