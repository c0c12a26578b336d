/*
 * Translates between format names and AudioFormat values. Both functions must list the same
 * formats, or a name would not survive the round trip.
 */
#include "audio/audio_render.h"

namespace zum {

// Matching is exact: "MP3" gives nullopt.
std::optional<AudioFormat> parseAudioFormat(std::string_view name) {
  if (name == "mp3") return AudioFormat::kMp3;
  if (name == "ogg") return AudioFormat::kOgg;
  if (name == "flac") return AudioFormat::kFlac;
  if (name == "wav") return AudioFormat::kWav;
  return std::nullopt;
}

const char* audioExtension(AudioFormat format) {
  switch (format) {
    case AudioFormat::kMp3:
      return "mp3";
    case AudioFormat::kOgg:
      return "ogg";
    case AudioFormat::kFlac:
      return "flac";
    case AudioFormat::kWav:
      return "wav";
  }
  return "mp3";
}

}  // namespace zum
