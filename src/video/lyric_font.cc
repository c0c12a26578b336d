/*
 * Looks up an installed font through fontconfig that can draw a given text, and loads its files
 * into memory. findLyricFont tries the families of kFamilies in order: matchFamily finds the
 * regular file, its charset is checked against the text, and readWhole loads the bytes. A family
 * that is absent or lacks a letter gives way to the next, while a regular file that cannot be read
 * ends the search with an error.
 */
#include "video/lyric_font.h"

#include <fontconfig/fontconfig.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <strings.h>

#include "common/utf8.h"

namespace zum {

namespace {

constexpr const char* kFamilies[] = {"DejaVu Sans", "Noto Sans"};
constexpr const char* kPackages = "fonts-dejavu-core or fonts-noto-core";

// Whoever receives a Match with a non-empty path must destroy pattern, and only after the last use
// of charset. With an empty path there is nothing to release.
struct Match {
  std::string path;
  FcCharSet* charset = nullptr;  // owned by pattern
  FcPattern* pattern = nullptr;
};

// The installed file of family with the given weight; empty when fontconfig
// would only give some other family.
Match matchFamily(const char* family, int weight) {
  Match match;
  FcPattern* wanted = FcPatternCreate();
  FcPatternAddString(wanted, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(wanted, FC_WEIGHT, weight);
  FcPatternAddInteger(wanted, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, wanted, FcMatchPattern);
  FcDefaultSubstitute(wanted);
  FcResult result = FcResultNoMatch;
  FcPattern* found = FcFontMatch(nullptr, wanted, &result);
  FcPatternDestroy(wanted);
  if (found == nullptr) return match;
  FcChar8* foundFamily = nullptr;
  FcChar8* file = nullptr;
  int foundWeight = 0;
  // FcFontMatch gives the nearest font it has, so a result does not prove that the family is
  // installed; hence the name check. The weight need only fall on the same side of bold: a medium
  // face passes for regular, but a regular face is turned down when bold was asked for.
  if (FcPatternGetString(found, FC_FAMILY, 0, &foundFamily) == FcResultMatch &&
      FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch &&
      FcPatternGetInteger(found, FC_WEIGHT, 0, &foundWeight) == FcResultMatch &&
      strcasecmp(reinterpret_cast<const char*>(foundFamily), family) == 0 &&
      (foundWeight >= FC_WEIGHT_BOLD) == (weight >= FC_WEIGHT_BOLD)) {
    match.path = reinterpret_cast<const char*>(file);
    FcPatternGetCharSet(found, FC_CHARSET, 0, &match.charset);
    match.pattern = found;
    return match;
  }
  FcPatternDestroy(found);
  return match;
}

bool readWhole(const std::string& path, std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  data = std::move(bytes).str();
  return in.good() || in.eof();
}

}  // namespace

std::optional<std::shared_ptr<const LyricFont>> findLyricFont(std::string_view text,
                                                              std::string& error) {
  // One lock is held for the whole search, file reading included, so concurrent callers take turns
  // with fontconfig's shared state.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  if (FcInit() == FcFalse) {
    error = "fontconfig cannot be set up, so no font can be found for the words";
    return std::nullopt;
  }
  std::string lacking;
  for (const char* family : kFamilies) {
    Match regular = matchFamily(family, FC_WEIGHT_REGULAR);
    if (regular.path.empty()) continue;
    // Every letter the words use, spaces and line breaks aside.
    char32_t missing = 0;
    std::size_t at = 0;
    while (at < text.size() && missing == 0) {
      const auto decoded = decodeUtf8(text, at);
      // A byte that does not decode is stepped over and looked up as U+FFFD, so malformed text
      // cannot stall the loop.
      if (!decoded) ++at;
      const char32_t letter = decoded.value_or(U'\uFFFD');
      if (letter > U' ' && regular.charset != nullptr &&
          FcCharSetHasChar(regular.charset, static_cast<FcChar32>(letter)) == FcFalse) {
        missing = letter;
      }
    }
    if (missing != 0) {
      lacking = std::string(family) + " (" + regular.path + ") has no glyph for " +
                codePointNames(std::u32string(1, missing));
      FcPatternDestroy(regular.pattern);
      continue;
    }
    auto font = std::make_shared<LyricFont>();
    font->family = family;
    FontFile file{regular.path, {}};
    // The path was copied into file above, so the pattern that owns the original string can go.
    FcPatternDestroy(regular.pattern);
    if (!readWhole(file.path, file.data)) {
      error = "Cannot read the font file " + file.path;
      return std::nullopt;
    }
    font->files.push_back(std::move(file));
    // Bold is optional: if it is not found or cannot be read, the font is returned with its
    // regular file alone.
    Match bold = matchFamily(family, FC_WEIGHT_BOLD);
    if (!bold.path.empty()) {
      FontFile boldFile{bold.path, {}};
      FcPatternDestroy(bold.pattern);
      if (readWhole(boldFile.path, boldFile.data)) font->files.push_back(std::move(boldFile));
    }
    return std::shared_ptr<const LyricFont>(std::move(font));
  }
  error = lacking.empty()
              ? std::string("No font for the words: neither DejaVu Sans nor Noto Sans is installed "
                            "(Debian packages ") + kPackages + ")"
              : "No font holds every letter of the words: " + lacking + " (install " + kPackages +
                    ")";
  return std::nullopt;
}

}  // namespace zum
