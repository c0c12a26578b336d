// The words of a frame: an Advanced SubStation Alpha script rendered by
// libass at a time and blended over the background in 4:2:0, in place.
//
// Only what changes is touched: libass says whether a frame differs from the
// one before (its detect_change), and when it does, only the rectangle the
// words a frame buffer last held covered is restored from the background
// before the new words are drawn. An unchanged frame costs one call into
// libass and nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "video/lyric_font.h"
#include "video/yuv_image.h"

struct ass_library;
struct ass_renderer;
struct ass_track;
struct ass_image;

namespace zum {

// Three planes of a frame being composed (the encoder's frame buffers).
struct FramePlanes {
  std::uint8_t* data[3] = {};
  int stride[3] = {};
};

// A rectangle of a frame, even-aligned, right and bottom exclusive.
struct FrameRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

class SubtitleFrames {
 public:
  // None, with error set, when libass cannot read the script.
  static std::unique_ptr<SubtitleFrames> create(std::string_view script, const LyricFont& font,
                                                const YuvImage& background, std::string& error);
  ~SubtitleFrames();
  SubtitleFrames(const SubtitleFrames&) = delete;
  SubtitleFrames& operator=(const SubtitleFrames&) = delete;

  // Renders the words at the time; false when they look as they did at the
  // time before.
  bool update(long long milliseconds);

  // Turns planes holding the background with words over `covered` into the
  // background with the words of the last update; covered becomes what the
  // new words cover. A full rectangle fills planes of any content.
  void compose(const FramePlanes& planes, FrameRect& covered) const;

  FrameRect wholeFrame() const { return {0, 0, background_.width, background_.height}; }

 private:
  explicit SubtitleFrames(const YuvImage& background) : background_(background) {}
  void restore(const FrameRect& rect, const FramePlanes& planes) const;

  const YuvImage& background_;
  ass_library* library_ = nullptr;
  ass_renderer* renderer_ = nullptr;
  ass_track* track_ = nullptr;
  ass_image* images_ = nullptr;  // of the last update, owned by the renderer
};

}  // namespace zum
