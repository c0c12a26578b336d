// The picture behind the words: a calm gradient of the video's size, or an
// image of the user's own scaled to cover the frame (cropped, never stretched).
#pragma once

#include <optional>
#include <string>

#include "video/yuv_image.h"

namespace zum {

// A vertical gradient from deep blue at the top to dark violet at the
// bottom, dark enough for white and coloured words to stand out.
YuvImage makeGradientBackground(int width, int height);

// Decodes the image file (PNG, JPEG, BMP and whatever else the FFmpeg
// libraries read) and scales it to cover width x height. None, with error set
// to the reason, when it cannot be read or holds no picture.
std::optional<YuvImage> loadBackgroundImage(const std::string& path, int width, int height,
                                            std::string& error);

}  // namespace zum
