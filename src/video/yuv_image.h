// A picture in the encoder's own layout: 8-bit 4:2:0 (Y plane at full size,
// U and V at half width and height), limited range, BT.601 colours. Frames are
// composed in this layout so that nothing is converted per frame.
#pragma once

#include <cstdint>
#include <vector>

namespace zum {

struct YuvImage {
  int width = 0;   // even
  int height = 0;  // even
  std::vector<std::uint8_t> y;  // width * height
  std::vector<std::uint8_t> u;  // width/2 * height/2
  std::vector<std::uint8_t> v;  // width/2 * height/2

  YuvImage() = default;
  YuvImage(int w, int h)
      : width(w),
        height(h),
        y(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)),
        u(static_cast<std::size_t>(w / 2) * static_cast<std::size_t>(h / 2)),
        v(u.size()) {}
};

struct YuvColor {
  std::uint8_t y = 16;
  std::uint8_t u = 128;
  std::uint8_t v = 128;
};

// BT.601 limited range, as the encoder's stream is tagged.
YuvColor yuvFromRgb(int red, int green, int blue);

}  // namespace zum
