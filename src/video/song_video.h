// The karaoke video of one converted song: its MIDI file image rendered to
// sound through a SoundFont, its timeline of the words turned into the
// karaoke screen, both encoded into an MP4 in memory. The batch calls this
// for every song and writes the bytes beside the song's other files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_render.h"
#include "common/bytes.h"
#include "lyrics/lyric_timeline.h"
#include "video/karaoke_video.h"
#include "video/lyric_font.h"
#include "video/yuv_image.h"

namespace zum {

// What every song's video shares, set up once before a run.
struct SongVideoSettings {
  VideoSettings video;
  std::shared_ptr<const YuvImage> background;  // of the video's size
  std::shared_ptr<const LyricFont> font;
  std::string soundFont;
};

// Every letter Vietnamese lyrics use, for checking the font before a run.
extern const char* const kVietnameseLetters;

// Sets up the shared parts: the background (the gradient, or the image at
// backgroundPath) and the font. False with error set to a message for the
// user when the image or the font cannot be used.
bool prepareSongVideo(SongVideoSettings& settings, const std::string& backgroundPath,
                      std::string& error);

struct SongVideo {
  std::optional<Bytes> mp4;  // none when it failed or was stopped
  std::string error;
  bool stopped = false;
  double seconds = 0;  // its length
  // The sound track also as an audio file, when one was asked for: the same
  // bytes renderMidiToAudio gives, from the same render. None with
  // audioError set when its encoder failed.
  std::optional<Bytes> audio;
  std::string audioError;
};

// progress is called now and then with the share done; false stops it.
// With audioFormat, the render is also encoded as an audio file of that
// format, so a song that needs both is rendered once.
SongVideo makeSongVideo(ByteSpan midiFile, const LyricTimeline& timeline,
                        const SongVideoSettings& settings,
                        const std::function<bool(double)>& progress = {},
                        std::optional<AudioFormat> audioFormat = std::nullopt);

}  // namespace zum
