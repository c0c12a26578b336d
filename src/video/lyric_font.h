// The font the words are drawn in. The karaoke subtitles name DejaVu Sans;
// where it is missing Noto Sans stands in. Both hold every Vietnamese letter.
// The font files are found through fontconfig once and handed to libass as
// its only fonts, so a frame never depends on what else is installed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zum {

struct FontFile {
  std::string path;
  std::string data;  // the file's bytes
};

struct LyricFont {
  std::string family;       // "DejaVu Sans" or "Noto Sans"
  std::vector<FontFile> files;  // regular first, then bold where there is one
};

// Finds DejaVu Sans or Noto Sans and checks that it has a glyph for every
// letter of text (UTF-8). None, with error set to a message naming the
// packages to install, when neither is there or a letter is missing.
std::optional<std::shared_ptr<const LyricFont>> findLyricFont(std::string_view text,
                                                              std::string& error);

}  // namespace zum
