// The lyric options through the executable, on the demo archive: each
// layout read back by mido (and TiMidity++ for the karaoke file), the LRC
// file, usage errors, and the default lyric track kept when only an LRC file
// is asked for.
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace zum::testing {
namespace {

// Runs the converter on an archive that SetUp builds from the demo sources, then reads the files
// it leaves with outside tools. midoTexts lists a track's text events as lines, and joinedLyrics
// glues the lyric ones together so that they can be compared with the song's own words. kFirstLine
// and kSecondLine are the yardstick for the console text, the MIDI and karaoke tracks and the LRC
// lines alike. Runs within one test share a directory, so a later run meets the files of an
// earlier one unless the test removes them or names another output directory.
const std::string kFirstLine =
    "Xu\xC3\xA2n v\xE1\xBB\x81 ph\xE1\xBB\x91 n\xC3\xBAi m\xE1\xBB\x9D s\xC6\xB0\xC6\xA1ng";
// A hex escape takes in every hex digit that follows it, so a letter from a to f right after an
// escaped byte needs a break in the literal. The letters that follow escapes here, such as n and
// i, are not hex digits.
const std::string kSecondLine =
    "\xE1\xBB\xACng h\xE1\xBB\x93ng \xC4\x91\xC3\xB4i m\xC3\xA1 em th\xE1\xBA\xB9n th\xC3\xB9ng "
    "c\xC6\xB0\xE1\xBB\x9Di";

class LyricsCliTest : public CliTest {
 protected:
  void SetUp() override {
    std::vector<std::string> arguments = {"build", dir.path().string()};
    for (const auto& entry : std::filesystem::directory_iterator(sourceDir() + "/demo")) {
      if (entry.path().extension() == ".song") arguments.push_back(entry.path().string());
    }
    const ProcessResult built = runProgram(demoToolPath(), arguments, dir.path());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // archive.
    ASSERT_EQ(built.exitStatus, 0) << built.output;
  }

  // Standard error with the output.
  ProcessResult runJoined(const std::vector<std::string>& arguments) {
    // The shell takes the first word after the script as $0, here the converter's path, and the
    // rest as "$@", so the arguments need no quoting. With exec the converter replaces the shell,
    // and the exit status is its own.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", converterPath()};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return runProgram("/bin/sh", shell, dir.path());
  }

  // mido's view of one track: "TYPE TEXT" per text or lyric event, the text
  // converted from encoding to UTF-8 by iconv.
  std::string midoTexts(const std::string& name, int track, const std::string& encoding) {
    // Latin-1 maps each byte to one character and back, so mido hands over the bytes of the file
    // unchanged whatever their real encoding is. Decoding them is left to iconv.
    const std::string script =
        "import sys, mido\n"
        "midi = mido.MidiFile(sys.argv[1], charset='latin-1')\n"
        "for m in midi.tracks[int(sys.argv[2])]:\n"
        "    if m.type in ('text', 'lyrics', 'track_name'):\n"
        "        text = m.name if m.type == 'track_name' else m.text\n"
        "        sys.stdout.buffer.write(m.type.encode() + b' ' + text.encode('latin-1') + b'\\n')\n";
    // The script travels as $0 and the file, track and encoding as $1 to $3. iconv is last in the
    // pipe, so its status is the one checked: bytes that are not valid in the encoding make the
    // test fail.
    const ProcessResult result = runProgram(
        "/bin/sh",
        {"-c", "/usr/bin/python3 -c \"$0\" \"$1\" \"$2\" | iconv -f \"$3\" -t UTF-8", script,
         name, std::to_string(track), encoding},
        dir.path());
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.output;
  }
};

// mido's lyric events of track 0 joined, carriage returns as new lines.
std::string joinedLyrics(const std::string& texts) {
  std::string joined;
  std::size_t at = 0;
  // "lyrics a \nlyrics b\r\n" gives "a b\n": the 7 skipped characters are the prefix "lyrics ",
  // the line's own newline is left out, and the carriage return inside the text becomes the line
  // break. Spaces at the end of a syllable are kept, since they separate the words.
  while ((at = texts.find("lyrics ", at)) != std::string::npos) {
    at += 7;
    const std::size_t end = texts.find('\n', at);
    std::string text = texts.substr(at, end - at);
    for (char& c : text) c = c == '\r' ? '\n' : c;
    joined += text;
    at = end;
  }
  return joined;
}

TEST_F(LyricsCliTest, Utf8SyllablesAndIconvEncodingsReadBackAsTheSongText) {
  const ProcessResult syllables = run({"--lyrics=utf8", "--syllables", "2"});
  ASSERT_EQ(syllables.exitStatus, 0) << syllables.output;
  EXPECT_NE(syllables.output.find("Done\n" + kFirstLine + "\n" + kSecondLine + "\n"),
            std::string::npos)
      << syllables.output;
  const std::string texts = midoTexts("2.mid", 0, "UTF-8");
  // rfind with position 0 can match at the very start only, so this is a prefix test. One syllable
  // per event is expected, with its trailing space.
  EXPECT_EQ(texts.rfind("lyrics Xu\xC3\xA2n \nlyrics v\xE1\xBB\x81 \n", 0), 0u) << texts;
  EXPECT_EQ(joinedLyrics(texts).rfind(kFirstLine + "\n" + kSecondLine + "\n", 0), 0u) << texts;
  expectCsvRoundTrip("2.mid");

  for (const char* encoding : {"CP1258", "VISCII"}) {
    SCOPED_TRACE(encoding);
    const ProcessResult converted = run({std::string("--lyrics=") + encoding, "2"});
    ASSERT_EQ(converted.exitStatus, 0) << converted.output;
    EXPECT_NE(converted.output.find(kFirstLine + "\n"), std::string::npos) << converted.output;
    const std::string read = joinedLyrics(midoTexts("2.mid", 0, encoding));
    EXPECT_EQ(read.rfind(kFirstLine + "\n" + kSecondLine + "\n", 0), 0u) << read;
  }
}

TEST_F(LyricsCliTest, KaraokeFileWithLrcBesideIt) {
  ASSERT_EQ(run({"2"}).exitStatus, 0);
  const std::string plainMusic = midoTexts("2.mid", 1, "ISO-8859-1");
  const std::string plainDump = midoDump("2.mid");
  // outputFiles() is compared with the exact list below, so the plain conversion's file has to go
  // once its music has been read.
  std::filesystem::remove(dir.path() / "2.mid");

  const ProcessResult converted = run({"--kar", "--lyrics=utf8", "--lrc", "2"});
  ASSERT_EQ(converted.exitStatus, 0) << converted.output;
  EXPECT_EQ(outputFiles(), (std::vector<std::string>{"2.kar", "2.lrc"}));
  EXPECT_NE(converted.output.find("Writing the MIDI buffer to the file... Done\n"
                                  "Writing the LRC file... Done\n"),
            std::string::npos)
      << converted.output;

  EXPECT_EQ(midoTexts("2.kar", 0, "UTF-8"), "text @KMIDI KARAOKE FILE\ntext @V0100\n");
  // In the karaoke track a backslash opens the first line and a slash each new line, both as part
  // of the syllable's text. The title after @T is the first line of the lyrics.
  const std::string words = midoTexts("2.kar", 2, "UTF-8");
  EXPECT_EQ(words.rfind("track_name Words\ntext @LVIET\ntext @T" + kFirstLine +
                            "\ntext \\Xu\xC3\xA2n \ntext v\xE1\xBB\x81 \n",
                        0),
            0u)
      << words;
  EXPECT_NE(words.find("text s\xC6\xB0\xC6\xA1ng\ntext /\xE1\xBB\xACng \n"), std::string::npos)
      << words;
  // The music track is the plain conversion's.
  const std::string dump = midoDump("2.kar");
  const auto musicOf = [](const std::string& text) {
    const std::size_t start = text.find("track 1\n");
    return text.substr(start, text.find("track 2\n") - start);
  };
  // The karaoke file has its words in track 2, after the music. The plain dump has no such track,
  // so its heading is appended to give musicOf an end to cut at.
  EXPECT_EQ(musicOf(dump), musicOf(plainDump + "track 2\n"));
  EXPECT_EQ(midoTexts("2.kar", 1, "ISO-8859-1"), plainMusic);
  expectCsvRoundTrip("2.kar");

  const std::string lrc = readFileBytes(dir.path() / "2.lrc");
  EXPECT_EQ(lrc.rfind("[00:03.67]" + kFirstLine + "\n[00:11.01]" + kSecondLine + "\n", 0), 0u)
      << lrc;

  // TiMidity++ takes the file for a karaoke file and shows its lines as lines.
  if (!std::filesystem::exists("/usr/bin/timidity")) GTEST_SKIP() << "timidity is not installed";
  // The empty configuration stands in for the system's, so the run needs no instruments. Only the
  // printed text matters, and the sound goes to /dev/null.
  const ProcessResult empty = runProgram("/bin/sh", {"-c", ": > empty.cfg"}, dir.path());
  ASSERT_EQ(empty.exitStatus, 0);
  const ProcessResult played = runProgram(
      "/usr/bin/timidity", {"-c", "empty.cfg", "-id", "-Ow", "-o", "/dev/null", "2.kar"},
      dir.path());
  EXPECT_NE(played.output.find("Title: " + kFirstLine + "\n"), std::string::npos)
      << played.output;
  EXPECT_NE(played.output.find("\n" + kFirstLine + "\n" + kSecondLine + "\n"), std::string::npos)
      << played.output;
}

// Without a layout or encoding option the lyric track is the archive's own.
TEST_F(LyricsCliTest, LrcAloneKeepsTheDefaultMidiFile) {
  ASSERT_EQ(run({"2"}).exitStatus, 0);
  const std::string plain = readFileBytes(dir.path() / "2.mid");
  const ProcessResult converted = run({"--lrc=words", "2"});
  ASSERT_EQ(converted.exitStatus, 0) << converted.output;
  EXPECT_EQ(readFileBytes(dir.path() / "2.mid"), plain);
  const std::string lrc = readFileBytes(dir.path() / "2.lrc");
  // The line's stamp comes first in square brackets, then one in angle brackets before each word:
  // the second word starts 0.46 seconds after the first.
  EXPECT_EQ(lrc.rfind("[00:03.67]<00:03.67>Xu\xC3\xA2n <00:04.13>v\xE1\xBB\x81 ", 0), 0u) << lrc;
}

TEST_F(LyricsCliTest, BatchWritesKarAndLrcFiles) {
  const ProcessResult converted = run({"--quiet", "--songs", "1-2", "--kar", "--lrc"});
  ASSERT_EQ(converted.exitStatus, 0) << converted.output;
  EXPECT_EQ(outputFiles(), (std::vector<std::string>{"1.kar", "1.lrc", "2.kar", "2.lrc"}));
  // A second run skips the karaoke files that are there.
  const ProcessResult again = run({"--songs", "1-2", "--kar", "--skip-existing"});
  // This run asks for no LRC files, so the count of 2 stands for the two .kar files of the first
  // run.
  ASSERT_EQ(again.exitStatus, 0) << again.output;
  EXPECT_NE(again.output.find("Skipped:    2"), std::string::npos) << again.output;
}

// Players of karaoke files read UTF-8: --kar writes it unless --lyrics
// names another encoding.
TEST_F(LyricsCliTest, KaraokeFilesAreUtf8UnlessTheLyricsOptionSaysOtherwise) {
  // The three runs write the same file name, so each gets an output directory of its own.
  const ProcessResult byDefault = run({"--kar", "--songs", "2", "-q", "--output-dir", "default"});
  ASSERT_EQ(byDefault.exitStatus, 0) << byDefault.errors;
  ASSERT_EQ(run({"--kar", "--lyrics=utf8", "2", "-q", "--output-dir", "."}).exitStatus, 0);
  EXPECT_EQ(readFileBytes(dir.path() / "default" / "2.kar"), readFileBytes(dir.path() / "2.kar"));
  ASSERT_EQ(run({"--kar", "--lyrics=vni", "--songs", "2", "-q", "--output-dir", "vni"}).exitStatus, 0);
  EXPECT_NE(readFileBytes(dir.path() / "vni" / "2.kar"), readFileBytes(dir.path() / "2.kar"));
  // The position found must equal the length of the two lines before it, 17 + 12 = 29 characters,
  // which puts the title directly after them.
  EXPECT_EQ(midoTexts("default/2.kar", 2, "UTF-8").find("text @T" + kFirstLine + "\n"),
            std::string("track_name Words\ntext @LVIET\n").size());
}

TEST_F(LyricsCliTest, BadLyricOptionsAreUsageErrorsBeforeAnyWork) {
  // UTF-16 is a real encoding, yet it must be refused just as the unknown name is. The last case
  // checks that a batch run stops at the option too.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--lyrics=NO-SUCH", "2"},
        std::vector<std::string>{"--lyrics=UTF-16", "2"},
        std::vector<std::string>{"--lrc=letters", "2"},
        std::vector<std::string>{"--lyrics=NO-SUCH", "--all"}}) {
    const ProcessResult result = runJoined(arguments);
    EXPECT_EQ(result.exitStatus, 2) << arguments[0];
    EXPECT_EQ(result.output.find("Getting"), std::string::npos) << result.output;
    // The cut-off "--l" fits both --lyrics and --lrc, so one check serves every case.
    EXPECT_NE(result.output.find("ZUM2MIDI: --l"), std::string::npos) << result.output;
  }
  EXPECT_TRUE(outputFiles().empty());
}

}  // namespace
}  // namespace zum::testing
