/*
 * Gathers the audio renderer, the SoundFont lookup, the video preparation and the web server into
 * one table of functions for the command line. A video takes two stages: prepareVideo checks the
 * request and resolves what it names, then hands back a maker that owns the finished settings.
 * Each later make call renders from those stored settings and passes the result on.
 */
#include "media/media_support.h"

#include <cstdio>

#include "audio/audio_render.h"
#include "video/song_video.h"
#include "web/web_command.h"

namespace zum {

namespace {

class KaraokeVideoMaker : public SongVideoMaker {
 public:
  explicit KaraokeVideoMaker(SongVideoSettings settings) : settings_(std::move(settings)) {}

  MadeVideo make(ByteSpan midiFile, const LyricTimeline& timeline,
                 const std::function<bool(double)>& progress,
                 std::optional<AudioFormat> audioFormat) const override {
    SongVideo video = makeSongVideo(midiFile, timeline, settings_, progress, audioFormat);
    return {std::move(video.mp4), std::move(video.error), video.stopped, std::move(video.audio),
            std::move(video.audioError)};
  }

 private:
  SongVideoSettings settings_;
};

// The video's size, rate, background, font and SoundFont; none with error
// set for one that cannot be used.
std::unique_ptr<SongVideoMaker> prepareVideo(const VideoRequest& request, std::string& error) {
  int width = 0;
  int height = 0;
  char end = 0;
  // The trailing %c catches leftover text: "1280x720" converts two items and passes, while
  // "1280x720p" converts three and is refused.
  if (std::sscanf(request.size.c_str(), "%dx%d%c", &width, &height, &end) != 2 || width < 16 ||
      height < 16 || width > 7680 || height > 4320 || width % 2 != 0 || height % 2 != 0) {
    error = "--video-size: \"" + request.size +
            "\" is not an even width and height from 16x16 to 7680x4320, such as 1280x720";
    return nullptr;
  }
  SongVideoSettings video;
  video.video.width = width;
  video.video.height = height;
  video.video.fps = request.fps;
  const auto soundFont = resolveSoundFont(request.soundFont, error);
  if (!soundFont) return nullptr;
  video.soundFont = *soundFont;
  if (!prepareSongVideo(video, request.background, error)) return nullptr;
  return std::make_unique<KaraokeVideoMaker>(std::move(video));
}

}  // namespace

const MediaSupport& fullMediaSupport() {
  // Built on the first call and kept until the program ends, so the address that main passes on
  // stays valid.
  static const MediaSupport support{renderMidiToAudio, resolveSoundFont, prepareVideo,
                                    runWebServer};
  return support;
}

}  // namespace zum
