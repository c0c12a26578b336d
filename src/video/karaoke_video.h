// A karaoke video in memory: the words of a karaoke subtitle script drawn
// over a background by libass, encoded with libx264 (H.264 High, 4:2:0), and
// the song's audio encoded as AAC, both muxed into an MP4 whose index (moov)
// comes before the media data, so that it plays while it streams. Nothing
// touches the disk: the caller writes the bytes where they belong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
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
  // libx264's speed and quality. The karaoke screen is flat colours and
  // mostly still, where motion search and partition analysis buy little:
  // the fastest preset with CABAC, the 8x8 transform (High profile) and the
  // deblocking filter back on gives files within 5% of "veryfast" at this
  // quality, 1.6 times as fast (a 720p minute of steady singing: 3.5 s
  // against 6.0 s on two cores, 2.4 MB against 1.7 MB; "veryfast" itself
  // is barely 10 times real time there).
  std::string preset = "ultrafast";
  int crf = 23;
  std::string x264Params = "cabac=1:8x8dct=1:deblock=1";  // "key=value:key=value"
  int threads = 0;  // encoder threads; 0: as many as the cores the process may run on
  int audioBitRate = 160000;
};

// The sound track: interleaved stereo frames (left, right, left, ...) of
// floats in -1 .. 1 at 44.1 kHz. produce hands them to write in order, in
// chunks of any size, and is run on a thread of its own beside the video
// (a render can feed the encoder as it goes, never held whole). write
// returns false once the encoding stopped; produce then returns false too.
using StereoWriter = std::function<bool(std::span<const float> interleaved)>;
struct SoundTrack {
  std::size_t frames = 0;  // in all; the video lasts as long
  std::function<bool(const StereoWriter& write, std::string& error)> produce;
};

// A sound track of samples held in memory.
SoundTrack soundTrackOf(std::span<const float> interleaved);

struct KaraokeVideoInput {
  std::string_view subtitles;  // the Advanced SubStation Alpha script
  SoundTrack audio;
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
