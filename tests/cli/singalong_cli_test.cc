// Audio, karaoke subtitles and singing-game folders through the real
// executable, on songs made from real music: excerpts of Debian's
// openttd-openmsx files with a syllable on clear notes of their melody
// (tests/singalong/make_sung_songs.py), packed by MIDI2ZUM.
#include <signal.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "cli_fixture.h"
#include "midi/midi_reader.h"

namespace zum::testing {
namespace {

namespace fs = std::filesystem;

// The quotient is a number of microseconds, about 16991, so a tick lasts about 17 ms. Times in
// this file come from multiplying a tick by this constant, without looking at tempo events, which
// holds as long as the converted files keep one tempo throughout.
constexpr double kSecondsPerTick = 458752.0 / 27.0 / 1e6;
constexpr double kSongSeconds = 8;

// The songs, in archive order; the last has no words.
const std::vector<std::string> kSources = {"be_sharp_bw_redfarn.mid", "busy_schedule.mid",
                                           "train_filled_with_cash.mid", "keep_on_rolling.mid"};
const std::string kWordless = "ultimate_run.mid";
// Must stay one more than the size of kSources: the wordless song is added last and becomes song
// 5, and loops written as n < kSongs visit just the songs with words.
constexpr std::uint32_t kSongs = 5;

// Maps each regular file's path relative to root to its bytes, so comparing two maps compares both
// names and contents. A root that does not exist yet gives an empty map, which the interrupt test
// relies on while it polls for the first output file.
std::map<std::string, std::string> contentsOf(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = readFileBytes(entry.path());
    }
  }
  return files;
}

// The suite setup generates the MIDI files, packs them into an archive and converts that once into
// "whole"; the tests then compare against this shared result. Tests that convert again write to
// directories of their own ("part", "wav", "refused"), so "whole" stays as the setup left it
// whatever order they run in.
class SingAlongCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first, because root() dereferences dir_ and every path below is built from it.
    dir_ = new TempDir;
    const fs::path openmsx = ZUM_OPENMSX_DIR;
    std::vector<std::string> arguments = {sourceDir() + "/tests/singalong/make_sung_songs.py",
                                          (root() / "songs").string(), std::to_string(kSongSeconds)};
    for (const std::string& name : kSources) arguments.push_back((openmsx / name).string());
    arguments.push_back("--no-lyrics");
    arguments.push_back((openmsx / kWordless).string());
    fs::create_directories(root() / "songs");
    const ProcessResult made = runProgram("/usr/bin/python3", arguments, root());
    ASSERT_EQ(made.exitStatus, 0) << made.errors;
    std::vector<std::string> packArguments = {"-q", "-o", (root() / "archive").string()};
    // The files are passed in number order, 01.mid to 05.mid. The tests look up song n in
    // expected.json at index n - 1, so the packing order and the script's order have to agree.
    for (std::uint32_t n = 1; n <= kSongs; ++n) {
      packArguments.push_back(formatText("songs/%02u.mid", n));
    }
    fs::create_directories(root() / "archive");
    const ProcessResult packed = runProgram(MIDI2ZUM_EXE, packArguments, root());
    ASSERT_EQ(packed.exitStatus, 0) << packed.errors;
    expected_ = new nlohmann::json(nlohmann::json::parse(readFileBytes(root() / "songs/expected.json")));

    // The whole archive, two songs at a time.
    whole_ = new ProcessResult(run({"--all", "-j2", "--audio", "--ass", "--ultrastar",
                                    "--output-dir", "whole"}));
  }

  // Deleting a null pointer does nothing, so this also works after a setup that stopped at a
  // failed assertion before filling in the later pointers.
  static void TearDownTestSuite() {
    delete whole_;
    delete expected_;
    delete dir_;
  }

  static const fs::path& root() { return dir_->path(); }

  // Puts the archive and SoundFont options ahead of the caller's. The child runs in root(), so
  // "archive" and the output directories that tests name are relative to the temporary directory.
  static ProcessResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--archive", "archive", "--soundfont", ZUM_TEST_SOUNDFONT});
    return runProgram(converterPath(), arguments, root());
  }

  static TempDir* dir_;
  static nlohmann::json* expected_;
  static ProcessResult* whole_;
};

TempDir* SingAlongCli::dir_ = nullptr;
nlohmann::json* SingAlongCli::expected_ = nullptr;
ProcessResult* SingAlongCli::whole_ = nullptr;

// The start of each sung syllable in the song's MIDI file: the times of its
// lyric events, a run at one time being one syllable, those of blanks and
// line breaks alone left out.
std::vector<double> lyricTimes(const fs::path& midi) {
  const std::string bytes = readFileBytes(midi);
  MidiReadError error;
  const auto file = readMidiFile(
      ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      MidiReadMode::kStrict, error);
  EXPECT_TRUE(file) << error.message;
  // Keyed by tick, so lyric events of different tracks merge in time order and the pieces at one
  // tick join into one text. For example "\r" and "la" both at tick 100 become "\rla", one
  // syllable at about 1.699 s, while a tick holding just "\r" is dropped below.
  std::map<std::uint64_t, std::string> texts;
  for (const MidiTrack& track : file->tracks) {
    for (const MidiEvent& event : track.events) {
      if (event.status == 0xFF && event.metaType == kMetaLyric) {
        texts[event.tick].append(event.data.begin(), event.data.end());
      }
    }
  }
  std::vector<double> times;
  for (const auto& [tick, text] : texts) {
    if (text.find_first_not_of(" \r\n") != std::string::npos) times.push_back(static_cast<double>(tick) * kSecondsPerTick);
  }
  return times;
}

struct GameNote {
  char type;
  double seconds;
  int pitch;
};

// Reads the notes of an UltraStar text. #GAP is in milliseconds and note positions count quarters
// of a #BPM beat: with #BPM:300 and #GAP:1500 the line ": 40 4 7" starts at 1.5 + 40 * 60 / 1200 =
// 3.5 s. Both headers have to precede the notes, since each time is worked out as its line is
// read. Lines that start with neither ':' nor 'F' are not returned.
std::vector<GameNote> gameNotes(const std::string& text, double* bpm = nullptr) {
  std::vector<GameNote> notes;
  std::istringstream in(text);
  std::string line;
  double beats = 0;
  double gap = -1;
  while (std::getline(in, line)) {
    if (line.rfind("#BPM:", 0) == 0) beats = std::stod(line.substr(5));
    if (line.rfind("#GAP:", 0) == 0) gap = std::stod(line.substr(5));
    if (line.size() > 2 && (line[0] == ':' || line[0] == 'F') && line[1] == ' ') {
      std::istringstream fields(line.substr(2));
      long beat = 0, length = 0;
      int pitch = 0;
      fields >> beat >> length >> pitch;
      notes.push_back({line[0], gap / 1000 + static_cast<double>(beat) * 60.0 / (4 * beats), pitch});
    }
  }
  if (bpm != nullptr) *bpm = beats;
  return notes;
}

// Syllable starts of the karaoke lines: the event's start, then after the
// lead-in each \kf begins a syllable; a plain \k is a pause.
std::vector<double> subtitleTimes(const std::string& ass) {
  std::vector<double> times;
  std::istringstream in(ass);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Dialogue: ", 0) != 0) continue;
    // Other dialogue lines are passed over, so the times come from the two karaoke rows alone.
    if (line.find(",Upper,") == std::string::npos && line.find(",Lower,") == std::string::npos) continue;
    int h = 0, m = 0, s = 0, cs = 0;
    std::sscanf(line.c_str() + line.find(',') + 1, "%d:%d:%d.%d", &h, &m, &s, &cs);
    double at = h * 3600 + m * 60 + s + cs / 100.0;
    // Walks the tags with a running clock, their lengths being hundredths of a second. A line
    // starting at 0:00:03.20 with {\k50}{\kf30}la{\kf20}le gives 3.70 for "la" and 4.00 for "le":
    // the pause moves the clock without adding a time. The number begins 4 characters into a \kf
    // tag and 3 into a plain \k.
    for (std::size_t pos = 0; (pos = line.find("{\\k", pos)) != std::string::npos; ++pos) {
      const bool fill = line.compare(pos, 4, "{\\kf") == 0;
      if (fill) times.push_back(at);
      at += std::stoi(line.substr(pos + (fill ? 4 : 3))) / 100.0;
    }
  }
  return times;
}

TEST_F(SingAlongCli, WholeArchiveGetsEveryFileAndTheWordlessSongItsAudioOnly) {
  ASSERT_EQ(whole_->exitStatus, 0) << whole_->errors;
  EXPECT_NE(whole_->output.find("Songs:      5\nConverted:  5\n"), std::string::npos) << whole_->output;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : contentsOf(root() / "whole")) names.push_back(name);
  std::vector<std::string> expected;
  for (std::uint32_t n = 1; n <= kSongs; ++n) {
    const std::string s = std::to_string(n);
    if (n < kSongs) {
      expected.insert(expected.end(), {s + "/" + s + ".mp3", s + "/" + s + ".txt", s + ".ass"});
    }
    expected.insert(expected.end(), {s + ".mid", s + ".mp3"});
  }
  // The names come out of a std::map in byte order, so the expected list is sorted the same way
  // before the comparison.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(readFileBytes(root() / "whole/1.mp3"), readFileBytes(root() / "whole/1/1.mp3"));
}

TEST_F(SingAlongCli, EverySyllableOfTheSubtitlesAndTheGameSongIsOnItsLyricEvent) {
  ASSERT_EQ(whole_->exitStatus, 0);
  for (std::uint32_t n = 1; n < kSongs; ++n) {
    SCOPED_TRACE("song " + std::to_string(n));
    const fs::path out = root() / "whole";
    const std::string s = std::to_string(n);
    const std::vector<double> lyrics = lyricTimes(out / (s + ".mid"));
    // Checks the parsed lyric events against the generator's own count first, so that a conversion
    // that lost syllables alike in all three outputs would still fail. The size checks also keep
    // the indexing below in range.
    ASSERT_EQ(lyrics.size(), (*expected_)[n - 1]["syllables"].size());
    const std::vector<double> subtitles = subtitleTimes(readFileBytes(out / (s + ".ass")));
    const std::vector<GameNote> notes = gameNotes(readFileBytes(out / s / (s + ".txt")));
    ASSERT_EQ(subtitles.size(), lyrics.size());
    ASSERT_EQ(notes.size(), lyrics.size());
    for (std::size_t i = 0; i < lyrics.size(); ++i) {
      // Ten milliseconds is one step of the subtitle format's hundredths and less than a tick of
      // about 17 ms, so a syllable placed one tick off is caught.
      EXPECT_NEAR(subtitles[i], lyrics[i], 0.010) << "syllable " << i;
      EXPECT_NEAR(notes[i].seconds, lyrics[i], 0.010) << "syllable " << i;
    }
  }
}

TEST_F(SingAlongCli, EachGameNoteHasThePitchOfTheMelodyNoteSoundingThen) {
  ASSERT_EQ(whole_->exitStatus, 0);
  for (std::uint32_t n = 1; n < kSongs; ++n) {
    SCOPED_TRACE("song " + std::to_string(n));
    const std::string s = std::to_string(n);
    double bpm = 0;
    const std::vector<GameNote> notes = gameNotes(readFileBytes(root() / "whole" / s / (s + ".txt")), &bpm);
    const auto& syllables = (*expected_)[n - 1]["syllables"];
    ASSERT_EQ(notes.size(), syllables.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
      // gameNotes lets freestyle 'F' notes through, so a syllable for which no pitch was found
      // shows up here by its type and not as a wrong count.
      EXPECT_EQ(notes[i].type, ':') << "syllable " << i;
      // UltraStar pitches count semitones from middle C, MIDI key 60, so a pitch of 7 stands for
      // key 67.
      EXPECT_EQ(notes[i].pitch + 60, syllables[i]["key"].get<int>()) << "syllable " << i;
      // The packer rounds times to the archive's ticks.
      EXPECT_NEAR(notes[i].seconds, syllables[i]["seconds"].get<double>(), kSecondsPerTick / 2 + 1e-6);
    }
  }
}

TEST_F(SingAlongCli, InterruptedBatchResumesWithSkipExistingToTheSameFiles) {
  ASSERT_EQ(whole_->exitStatus, 0);
  ChildOptions options;
  bool signalled = false;
  // Returns true while the output directory is missing or empty; at the first file it sends one
  // SIGINT and returns false. The flag tells a run that was interrupted from one that ended before
  // a file was seen.
  options.whileRunning = [&](pid_t pid) {
    if (contentsOf(root() / "part").empty()) return true;
    kill(pid, SIGINT);
    signalled = true;
    return false;
  };
  const std::vector<std::string> arguments = {"--archive", "archive", "--soundfont", ZUM_TEST_SOUNDFONT,
                                              "--all", "-j2", "--audio", "--ass", "--ultrastar",
                                              "--output-dir", "part"};
  const ChildResult interrupted = runChild(converterPath(), arguments, root(), options);
  ASSERT_TRUE(signalled);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(interrupted.exitStatus, 130) << interrupted.output << interrupted.errors;
  const auto part = contentsOf(root() / "part");
  // There must be something left to convert, or the resumed run below would prove nothing.
  EXPECT_LT(part.size(), contentsOf(root() / "whole").size());
  for (const auto& [name, bytes] : part) {
    EXPECT_NE(fs::path(name).filename().string().front(), '.') << "temporary " << name;
  }

  std::vector<std::string> resume = {"--all", "-j2", "--audio", "--ass", "--ultrastar",
                                     "--skip-existing", "--output-dir", "part"};
  const ProcessResult resumed = run(resume);
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.errors;
  EXPECT_NE(resumed.output.find("Skipped:    "), std::string::npos);
  // Compares names and bytes together. Wrapping the comparison in EXPECT_TRUE keeps a mismatch
  // from printing the audio data.
  EXPECT_TRUE(contentsOf(root() / "part") == contentsOf(root() / "whole"));
  // Run again: every file of every song is there, the wordless song's too.
  const ProcessResult again = run(resume);
  EXPECT_NE(again.output.find("Skipped:    5 "), std::string::npos) << again.output;
}

TEST_F(SingAlongCli, OneSongAsWavLastsTheSongPlusTheTail) {
  fs::create_directories(root() / "wav");
  const ProcessResult single = run({"--output-dir", "wav", "--audio=wav", "--ass", "1"});
  ASSERT_EQ(single.exitStatus, 0) << single.errors;
  EXPECT_NE(single.output.find("Rendering the audio... Done\nWriting 1.wav... Done\nWriting 1.ass... Done\n"),
            std::string::npos)
      << single.output;
  const std::string wav = readFileBytes(root() / "wav/1.wav");
  const std::string midi = readFileBytes(root() / "wav/1.mid");
  MidiReadError error;
  const auto file = readMidiFile(
      ByteSpan(reinterpret_cast<const std::uint8_t*>(midi.data()), midi.size()), MidiReadMode::kStrict, error);
  ASSERT_TRUE(file);
  std::uint64_t end = 0;
  for (const MidiTrack& track : file->tracks) end = std::max(end, track.endTick);
  // The longest track sets the song's end, and two seconds of 44100 frames are added as the tail.
  // A song of exactly 8 s would give 352800 + 88200 = 441000 frames, or 1764000 bytes at two
  // 16-bit channels per frame.
  const auto frames = static_cast<std::size_t>(std::llround(static_cast<double>(end) * kSecondsPerTick * 44100)) + 2 * 44100;
  const std::size_t data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  std::uint32_t size = 0;
  // The chunk's length follows its four-letter name, and the samples follow the length, hence the
  // offsets 4 and 8. The copy avoids an unaligned read and takes the bytes in host order, which
  // fits WAV's little-endian field on a little-endian machine.
  std::memcpy(&size, wav.data() + data + 4, 4);
  EXPECT_EQ(size, frames * 4);
  EXPECT_EQ(wav.size(), data + 8 + frames * 4);

  // The wordless song: its audio and no empty lyric file.
  const ProcessResult wordless =
      run({"--output-dir", "wav", "--audio=wav", "--ass", "--ultrastar", "--lrc", "5"});
  EXPECT_EQ(wordless.exitStatus, 0);
  EXPECT_TRUE(fs::exists(root() / "wav/5.wav"));
  EXPECT_FALSE(fs::exists(root() / "wav/5.ass"));
  EXPECT_FALSE(fs::exists(root() / "wav/5.lrc"));
  EXPECT_FALSE(fs::exists(root() / "wav/5"));
}

// Tries both bad SoundFonts with a single song and with the whole archive, four runs in all. The
// braces around the first statement close the file, so its text is on disk before the converter
// opens it.
TEST_F(SingAlongCli, AnUnusableSoundFontStopsTheRunBeforeAnyWork) {
  { std::ofstream(root() / "words.sf2") << "these are words, not instruments"; }
  struct Case {
    std::string soundFont;
    std::string reason;
  };
  for (const Case& c : {Case{"missing.sf2", "missing.sf2: No such file or directory"},
                        Case{"words.sf2", "words.sf2: not a SoundFont (no RIFF sfbk header)"}}) {
    for (const std::vector<std::string>& songs : {std::vector<std::string>{"2"},
                                                  std::vector<std::string>{"--all"}}) {
      std::vector<std::string> arguments = {"--archive", "archive", "--soundfont", c.soundFont,
                                            "--ultrastar", "--output-dir", "refused"};
      arguments.insert(arguments.end(), songs.begin(), songs.end());
      const ProcessResult refused = runProgram(converterPath(), arguments, root());
      EXPECT_EQ(refused.exitStatus, 2) << c.soundFont;
      // Compares the complete error output, so one extra line, such as the same message repeated
      // per song, fails the test.
      EXPECT_EQ(refused.errors, "ZUM2MIDI: " + c.reason + "\n");
      EXPECT_EQ(refused.output, "");
      EXPECT_FALSE(fs::exists(root() / "refused"));
    }
  }
}

}  // namespace
}  // namespace zum::testing
