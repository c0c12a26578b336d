// What the converter leaves to its companion program, zum2midi-media: the
// sound (--audio, --ultrastar's audio), the karaoke video (--video) and the
// web app (--serve). ZUM2MIDI links none of their libraries, so the plain
// command starts as fast as a small program can; given an option that needs
// them, it runs zum2midi-media with the same arguments, and that program
// runs the same command line with a MediaSupport that can do them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "driver/cli.h"
#include "driver/exit_status.h"
#include "lyrics/lyric_timeline.h"
#include "singalong/singalong_outputs.h"

namespace zum {

// The settings of --video as given, checked by VideoPreparer.
struct VideoRequest {
  std::string size = "1280x720";  // WxH
  int fps = 30;
  std::string background;  // empty: the gradient
  std::string soundFont;   // empty: the first General MIDI SoundFont Debian installs
};

struct MadeVideo {
  std::optional<Bytes> mp4;  // none when it failed or was stopped
  std::string error;
  bool stopped = false;  // progress asked it to stop
  // The audio file asked for beside it, from the same render; none with
  // audioError set when it could not be encoded.
  std::optional<Bytes> audio;
  std::string audioError;
};

// Makes the karaoke video of every song of a run, with what they share set
// up once.
class SongVideoMaker {
 public:
  virtual ~SongVideoMaker() = default;
  // progress is called now and then with the share done; false stops it.
  // With audioFormat the sound is also encoded as an audio file of that
  // format (what renderAudio would give), so the song is rendered once.
  virtual MadeVideo make(ByteSpan midiFile, const LyricTimeline& timeline,
                         const std::function<bool(double)>& progress,
                         std::optional<AudioFormat> audioFormat) const = 0;
};

struct MediaSupport {
  AudioRenderer renderAudio = nullptr;
  // The SoundFont to use (singalong/singalong_outputs.h's resolveSoundFont).
  std::optional<std::string> (*resolveSoundFont)(const std::string& named,
                                                 std::string& error) = nullptr;
  // Checks the video's settings before any song is touched; none with error
  // set to the user's message.
  std::unique_ptr<SongVideoMaker> (*prepareVideo)(const VideoRequest& request,
                                                  std::string& error) = nullptr;
  ExitStatus (*serve)(const ServeRequest& request) = nullptr;
};

// Runs zum2midi-media, from the folder of the running program (never found
// through PATH), with these arguments in place of this program's; returns
// only when it cannot be run, after saying why on standard error.
ExitStatus runMediaProgram(int argumentCount, const char* const* arguments);

}  // namespace zum
