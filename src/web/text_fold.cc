#include "web/text_fold.h"

#include <cstddef>
#include <optional>

#include "common/utf8.h"

namespace zum {

namespace {

// The base letter of each character of U+00C0..U+024F (Latin-1 Supplement
// and Latin Extended-A/B), '.' where there is none (Æ, ß, ×, ...).
// Made from the canonical decompositions; đ/Đ have none and are given as d.
constexpr std::string_view kLatinBases =
    "aaaaaa.ceeeeiiii.nooooo..uuuuy..aaaaaa.ceeeeiiii.nooooo..uuuuy.y"
    "aaaaaaccccccccddddeeeeeeeeeegggggggghh..iiiiiiiii...jjkk.llllll."
    "...nnnnnn...oooooo..rrrrrrsssssssstttt..uuuuuuuuuuuuwwyyyzzzzzz."
    "................................oo.............uu..............."
    ".............aaiioouuuuuuuuuu.aaaa....ggkkoooo..j...gg..nnaa...."
    "aaaaeeeeiiiioooorrrruuuusstt..hh......aaeeooooooooyy............"
    "................";
constexpr char32_t kLatinFirst = 0x00C0;

// The same for U+1E00..U+1EFF (Latin Extended Additional, where most
// Vietnamese letters with two marks live).
constexpr std::string_view kExtendedBases =
    "aabbbbbbccddddddddddeeeeeeeeeeffgghhhhhhhhhhiiiikkkkkkllllllllmm"
    "mmmmnnnnnnnnoooooooopppprrrrrrrrssssssssssttttttttuuuuuuuuuuvvvv"
    "wwwwwwwwwwxxxxyyzzzzzzhtwy......aaaaaaaaaaaaaaaaaaaaaaaaeeeeeeee"
    "eeeeeeeeiiiioooooooooooooooooooooooouuuuuuuuuuuuuuyyyyyyyy......";
constexpr char32_t kExtendedFirst = 0x1E00;

static_assert(kLatinBases.size() == 0x250 - kLatinFirst);
static_assert(kExtendedBases.size() == 0x100);

// The base letter of a character, or 0 when it has none in the tables.
char baseLetter(char32_t c) {
  if (c >= kLatinFirst && c < kLatinFirst + kLatinBases.size()) {
    const char base = kLatinBases[c - kLatinFirst];
    return base == '.' ? '\0' : base;
  }
  if (c >= kExtendedFirst && c < kExtendedFirst + kExtendedBases.size()) {
    const char base = kExtendedBases[c - kExtendedFirst];
    return base == '.' ? '\0' : base;
  }
  return '\0';
}

bool isSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
         c == 0x00A0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A);
}

}  // namespace

std::string foldForSearch(std::string_view utf8) {
  std::string key;
  key.reserve(utf8.size());
  bool pendingSpace = false;
  std::size_t at = 0;
  while (at < utf8.size()) {
    const std::optional<char32_t> decoded = decodeUtf8(utf8, at);
    if (!decoded) {
      ++at;
      continue;
    }
    const char32_t c = *decoded;
    if (isSpace(c)) {
      pendingSpace = !key.empty();
      continue;
    }
    if (c >= 0x0300 && c <= 0x036F) continue;  // a combining mark
    if (pendingSpace) {
      key.push_back(' ');
      pendingSpace = false;
    }
    if (c < 0x80) {
      key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else if (const char base = baseLetter(c); base != '\0') {
      key.push_back(base);
    } else {
      appendUtf8(key, c);
    }
  }
  return key;
}

}  // namespace zum
