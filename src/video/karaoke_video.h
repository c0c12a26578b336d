// A karaoke video in memory: the words of a karaoke subtitle script drawn
// over a background by libass, encoded with libx264 (H.264 High, 4:2:0), and
// the song's audio encoded as AAC, both muxed into an MP4 whose index (moov)
// comes before the media data, so that it plays while it streams. Nothing
// touches the disk: the caller writes the bytes where they belong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "video/lyric_font.h"
#include "video/yuv_image.h"

namespace zum {

struct VideoSettings {
  int width = 1280;  // even
  int height = 720;  // even
  int fps = 30;
  // libx264's speed and quality: the karaoke screen is mostly still, with
  // flat colours, so a fast preset loses little at this quality.
  std::string preset = "veryfast";
  int crf = 23;
  int threads = 0;  // encoder threads; 0: as many as the cores the process may run on
  int audioBitRate = 160000;
};

// Interleaved stereo samples (left, right, left, ...), floats in -1 .. 1.
struct StereoSamples {
  const float* samples = nullptr;
  std::size_t frames = 0;  // samples per channel
  int sampleRate = 44100;
};

struct KaraokeVideoInput {
  std::string_view subtitles;  // the Advanced SubStation Alpha script
  StereoSamples audio;         // the length of the audio is the length of the video
  const YuvImage* background = nullptr;  // of the settings' size
  const LyricFont* font = nullptr;
  // Called now and then with the share done (0 .. 1); returning false stops
  // the encoding (the result then fails with stopped set).
  std::function<bool(double)> progress;
};

struct KaraokeVideo {
  bool ok = false;
  bool stopped = false;
  std::string error;  // why it failed
  Bytes mp4;
  std::size_t frames = 0;       // video frames in the file
  std::size_t framesDrawn = 0;  // of which had to be drawn anew (the others repeat the one before)
};

KaraokeVideo encodeKaraokeVideo(const KaraokeVideoInput& input, const VideoSettings& settings);

}  // namespace zum
