// The karaoke video end to end, on songs made from real music: Debian's
// openttd-openmsx files with words put on their melodies (tests/video/
// sung_song.py), packed by MIDI2ZUM and converted by ZUM2MIDI --video.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "archive/archive_file_set.h"
#include "archive/archive_index.h"
#include "audio/audio_render.h"
#include "child_process.h"
#include "decoded_video.h"
#include "driver/song_conversion.h"
#include "process.h"

namespace zum {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildResult;
using testing::pathSetting;
using testing::runChild;
using testing::TempDir;

std::string converter() { return pathSetting("ZUM2MIDI_EXE", ZUM2MIDI_EXE); }
std::string packer() { return pathSetting("MIDI2ZUM_EXE", MIDI2ZUM_EXE); }
const fs::path kOpenMsx = "/usr/share/games/openttd/baseset/openmsx";

// Makes songs 1.. from the source file (one per variant) in dir's archive.
bool makeArchive(const fs::path& dir, const std::string& source, int variants,
                 const std::vector<std::string>& shape) {
  // The script and the packer both run with dir as their working directory, so bare file names are
  // enough, and song0.mid becomes song 1, song1.mid song 2 and so on.
  std::vector<std::string> files;
  for (int v = 0; v < variants; ++v) {
    const std::string name = "song" + std::to_string(v) + ".mid";
    std::vector<std::string> arguments = {
        pathSetting("ZUM_SOURCE_DIR", ZUM_SOURCE_DIR) + "/tests/video/sung_song.py",
        (kOpenMsx / source).string(), name, "--variant", std::to_string(v)};
    arguments.insert(arguments.end(), shape.begin(), shape.end());
    // The first song that can't be made ends the work, so the packer never gets a list with a
    // missing file.
    if (runChild("/usr/bin/python3", arguments, dir).exitStatus != 0) return false;
    files.push_back(name);
  }
  // The option has to stand before the file names, which is why it is inserted at the front once
  // the list is complete.
  files.insert(files.begin(), "-q");
  return runChild(packer(), files, dir).exitStatus == 0;
}

// The song's timeline and MIDI file image as the converter builds them.
SongConversion convertFromArchive(const fs::path& dir, std::uint32_t song) {
  DiskFileOpener opener(dir.string());
  std::string error;
  const auto index = ArchiveIndex::read(opener, error);
  EXPECT_TRUE(index) << error;
  SongBlob blob;
  // The test of index comes first in the && so that a failed read is reported rather than
  // dereferenced. These are EXPECTs because ASSERT can't be used in a function that returns a
  // value.
  EXPECT_TRUE(index && index->readSong(song, blob, error)) << error;
  NullConsole silent;
  ConversionOptions options;
  // The syllable test reads its expected times from this timeline, not from the video.
  options.timeline = true;
  return convertSong(blob, silent, options);
}

// One song at 640x360, converted once for every test of the suite.
class SungVideo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kOpenMsx / "chuggachugga.mid")) return;
    // A null dir_ is what SetUp takes to mean that the music is missing, so the directory is
    // created only after the source file has been found.
    dir_ = new TempDir;
    ASSERT_TRUE(makeArchive(dir_->path(), "chuggachugga.mid", 1,
                            {"--seconds", "14", "--intro", "3", "--break-at", "8",
                             "--break-length", "3"}));
    // Without --output-dir the converter writes to its working directory, which is where video()
    // looks for 1.mp4.
    const ChildResult run = runChild(converter(), {"--video", "--video-size", "640x360", "1"},
                                     dir_->path());
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "openttd-openmsx is not installed";
  }
  static fs::path video() { return dir_->path() / "1.mp4"; }
  // Static because GoogleTest builds a new fixture object for each test, while the converted video
  // must outlive them all.
  static TempDir* dir_;
};
TempDir* SungVideo::dir_ = nullptr;

TEST_F(SungVideo, StreamsAreH264HighAndAacOfTheSoundsLength) {
  const nlohmann::json probe = testing::probeMedia(video());
  ASSERT_TRUE(probe.is_object());
  const auto& streams = probe["streams"];
  ASSERT_EQ(streams.size(), 2u);
  // Either order of the two streams is accepted, so each is picked by its type and not by its
  // index.
  const auto& picture = streams[0]["codec_type"] == "video" ? streams[0] : streams[1];
  const auto& sound = streams[0]["codec_type"] == "audio" ? streams[0] : streams[1];
  EXPECT_EQ(picture["codec_name"], "h264");
  EXPECT_EQ(picture["profile"], "High");
  EXPECT_EQ(picture["pix_fmt"], "yuv420p");
  EXPECT_EQ(picture["width"], 640);
  EXPECT_EQ(picture["height"], 360);
  EXPECT_EQ(picture["r_frame_rate"], "30/1");
  EXPECT_EQ(sound["codec_name"], "aac");
  EXPECT_EQ(sound["sample_rate"], "44100");
  EXPECT_EQ(sound["channels"], 2);
  // The expected length comes from a fresh conversion inside the test, so the video is measured
  // against the song and not against itself.
  const SongConversion song = convertFromArchive(dir_->path(), 1);
  const auto seconds = midiFileSeconds(song.midiFile);
  ASSERT_TRUE(seconds);
  const double audioSeconds = static_cast<double>(audioFrameCount(*seconds)) / kAudioSampleRate;
  // The container and the picture may be off by one picture at 30 per second, about 33 ms. The
  // sound gets only 2 ms, about 88 samples at 44100 Hz, which is far less than one AAC frame of
  // 1024 samples (23 ms), so a whole frame of padding would show.
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), audioSeconds, 1.0 / 30);
  EXPECT_NEAR(std::stod(picture["duration"].get<std::string>()), audioSeconds, 1.0 / 30);
  EXPECT_NEAR(std::stod(sound["duration"].get<std::string>()), audioSeconds, 0.002);
}

// Per syllable-sized word of one row of the karaoke screen (640x360: the
// upper row's words on luma rows 250-291, the lower row's on 294-335), the
// share of its bright pixels that are coloured (sung) rather than white
// (waiting): far from grey in chroma.
std::vector<double> sungShares(const YuvImage& picture, bool upperRow) {
  const int top = upperRow ? 250 : 294;
  const int bottom = upperRow ? 292 : 336;
  const int width = picture.width;
  // Both counts are kept per pixel column: text holds the bright pixels and sung those of them
  // that are coloured. Adding up over the height of the row leaves the blanks between words as
  // runs of empty columns.
  std::vector<int> text(static_cast<std::size_t>(width));
  std::vector<int> sung(static_cast<std::size_t>(width));
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < width; ++x) {
      if (picture.y[static_cast<std::size_t>(y * width + x)] < 100) continue;  // background, outline
      ++text[static_cast<std::size_t>(x)];
      // In yuv420p one chroma sample covers 2x2 luma pixels, so both coordinates are halved. At
      // width 640 the pixel x=11, y=251 uses sample 125 * 320 + 5 = 40005.
      const auto chroma = static_cast<std::size_t>(y / 2 * (width / 2) + x / 2);
      // Grey and white have both chroma values at 128, so the sum is the distance from grey. For
      // example u=90, v=160 gives 38 + 32 = 70 and counts as sung, while u=120, v=135 gives 15 and
      // counts as waiting.
      if (std::abs(picture.u[chroma] - 128) + std::abs(picture.v[chroma] - 128) > 60) {
        ++sung[static_cast<std::size_t>(x)];
      }
    }
  }
  constexpr int kWordGap = 6;  // a blank between words is wider than between letters
  return testing::markedShareOfWords(text, sung, kWordGap, 20);
}

TEST_F(SungVideo, EachSyllableLightsUpAtItsTimeAndTheNextWaits) {
  const SongConversion song = convertFromArchive(dir_->path(), 1);
  const LyricTimeline& timeline = song.timeline;
  ASSERT_GE(timeline.lines.size(), 2u);
  // Entry i of checks, times and pictures belong together: the syllable, the moment to look at and
  // the picture decoded there. Collecting all the times first lets one call fetch all the
  // pictures.
  struct Check {
    std::size_t line, syllable;
  };
  std::vector<double> times;
  std::vector<Check> checks;
  for (std::size_t l = 0; l < timeline.lines.size(); ++l) {
    const auto& syllables = timeline.lines[l].syllables;
    for (std::size_t s = 0; s < syllables.size(); ++s) {
      // A tenth of a second is three pictures at 30 per second, enough for the syllable to have
      // begun to colour.
      times.push_back(syllables[s].start + 0.1);
      checks.push_back({l, s});
    }
  }
  const auto pictures = testing::decodePicturesAt(video(), times);
  ASSERT_EQ(pictures.size(), times.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const auto [l, s] = checks[i];
    const TimedLine& line = timeline.lines[l];
    SCOPED_TRACE("line " + std::to_string(l) + " \"" + line.text() + "\", syllable " +
                 std::to_string(s) + " at " + std::to_string(times[i]) + " s");
    // Lines take turns on the screen: even ones are looked for in the upper row, odd ones in the
    // lower.
    const auto shares = sungShares(pictures[i], l % 2 == 0);
    // This must stop the test on a mismatch, since the checks below index shares by syllable
    // number. It also means that each syllable has to show up as a word of its own.
    ASSERT_EQ(shares.size(), line.syllables.size());
    // For syllable 2 of 5, words 0 and 1 must be over 0.8 sung, word 2 over 0.03 and word 3 under
    // 0.03; word 4 is not looked at. The limit is below 1 because pixels at the edge of a letter
    // share chroma samples with their surroundings.
    for (std::size_t k = 0; k < s; ++k) EXPECT_GT(shares[k], 0.8) << "syllable " << k << " sung";
    EXPECT_GT(shares[s], 0.03) << "syllable " << s << " lit";
    // The last syllable of a line has no next one to wait.
    if (s + 1 < shares.size()) {
      EXPECT_LT(shares[s + 1], 0.03) << "syllable " << s + 1 << " waits";
    }
  }
}

// RMS of each channel over windows of 20 ms.
std::vector<double> envelope(std::span<const float> samples) {
  // 20 ms at 44100 Hz are 882 sample frames, doubled for interleaved stereo. Left and right go
  // into the same sum, so each window yields one value.
  constexpr std::size_t kWindow = 2 * 882;
  std::vector<double> result;
  // A remainder shorter than a window is dropped, and input shorter than one window gives an empty
  // result.
  for (std::size_t start = 0; start + kWindow <= samples.size(); start += kWindow) {
    double sum = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) {
      const auto sample = static_cast<double>(samples[i]);
      sum += sample * sample;
    }
    result.push_back(std::sqrt(sum / kWindow));
  }
  return result;
}

TEST_F(SungVideo, SoundTrackIsTheSongsRender) {
  const SongConversion song = convertFromArchive(dir_->path(), 1);
  AudioRenderOptions options;
  options.soundFont = findDefaultSoundFont().value_or("");
  std::string error;
  const auto pcm = renderMidiToPcm16(song.midiFile, options, error);
  ASSERT_TRUE(pcm) << error;
  std::vector<float> rendered(pcm->size());
  // Scales 16-bit samples to the float range of the decoded sound: -32768 becomes -1.0 and 16384
  // becomes 0.5.
  for (std::size_t i = 0; i < pcm->size(); ++i) rendered[i] = (*pcm)[i] / 32768.0f;
  int rate = 0;
  const std::vector<float> decoded = testing::decodeAudio(video(), rate);
  ASSERT_EQ(rate, 44100);
  // The encoder works in frames of 1024 samples per channel, so the decoded sound may run over by
  // up to one stereo frame. It may not be shorter, because first() below needs at least
  // rendered.size() samples.
  ASSERT_GE(decoded.size(), rendered.size());
  ASSERT_LE(decoded.size(), rendered.size() + 2 * 1024);
  const auto expected = envelope(rendered);
  const auto actual = envelope(std::span<const float>(decoded).first(rendered.size()));
  ASSERT_EQ(expected.size(), actual.size());
  // AAC is lossy, so loudness curves are compared instead of samples. The normalised product is 1
  // for curves of the same shape whatever their level: a track at half volume would still score 1,
  // and it is the largest single difference, worst, that would catch it.
  double product = 0, expectedSquares = 0, actualSquares = 0, worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    product += expected[i] * actual[i];
    expectedSquares += expected[i] * expected[i];
    actualSquares += actual[i] * actual[i];
    worst = std::max(worst, std::abs(expected[i] - actual[i]));
  }
  // Two silent tracks would agree without proving anything, so the render itself must have some
  // level.
  EXPECT_GT(std::sqrt(expectedSquares / static_cast<double>(expected.size())), 0.01) << "not silent";
  EXPECT_GT(product / std::sqrt(expectedSquares * actualSquares), 0.999);
  EXPECT_LT(worst, 0.02);
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // directory_iterator gives no fixed order, and callers compare the result with lists written in
  // sorted order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VideoBatch, ArchiveConvertsOnTwoJobsAndResumesAfterAnInterrupt) {
  if (!fs::exists(kOpenMsx / "busy_schedule.mid")) GTEST_SKIP() << "openttd-openmsx is not installed";
  TempDir dir;
  ASSERT_TRUE(makeArchive(dir.path(), "busy_schedule.mid", 4, {"--seconds", "6", "--intro", "1"}));
  // With two jobs and four songs, other work can be under way when the first video appears.
  const std::vector<std::string> run = {"--all", "--video", "--video-size", "320x180", "-j2",
                                        "--output-dir", "out"};
  // Ctrl-C once the first video is there: the videos under way stop, and
  // nothing half-written is left.
  ChildOptions options;
  bool sent = false;
  // Polls for the first video while the converter runs. It returns true to go on waiting and false
  // once the signal is out, so that SIGINT is sent once.
  options.whileRunning = [&](pid_t pid) {
    if (!fs::exists(dir.path() / "out" / "1.mp4")) return true;
    ::kill(pid, SIGINT);
    sent = true;
    return false;
  };
  const ChildResult interrupted = runChild(converter(), run, dir.path(), options);
  // If the run ended before the signal was sent, the checks below would say nothing about an
  // interrupt.
  ASSERT_TRUE(sent);
  // 130 is the usual exit status for a run ended by Ctrl-C: 128 plus SIGINT's number, 2.
  EXPECT_EQ(interrupted.exitStatus, 130) << interrupted.output << interrupted.errors;
  EXPECT_NE(interrupted.output.find("Interrupted after"), std::string::npos) << interrupted.output;
  for (const std::string& name : filesIn(dir.path() / "out")) {
    EXPECT_TRUE(name.ends_with(".mid") || name.ends_with(".mp4")) << name;
  }
  const auto before = filesIn(dir.path() / "out");
  // Fewer than four videos shows that the run was really cut short and that the resumed one has
  // something left to do.
  EXPECT_LT(std::count_if(before.begin(), before.end(), [](const std::string& n) { return n.ends_with(".mp4"); }), 4);

  // The same arguments lead to the same output directory, where the resumed run finds the files
  // that were finished.
  std::vector<std::string> resume = run;
  resume.push_back("--skip-existing");
  const ChildResult resumed = runChild(converter(), resume, dir.path());
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.errors;
  // The numbers after Converted and Skipped are left open, since how many songs finish before the
  // interrupt depends on timing.
  EXPECT_NE(resumed.output.find("Songs:      4\nConverted:  "), std::string::npos) << resumed.output;
  EXPECT_NE(resumed.output.find("Skipped:    "), std::string::npos) << resumed.output;
  EXPECT_EQ(filesIn(dir.path() / "out"),
            (std::vector<std::string>{"1.mid", "1.mp4", "2.mid", "2.mp4", "3.mid", "3.mp4", "4.mid",
                                      "4.mp4"}));
}

TEST(VideoBatch, SongWithoutWordsGetsItsVideoAllTheSame) {
  if (!fs::exists(kOpenMsx / "busy_schedule.mid")) GTEST_SKIP() << "openttd-openmsx is not installed";
  TempDir dir;
  ASSERT_TRUE(makeArchive(dir.path(), "busy_schedule.mid", 1, {"--seconds", "3", "--no-words"}));
  const ChildResult result = runChild(converter(), {"--video", "--video-size", "320x180", "1"}, dir.path());
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  const nlohmann::json probe = testing::probeMedia(dir.path() / "1.mp4");
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(probe["streams"].size(), 2u);
  // The video must last longer than the 3 seconds asked for with --seconds.
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 3.0);
}

std::string fileText(const fs::path& path) {
  // Binary mode keeps the bytes unchanged. A file that can't be opened reads as an empty string,
  // which the caller has to rule out.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The video hands its sound on as the audio files: they are the bytes a run
// without --video renders, in every format, and the run says it made them.
TEST(VideoBatch, AudioFilesBesideTheVideoAreTheSameAsWithoutIt) {
  if (!fs::exists(kOpenMsx / "busy_schedule.mid")) GTEST_SKIP() << "openttd-openmsx is not installed";
  TempDir dir;
  ASSERT_TRUE(makeArchive(dir.path(), "busy_schedule.mid", 2, {"--seconds", "4", "--intro", "1"}));
  for (const char* format : {"mp3", "ogg"}) {
    SCOPED_TRACE(format);
    const std::string audio = std::string("--audio=") + format;
    const std::vector<std::string> alone = {"--all", audio, "--ultrastar", "-j2", "--output-dir", "alone"};
    // Same work as alone plus the video; -v brings out the progress messages that are searched
    // below.
    const std::vector<std::string> both = {"--all",    audio, "--ultrastar", "--video", "--video-size",
                                           "320x180", "-j2", "--output-dir", "both", "-v"};
    const ChildResult first = runChild(converter(), alone, dir.path());
    ASSERT_EQ(first.exitStatus, 0) << first.errors;
    const ChildResult second = runChild(converter(), both, dir.path());
    ASSERT_EQ(second.exitStatus, 0) << second.errors;
    EXPECT_NE(second.output.find("Making the karaoke video... Done\n"), std::string::npos) << second.output;
    // A separate audio rendering would announce itself with this text, so its absence shows that
    // the video's sound was used.
    EXPECT_EQ(second.output.find("Rendering the audio"), std::string::npos) << second.output;
    for (const std::string& song : {std::string("1"), std::string("2")}) {
      // For song 1 as mp3 these are 1.mp3, 1/1.mp3, 1/1.txt and 1.mid.
      for (const fs::path& name : {fs::path(song + "." + format), fs::path(song) / (song + "." + format),
                                  fs::path(song) / (song + ".txt"), fs::path(song + ".mid")}) {
        const std::string expected = fileText(dir.path() / "alone" / name);
        // Without this, a file missing from both directories would compare equal.
        ASSERT_FALSE(expected.empty()) << name;
        // Comparing inside EXPECT_TRUE keeps whole audio files out of the failure message, where
        // EXPECT_EQ would print them.
        EXPECT_TRUE(expected == fileText(dir.path() / "both" / name)) << name;
      }
      EXPECT_TRUE(fs::exists(dir.path() / "both" / (song + ".mp4")));
    }
    // The .mid and .txt names are the same for both formats, so files left from mp3 could
    // otherwise pass for the output of the ogg run.
    fs::remove_all(dir.path() / "alone");
    fs::remove_all(dir.path() / "both");
  }
}

TEST(VideoBatch, FullDiskStopsTheRunWithTheReasonAndLeavesNoFileOfTheSong) {
  if (!fs::exists(kOpenMsx / "busy_schedule.mid")) GTEST_SKIP() << "openttd-openmsx is not installed";
  TempDir dir;
  const fs::path disk = dir.path() / "disk";
  fs::create_directory(disk);
  // Room for the archive and the MIDI file, not for the video.
  if (::geteuid() != 0 || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "needs root to mount a small file system";
  }
  // The archive is made outside the small disk and only then copied, so that the source MIDI files
  // take none of its 64 KB.
  ASSERT_TRUE(makeArchive(dir.path(), "busy_schedule.mid", 1, {"--seconds", "4", "--intro", "1"}));
  fs::copy_file(dir.path() / "QENMUS00.KBX", disk / "QENMUS00.KBX");
  const ChildResult result = runChild(converter(), {"--video", "1"}, disk);
  // The listing must be taken before the unmount, because the contents of a tmpfs vanish with it.
  // MNT_DETACH detaches the mount even if something still holds it open.
  const std::vector<std::string> left = filesIn(disk);
  ::umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(result.exitStatus, 1);
  // A full disk fails every later song too: the run names the directory and
  // stops. The song's files appear together or not at all, so its MIDI file
  // goes with the video that did not fit.
  EXPECT_NE(result.errors.find("ZUM2MIDI: the current directory: Cannot write output file 1.mp4: "
                               "No space left on device; stopped at song 1\n"),
            std::string::npos)
      << result.errors;
  EXPECT_EQ(left, (std::vector<std::string>{"QENMUS00.KBX"}));
}

TEST(VideoOptions, UnusableSettingsAreRefusedBeforeAnyWork) {
  TempDir dir;
  std::ofstream(dir.path() / "notes.txt") << "not a picture\n";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string message;
  };
  // The directory holds no archive, yet each message is about the setting, which shows that the
  // settings are checked before the song is looked for.
  const Case cases[] = {
      {{"--video", "--video-size", "641x360", "1"}, {},
       "ZUM2MIDI: --video-size: \"641x360\" is not an even width and height from 16x16 to "
       "7680x4320, such as 1280x720\n"},
      {{"--video", "--background", "notes.txt", "1"}, {},
       "ZUM2MIDI: Cannot use the background image notes.txt: Invalid data found when processing "
       "input\n"},
      {{"--video", "--background", "none.png", "1"}, {},
       "ZUM2MIDI: Cannot use the background image none.png: No such file or directory\n"},
      {{"--video", "1"}, {{"FONTCONFIG_FILE", (dir.path() / "empty-fonts.conf").string()}},
       "ZUM2MIDI: No font for the words: neither DejaVu Sans nor Noto Sans is installed (Debian "
       "packages fonts-dejavu-core or fonts-noto-core)\n"},
  };
  // This fontconfig file names no font directories, so the last case finds no fonts however many
  // the machine has. The cases hold just its path, so it is enough to write it before the loop.
  std::ofstream(dir.path() / "empty-fonts.conf")
      << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    ChildOptions options;
    options.environment = c.environment;
    const ChildResult result = runChild(converter(), c.arguments, dir.path(), options);
    // Refused settings end with 2, unlike the 1 of a run that fails while converting, as on the
    // full disk.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
    // Only the test's own two files may be there after each case: a refused run creates nothing.
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"empty-fonts.conf", "notes.txt"}));
  }
}

}  // namespace
}  // namespace zum
