// The words of a frame: an Advanced SubStation Alpha script rendered by
// libass at a time and blended over the background in 4:2:0, in place.
//
// Only what changes is touched: libass says whether a frame differs from the
// one before (its detect_change), and when it does, only the rectangle the
// previous words covered is restored from the background before the new words
// are drawn. An unchanged frame costs one call into libass and nothing else.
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

namespace zum {

// Three planes of a frame being composed (the encoder's frame buffers).
struct FramePlanes {
  std::uint8_t* data[3] = {};
  int stride[3] = {};
};

class SubtitleFrames {
 public:
  // None, with error set, when libass cannot read the script.
  static std::unique_ptr<SubtitleFrames> create(std::string_view script, const LyricFont& font,
                                                const YuvImage& background, std::string& error);
  ~SubtitleFrames();
  SubtitleFrames(const SubtitleFrames&) = delete;
  SubtitleFrames& operator=(const SubtitleFrames&) = delete;

  // Fills planes with the background (the first call, or after the planes
  // were replaced: fresh) and the words at the time. Returns false when the
  // picture is the one the planes already hold.
  bool draw(long long milliseconds, const FramePlanes& planes, bool fresh);

 private:
  explicit SubtitleFrames(const YuvImage& background) : background_(background) {}
  struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;  // even, right and bottom exclusive
    bool empty() const { return right <= left || bottom <= top; }
  };
  void restore(const Rect& rect, const FramePlanes& planes) const;

  const YuvImage& background_;
  ass_library* library_ = nullptr;
  ass_renderer* renderer_ = nullptr;
  ass_track* track_ = nullptr;
  Rect drawn_;  // what the words of the planes' picture cover
};

}  // namespace zum
