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

// The render's samples to the video's sound track and, when there is one,
// to an audio file's encoder. An encoder that fails is left out from then on
// (its failure is the audio file's, not the video's).
class WriterSink : public PcmSink {
 public:
  WriterSink(const StereoWriter& write, AudioEncoder* copy) : write_(write), copy_(copy) {}
  bool write(std::span<const float> interleavedFrames) override {
    if (copy_ != nullptr && !copy_->write(interleavedFrames)) {
      copyFailed_ = true;
      copy_ = nullptr;
    }
    return write_(interleavedFrames);
  }
  bool copyFailed() const { return copyFailed_; }

 private:
  const StereoWriter& write_;
  AudioEncoder* copy_;
  bool copyFailed_ = false;
};

}  // namespace

SongVideo makeSongVideo(ByteSpan midiFile, const LyricTimeline& timeline,
                        const SongVideoSettings& settings,
                        const std::function<bool(double)>& progress,
                        std::optional<AudioFormat> audioFormat) {
  SongVideo result;
  std::unique_ptr<AudioEncoder> encoder;
  // An encoder that cannot start leaves the audio file out, not the video.
  if (audioFormat) encoder = AudioEncoder::create(*audioFormat, result.audioError);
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
  bool copyFailed = false;
  track.produce = [&](const StereoWriter& write, std::string& error) {
    WriterSink sink(write, encoder.get());
    const bool rendered = renderMidi(midiFile, render, sink, error);
    copyFailed = sink.copyFailed();
    return rendered;
  };
  // A song without words still gets its video: the background and the sound.
  std::string script = timelineToAss(timeline);
  if (script.empty()) script = "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\n";
  KaraokeVideoInput input;
  input.subtitles = script;
  input.audio = std::move(track);
  input.background = settings.background.get();
  input.font = settings.font.get();
  input.progress = progress;
  KaraokeVideo video = encodeKaraokeVideo(input, settings.video);
  result.stopped = video.stopped;
  if (!video.ok) {
    result.error = std::move(video.error);
    return result;
  }
  result.mp4 = std::move(video.mp4);
  if (encoder) {
    // An encoder that refused samples keeps its reason for finish.
    result.audio = encoder->finish(result.audioError);
    if (!result.audio && result.audioError.empty() && copyFailed) {
      result.audioError = "the audio encoder stopped";
    }
  }
  return result;
}

}  // namespace zum
