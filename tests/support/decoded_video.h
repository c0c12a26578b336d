// Reading back an MP4 in the tests: what ffprobe says of its streams, its
// pictures at chosen times and its sound, decoded with the FFmpeg libraries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "video/yuv_image.h"

namespace zum::testing {

// ffprobe's JSON (-show_streams -show_format) of the file; null when ffprobe
// cannot be run or fails.
nlohmann::json probeMedia(const std::filesystem::path& file);

// The decoded pictures shown at each of the times (seconds, ascending).
std::vector<YuvImage> decodePicturesAt(const std::filesystem::path& file,
                                       const std::vector<double>& seconds);

// The audio, interleaved stereo at its own rate; sampleRate set.
std::vector<float> decodeAudio(const std::filesystem::path& file, int& sampleRate);

// The names of the top-level boxes of an MP4 file's bytes, in order.
std::vector<std::string> topLevelBoxes(const std::string& bytes);

}  // namespace zum::testing
