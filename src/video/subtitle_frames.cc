/*
 * Draws karaoke words onto video frames that hold the background in 4:2:0. create sets up libass
 * with the fonts and the script; update asks it for the images of one moment, and compose puts
 * them into a frame buffer after wiping the words that buffer held before. The images pass between
 * the two through images_, so compose draws what the last update found, or the bare background
 * before any update. compose changes nothing in the object, so one update can go into several
 * buffers, each with its own covered rectangle. The background is held by reference and must
 * outlive the object.
 */
#include "video/subtitle_frames.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <ass/ass.h>
}

namespace zum {

namespace {

// x / 255 for x in 0 .. 255 * 255, rounded.
inline unsigned divide255(unsigned x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

// The two weights add up to 255, so the sum stays within 255 * 255, the range divide255 takes.
// Alpha 0 keeps under and alpha 255 gives over exactly.
inline std::uint8_t mixChannel(std::uint8_t under, std::uint8_t over, unsigned alpha) {
  return static_cast<std::uint8_t>(divide255(under * (255 - alpha) + over * alpha));
}

// Blends one libass image, a coverage bitmap in a single colour, into the three planes, clipped to
// the frame. Luma is mixed pixel by pixel, chroma once per 2 x 2 block.
void blendImage(const ASS_Image& image, const FramePlanes& planes, int width, int height) {
  // The low byte of an ASS_Image colour is transparency: 0 means solid, 255 invisible.
  const unsigned opacity = 255 - (image.color & 0xFF);
  if (opacity == 0 || image.w <= 0 || image.h <= 0) return;
  const YuvColor color = yuvFromRgb(static_cast<int>(image.color >> 24),
                                    static_cast<int>((image.color >> 16) & 0xFF),
                                    static_cast<int>((image.color >> 8) & 0xFF));
  // The clipped rectangle is in frame coordinates, right and bottom exclusive. An image may start
  // left of the frame or above it: at dst_x = -3, frame column 0 reads bitmap column 3.
  const int left = std::max(0, image.dst_x);
  const int top = std::max(0, image.dst_y);
  const int right = std::min(width, image.dst_x + image.w);
  const int bottom = std::min(height, image.dst_y + image.h);
  if (right <= left || bottom <= top) return;
  // The bitmap's row of a frame row, null outside the bitmap; its column x
  // is the frame's column x + dst_x.
  const auto bitmapRow = [&](int y) -> const unsigned char* {
    if (y < top || y >= bottom) return nullptr;
    return image.bitmap + static_cast<std::ptrdiff_t>(y - image.dst_y) * image.stride;
  };
  const int shift = image.dst_x;
  // Scales coverage by the image's opacity: coverage 128 at opacity 128 gives 64.
  const auto alphaOf = [opacity](unsigned coverage) {
    return opacity == 255 ? coverage : divide255(coverage * opacity);
  };
  for (int y = top; y < bottom; ++y) {
    const unsigned char* source = bitmapRow(y);
    std::uint8_t* row = planes.data[0] + static_cast<std::ptrdiff_t>(y) * planes.stride[0];
    for (int x = left; x < right; ++x) {
      const unsigned k = source[x - shift];
      if (k != 0) row[x] = mixChannel(row[x], color.y, alphaOf(k));
    }
  }
  // A chroma sample covers 2 x 2 frame pixels: the mean of their coverage.
  for (int cy = top / 2; cy < (bottom + 1) / 2; ++cy) {
    // When top is odd, the first chroma row has its upper frame row outside the bitmap, and when
    // bottom is odd the last one has its lower row outside; a null row adds no coverage.
    const unsigned char* upper = bitmapRow(2 * cy);
    const unsigned char* lower = bitmapRow(2 * cy + 1);
    std::uint8_t* rowU = planes.data[1] + static_cast<std::ptrdiff_t>(cy) * planes.stride[1];
    std::uint8_t* rowV = planes.data[2] + static_cast<std::ptrdiff_t>(cy) * planes.stride[2];
    const int first = left / 2;
    const int last = (right + 1) / 2;  // exclusive
    for (int cx = first; cx < last; ++cx) {
      const int x = 2 * cx;
      unsigned k = 0;
      if (x >= left && x + 1 < right) {
        if (upper != nullptr) k += unsigned{upper[x - shift]} + upper[x + 1 - shift];
        if (lower != nullptr) k += unsigned{lower[x - shift]} + lower[x + 1 - shift];
      } else {
        // The first or last column of an odd-placed bitmap: one pixel of the pair.
        const int inside = (x >= left ? x : x + 1) - shift;
        if (upper != nullptr) k += upper[inside];
        if (lower != nullptr) k += lower[inside];
      }
      if (k == 0) continue;
      // The sum is divided by four even when fewer pixels lie inside the bitmap, so edges get a
      // weaker tint. A solid bitmap starting at odd column 5 gives chroma column 2 a sum of 255 +
      // 255 = 510 and a coverage of 128; a full block gives 1022 / 4 = 255.
      const unsigned alpha = alphaOf((k + 2) / 4);
      rowU[cx] = mixChannel(rowU[cx], color.u, alpha);
      rowV[cx] = mixChannel(rowV[cx], color.v, alpha);
    }
  }
}

}  // namespace

// An early return destroys the half-built object, and the destructor frees just the handles set so
// far.
std::unique_ptr<SubtitleFrames> SubtitleFrames::create(std::string_view script,
                                                       const LyricFont& font,
                                                       const YuvImage& background,
                                                       std::string& error) {
  std::unique_ptr<SubtitleFrames> frames(new SubtitleFrames(background));
  frames->library_ = ass_library_init();
  if (frames->library_ == nullptr) {
    error = "libass cannot be set up";
    return nullptr;
  }
  // libass prints its messages to stderr unless a callback takes them; this one drops them.
  ass_set_message_cb(frames->library_, [](int, const char*, va_list, void*) {}, nullptr);
  for (const FontFile& file : font.files) {
    ass_add_font(frames->library_, file.path.c_str(), file.data.data(),
                 static_cast<int>(file.data.size()));
  }
  frames->renderer_ = ass_renderer_init(frames->library_);
  if (frames->renderer_ == nullptr) {
    error = "libass cannot be set up";
    return nullptr;
  }
  ass_set_frame_size(frames->renderer_, background.width, background.height);
  ass_set_storage_size(frames->renderer_, background.width, background.height);
  // The font files handed over above are the only fonts; whatever family
  // the script names falls back to the first of them.
  ass_set_fonts(frames->renderer_, nullptr, font.family.c_str(), ASS_FONTPROVIDER_NONE, nullptr, 0);
  // ass_read_memory takes a non-const buffer, so it gets a copy of the script.
  std::string text(script);
  frames->track_ = ass_read_memory(frames->library_, text.data(), text.size(), nullptr);
  if (frames->track_ == nullptr) {
    error = "libass cannot read the karaoke subtitles";
    return nullptr;
  }
  return frames;
}

// The track and the renderer were made from the library, so the library goes last.
SubtitleFrames::~SubtitleFrames() {
  if (track_ != nullptr) ass_free_track(track_);
  if (renderer_ != nullptr) ass_renderer_done(renderer_);
  if (library_ != nullptr) ass_library_done(library_);
}

// Copies a rectangle of the background back into the planes. Its edges must be even, as halving
// them gives the chroma rectangle, and inside the frame, as nothing is clipped here. Rows are
// copied one by one because a plane's stride may differ from the background's width.
void SubtitleFrames::restore(const FrameRect& rect, const FramePlanes& planes) const {
  const int width = background_.width;
  const auto length = static_cast<std::size_t>(rect.right - rect.left);
  for (int y = rect.top; y < rect.bottom; ++y) {
    std::memcpy(planes.data[0] + static_cast<std::ptrdiff_t>(y) * planes.stride[0] + rect.left,
                background_.y.data() + static_cast<std::ptrdiff_t>(y) * width + rect.left, length);
  }
  for (int y = rect.top / 2; y < rect.bottom / 2; ++y) {
    const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(y) * (width / 2) + rect.left / 2;
    std::memcpy(planes.data[1] + static_cast<std::ptrdiff_t>(y) * planes.stride[1] + rect.left / 2,
                background_.u.data() + from, length / 2);
    std::memcpy(planes.data[2] + static_cast<std::ptrdiff_t>(y) * planes.stride[2] + rect.left / 2,
                background_.v.data() + from, length / 2);
  }
}

bool SubtitleFrames::update(long long milliseconds) {
  int change = 0;
  images_ = ass_render_frame(renderer_, track_, milliseconds, &change);
  return change != 0;
}

void SubtitleFrames::compose(const FramePlanes& planes, FrameRect& covered) const {
  const int width = background_.width;
  const int height = background_.height;
  // The old words are wiped before covered is reset, as covered is the record of where they lie in
  // this buffer.
  restore(covered, planes);
  covered = {};
  // libass lists its images in drawing order, so they must be blended in that order for fills to
  // end up above their outlines.
  for (const ASS_Image* image = images_; image != nullptr; image = image->next) {
    if (image->w <= 0 || image->h <= 0) continue;
    // Widened outwards to even edges, so that a later restore reaches every chroma sample
    // blendImage touches, then cut to the frame. dst_x = 5 with w = 4 gives columns 4 to 10, the
    // right one exclusive.
    const FrameRect area{std::clamp(image->dst_x & ~1, 0, width),
                         std::clamp(image->dst_y & ~1, 0, height),
                         std::clamp((image->dst_x + image->w + 1) & ~1, 0, width),
                         std::clamp((image->dst_y + image->h + 1) & ~1, 0, height)};
    if (area.empty()) continue;
    // One bounding box for all images; background between them is copied again by the next
    // restore, which changes nothing.
    covered = covered.empty()
                  ? area
                  : FrameRect{std::min(covered.left, area.left), std::min(covered.top, area.top),
                              std::max(covered.right, area.right),
                              std::max(covered.bottom, area.bottom)};
    blendImage(*image, planes, width, height);
  }
}

}  // namespace zum
