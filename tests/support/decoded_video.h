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

// The words of a band of the picture, from per-column counts of its text
// pixels and of those marked (sung, say): a word runs until gapColumns blank
// columns in a row; for each word of more than minPixels text pixels, the
// share of them that are marked.
inline std::vector<double> markedShareOfWords(const std::vector<int>& text,
                                              const std::vector<int>& marked, int gapColumns,
                                              int minPixels = 0) {
  const int width = static_cast<int>(text.size());
  std::vector<double> shares;
  for (int x = 0; x < width;) {
    if (text[static_cast<std::size_t>(x)] == 0) {
      ++x;
      continue;
    }
    int total = 0;
    int count = 0;
    for (int blank = 0; x < width && blank < gapColumns; ++x) {
      blank = text[static_cast<std::size_t>(x)] == 0 ? blank + 1 : 0;
      total += text[static_cast<std::size_t>(x)];
      count += marked[static_cast<std::size_t>(x)];
    }
    if (total > minPixels) shares.push_back(static_cast<double>(count) / total);
  }
  return shares;
}

// The names of the top-level boxes of an MP4 file's bytes, in order.
std::vector<std::string> topLevelBoxes(const std::string& bytes);

}  // namespace zum::testing
