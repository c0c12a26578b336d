#include "video/karaoke_video.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "decoded_video.h"
#include "process.h"
#include "video/background.h"

namespace zum {
namespace {

using testing::TempDir;

// Three syllables, gold once sung over white, no outline, so that a text
// pixel's colour says whether its syllable was sung: "la" from 0.5 s, "lo"
// from 1.0 s, "li" from 1.5 s, each half a second long.
constexpr const char* kScript = R"([Script Info]
ScriptType: v4.00+
PlayResX: 320
PlayResY: 180
WrapStyle: 2

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Sing,DejaVu Sans,30,&H0000D7FF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,2,10,10,30,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.30,0:00:02.50,Sing,,0,0,0,,{\kf20}{\kf50}la   {\kf50}lo   {\kf50}lị
)";
constexpr double kSyllableStarts[] = {0.5, 1.0, 1.5};

// A chord whose loudness swells from silence and falls back twice a second,
// so that its envelope has a shape to compare.
std::vector<float> makeAudio(std::size_t frames) {
  std::vector<float> samples(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    const double swell = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 2 * t);
    const double tone = std::sin(2 * std::numbers::pi * 440 * t) + 0.5 * std::sin(2 * std::numbers::pi * 660 * t);
    samples[2 * i] = static_cast<float>(0.4 * swell * tone);
    samples[2 * i + 1] = static_cast<float>(0.3 * swell * tone);
  }
  return samples;
}

struct Encoded {
  KaraokeVideo video;
  std::vector<float> audio;
  std::filesystem::path file;
};

Encoded encode(const TempDir& dir, const VideoSettings& settings, double seconds,
               const char* script = kScript) {
  std::string error;
  const auto font = findLyricFont("lị", error);
  EXPECT_TRUE(font) << error;
  const YuvImage background = makeGradientBackground(settings.width, settings.height);
  Encoded encoded;
  encoded.audio = makeAudio(static_cast<std::size_t>(seconds * 44100));
  KaraokeVideoInput input;
  input.subtitles = script;
  input.audio = soundTrackOf(encoded.audio);
  input.background = &background;
  input.font = font ? font->get() : nullptr;
  encoded.video = encodeKaraokeVideo(input, settings);
  EXPECT_TRUE(encoded.video.ok) << encoded.video.error;
  encoded.file = dir.path() / "song.mp4";
  std::ofstream(encoded.file, std::ios::binary)
      .write(reinterpret_cast<const char*>(encoded.video.mp4.data()),
             static_cast<std::streamsize>(encoded.video.mp4.size()));
  return encoded;
}

VideoSettings smallSettings(int width, int height, int fps) {
  VideoSettings settings;
  settings.width = width;
  settings.height = height;
  settings.fps = fps;
  settings.threads = 2;
  return settings;
}

TEST(KaraokeVideo, StreamsAreWhatPlayersExpect) {
  struct Case {
    int width, height, fps;
    double seconds;
  };
  for (const Case c : {Case{320, 180, 30, 2.7}, Case{256, 144, 25, 3.01}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
    TempDir dir;
    const Encoded encoded = encode(dir, smallSettings(c.width, c.height, c.fps), c.seconds);
    const nlohmann::json probe = testing::probeMedia(encoded.file);
    ASSERT_TRUE(probe.is_object());
    ASSERT_EQ(probe["streams"].size(), 2u);
    const auto& video = probe["streams"][0]["codec_type"] == "video" ? probe["streams"][0]
                                                                     : probe["streams"][1];
    const auto& audio = probe["streams"][0]["codec_type"] == "audio" ? probe["streams"][0]
                                                                     : probe["streams"][1];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["width"], c.width);
    EXPECT_EQ(video["height"], c.height);
    EXPECT_EQ(video["r_frame_rate"], std::to_string(c.fps) + "/1");
    EXPECT_EQ(video["avg_frame_rate"], std::to_string(c.fps) + "/1");
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "44100");
    EXPECT_EQ(audio["channels"], 2);
    const double audioSeconds = static_cast<double>(encoded.audio.size() / 2) / 44100;
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), audioSeconds,
                1.0 / c.fps);
    EXPECT_NEAR(std::stod(video["duration"].get<std::string>()), audioSeconds, 1.0 / c.fps);
    EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), audioSeconds, 0.001);
    EXPECT_EQ(encoded.video.frames,
              static_cast<std::size_t>(std::ceil(audioSeconds * c.fps - 1e-9)));
    // The index first, so that a player starts before the file is all there.
    const auto boxes = testing::topLevelBoxes(testing::readFileBytes(encoded.file));
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);
  }
}

// Columns of the lyric band holding words, split into runs at blank columns:
// one run per syllable. For each, the share of its pixels that are gold.
std::vector<double> goldShareOfEachWord(const YuvImage& picture, const YuvImage& background) {
  const int width = picture.width / 2;
  const int top = picture.height / 4;  // the band of the words (lower three quarters)
  std::vector<int> text(static_cast<std::size_t>(width));
  std::vector<int> gold(static_cast<std::size_t>(width));
  for (int row = top; row < picture.height / 2; ++row) {
    for (int x = 0; x < width; ++x) {
      const std::size_t at = static_cast<std::size_t>(row * width + x);
      const int u = picture.u[at];
      const int luma = picture.y[static_cast<std::size_t>(2 * row * picture.width + 2 * x)];
      const int under = background.y[static_cast<std::size_t>(2 * row * picture.width + 2 * x)];
      if (luma - under > 120) {
        ++text[static_cast<std::size_t>(x)];
        if (u < 90) ++gold[static_cast<std::size_t>(x)];
      }
    }
  }
  // Letters of a word are at most a few pixels apart; the words are three
  // spaces apart.
  constexpr int kWordGap = 5;
  return testing::markedShareOfWords(text, gold, kWordGap);
}

TEST(KaraokeVideo, EachSyllableLightsUpAsItIsSungAndTheNextWaits) {
  TempDir dir;
  const VideoSettings settings = smallSettings(320, 180, 30);
  const Encoded encoded = encode(dir, settings, 2.7);
  std::vector<double> times = {0.4};  // shown, nothing sung yet
  for (const double start : kSyllableStarts) times.push_back(start + 0.1);
  times.push_back(2.2);  // all sung
  const auto pictures = testing::decodePicturesAt(encoded.file, times);
  ASSERT_EQ(pictures.size(), times.size());
  const YuvImage background = makeGradientBackground(settings.width, settings.height);
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE("at " + std::to_string(times[i]) + " s");
    const auto shares = goldShareOfEachWord(pictures[i], background);
    ASSERT_EQ(shares.size(), 3u);
    for (std::size_t word = 0; word < 3; ++word) {
      const std::size_t singing = i;  // 1-based syllable being sung at times[i]
      if (i == times.size() - 1 || word + 1 < singing) {
        EXPECT_GT(shares[word], 0.8) << "word " << word << " should be sung";
      } else if (word + 1 == singing) {
        EXPECT_GT(shares[word], 0.02) << "word " << word << " should be filling";
        EXPECT_LT(shares[word], 0.6) << "word " << word << " should be filling";
      } else {
        EXPECT_LT(shares[word], 0.02) << "word " << word << " should wait";
      }
    }
  }
}

// RMS over windows of 20 ms.
std::vector<double> envelope(const std::vector<float>& samples, std::size_t channel) {
  constexpr std::size_t kWindow = 882;
  std::vector<double> result;
  for (std::size_t start = 0; (start + kWindow) * 2 <= samples.size(); start += kWindow) {
    double sum = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) {
      const auto s = static_cast<double>(samples[2 * i + channel]);
      sum += s * s;
    }
    result.push_back(std::sqrt(sum / kWindow));
  }
  return result;
}

TEST(KaraokeVideo, SoundTrackIsTheAudioGiven) {
  TempDir dir;
  const Encoded encoded = encode(dir, smallSettings(320, 180, 30), 3.0);
  int sampleRate = 0;
  const std::vector<float> decoded = testing::decodeAudio(encoded.file, sampleRate);
  EXPECT_EQ(sampleRate, 44100);
  // The decoder gives the last AAC frame whole (up to 1,024 samples past
  // the end); the file's edit list, which players follow, ends it in time.
  ASSERT_GE(decoded.size(), encoded.audio.size());
  ASSERT_LE(decoded.size(), encoded.audio.size() + 2 * 1024);
  for (std::size_t channel = 0; channel < 2; ++channel) {
    const auto expected = envelope(encoded.audio, channel);
    const auto actual =
        envelope(std::vector<float>(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(encoded.audio.size())), channel);
    ASSERT_EQ(expected.size(), actual.size());
    double worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      worst = std::max(worst, std::abs(expected[i] - actual[i]));
    }

    // The swell goes from silence to about 0.3 RMS in 250 ms: a shift of
    // one window would show as a difference of about 0.05.
    EXPECT_LT(worst, 0.01) << "channel " << channel;
  }
}

TEST(KaraokeVideo, StillFramesAreNotDrawnAgain) {
  TempDir dir;
  // Words that appear at 1 s and stay, unchanging, to the end at 4 s.
  const std::string still = std::string(kScript).substr(0, std::string(kScript).find("Dialogue:")) +
                            "Dialogue: 0,0:00:01.00,0:00:09.00,Sing,,0,0,0,,still\n";
  const Encoded encoded = encode(dir, smallSettings(320, 180, 30), 4.0, still.c_str());
  EXPECT_EQ(encoded.video.frames, 120u);
  // The first frame (background only) and the one where the words appear.
  EXPECT_EQ(encoded.video.framesDrawn, 2u);
  const auto pictures = testing::decodePicturesAt(encoded.file, {0.5, 3.9});
  ASSERT_EQ(pictures.size(), 2u);
  const YuvImage background = makeGradientBackground(320, 180);
  EXPECT_EQ(goldShareOfEachWord(pictures[0], background).size(), 0u);
  EXPECT_EQ(goldShareOfEachWord(pictures[1], background).size(), 1u);
}

TEST(KaraokeVideo, RefusesWhatCannotBeEncoded) {
  std::string error;
  const auto font = findLyricFont("a", error);
  ASSERT_TRUE(font) << error;
  const YuvImage background = makeGradientBackground(320, 180);
  const std::vector<float> audio = makeAudio(4410);
  KaraokeVideoInput input;
  input.subtitles = kScript;
  input.audio = soundTrackOf(audio);
  input.background = &background;
  input.font = font->get();
  VideoSettings odd = smallSettings(321, 180, 30);
  EXPECT_EQ(encodeKaraokeVideo(input, odd).error,
            "the video size must be even and the frame rate positive");
  VideoSettings other = smallSettings(640, 360, 30);
  EXPECT_EQ(encodeKaraokeVideo(input, other).error,
            "no background of the video's size, or no font");
  const std::vector<float> longer = makeAudio(3 * 44100);
  input.audio = soundTrackOf(longer);
  input.progress = [](double done) { return done < 0.5; };
  const KaraokeVideo stopped = encodeKaraokeVideo(input, smallSettings(320, 180, 30));
  EXPECT_FALSE(stopped.ok);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.mp4.empty());
}

}  // namespace
}  // namespace zum
