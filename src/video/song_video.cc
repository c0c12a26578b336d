/*
 * Turns a MIDI song and its lyric timeline into an MP4 held in memory. prepareSongVideo comes
 * first and fills in the background and font, which makeSongVideo then only reads. makeSongVideo
 * measures the song, turns the timeline into a subtitle script and passes both to
 * encodeKaraokeVideo, which pulls the sound through WriterSink as it is rendered.
 */
#include "video/song_video.h"

#include "audio/audio_render.h"
#include "video/background.h"
#include "singalong/ass_subtitles.h"

namespace zum {

const char* const kVietnameseLetters =
    "AĂÂBCDĐEÊGHIKLMNOÔƠPQRSTUƯVXYaăâbcdđeêghiklmnoôơpqrstuưvxy"
    "ÀÁẢÃẠẰẮẲẴẶẦẤẨẪẬÈÉẺẼẸỀẾỂỄỆÌÍỈĨỊÒÓỎÕỌỒỐỔỖỘỜỚỞỠỢÙÚỦŨỤỪỨỬỮỰỲÝỶỸỴ"
    "àáảãạằắẳẵặầấẩẫậèéẻẽẹềếểễệìíỉĩịòóỏõọồốổỗộờớởỡợùúủũụừứửữựỳýỷỹỵ";

// The background is made for the video size set at this moment, and the encoder refuses one of
// another size, so a later change of size needs a new call. When only the font fails, the
// background has already been replaced.
bool prepareSongVideo(SongVideoSettings& settings, const std::string& backgroundPath,
                      std::string& error) {
  const VideoSettings& video = settings.video;
  if (backgroundPath.empty()) {
    settings.background =
        std::make_shared<const YuvImage>(makeGradientBackground(video.width, video.height));
  } else {
    std::string reason;
    auto image = loadBackgroundImage(backgroundPath, video.width, video.height, reason);
    if (!image) {
      error = "Cannot use the background image " + backgroundPath + ": " + reason;
      return false;
    }
    settings.background = std::make_shared<const YuvImage>(std::move(*image));
  }
  auto font = findLyricFont(kVietnameseLetters, error);
  if (!font) return false;
  settings.font = std::move(*font);
  return true;
}

namespace {

// Holds the writer by reference, so it must not outlive the produce call that creates it.
class WriterSink : public PcmSink {
 public:
  explicit WriterSink(const StereoWriter& write) : write_(write) {}
  bool write(std::span<const float> interleavedFrames) override { return write_(interleavedFrames); }

 private:
  const StereoWriter& write_;
};

}  // namespace

SongVideo makeSongVideo(ByteSpan midiFile, const LyricTimeline& timeline,
                        const SongVideoSettings& settings,
                        const std::function<bool(double)>& progress) {
  SongVideo result;
  const auto songSeconds = midiFileSeconds(midiFile);
  if (!songSeconds) {
    result.error = "the MIDI file image cannot be read for its sound";
    return result;
  }
  SoundTrack track;
  track.frames = audioFrameCount(*songSeconds);
  result.seconds = static_cast<double>(track.frames) / kAudioSampleRate;
  AudioRenderOptions render;
  render.soundFont = settings.soundFont;
  // Runs on a thread of its own during encodeKaraokeVideo and captures by reference, so midiFile
  // and render must stay alive and unchanged until that call returns.
  track.produce = [&](const StereoWriter& write, std::string& error) {
    WriterSink sink(write);
    return renderMidi(midiFile, render, sink, error);
  };
  // A song without words still gets its video: the background and the sound.
  std::string script = timelineToAss(timeline);
  if (script.empty()) script = "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\n";
  KaraokeVideoInput input;
  // Only a view of script, which therefore has to outlive the encoding.
  input.subtitles = script;
  input.audio = std::move(track);
  input.background = settings.background.get();
  input.font = settings.font.get();
  input.progress = progress;
  KaraokeVideo video = encodeKaraokeVideo(input, settings.video);
  // Copied before the check of ok, so that a caller can tell a stop it asked for from an error.
  result.stopped = video.stopped;
  if (!video.ok) {
    result.error = std::move(video.error);
    return result;
  }
  result.mp4 = std::move(video.mp4);
  return result;
}

}  // namespace zum
