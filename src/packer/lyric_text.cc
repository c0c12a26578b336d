/*
 * Lyric bytes become characters here, and characters become archive codes. An encoding is either
 * named by the user and checked by parseLyricSourceEncoding or picked by detectLyricEncoding,
 * which decodes the same bytes under five candidates and keeps the reading with the best
 * vietnameseScore. decodeLyricBytes then gives one code point string whatever the source, with
 * U+FFFD for what it cannot read. archiveCodesFor takes such a string and looks up each base
 * letter together with its combining marks. Apart from the VNI table, built once and then only
 * read, the functions share nothing but constants.
 */
#include "packer/lyric_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>

#include "common/utf8.h"
#include "lyrics/lyric_transcoder.h"
#include "lyrics/lyric_unicode.h"

namespace zum {

namespace {

const LyricTextEncoding kUtf8{LyricSourceEncoding::kUtf8, {}};
const LyricTextEncoding kLatin1{LyricSourceEncoding::kLatin1, {}};

// Changes A to Z only and ignores the locale, so an option value compares the same on every
// system.
std::string lowerAscii(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes in an iconv encoding to characters; a byte it cannot read gives
// U+FFFD and the reading goes on after it.
std::u32string decodeWithIconv(std::string_view bytes, const std::string& name) {
  std::u32string out;
  const iconv_t handle = iconv_open("UTF-8", name.c_str());
  if (handle == reinterpret_cast<iconv_t>(-1)) {
    // An encoding iconv lacks gives one U+FFFD per byte. vietnameseScore takes one off for each,
    // and no Latin-1 reading of the same bytes can score lower, so such a candidate never wins the
    // detection.
    out.assign(bytes.size(), U'\uFFFD');
    return out;
  }
  std::string utf8;
  std::string buffer(bytes.size() * 4 + 64, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  for (;;) {
    char* at = buffer.data();
    std::size_t outLeft = buffer.size();
    // iconv moves in and inLeft past what it has read, so each round goes on from there with an
    // empty buffer. Once no input is left the null pointer asks it to write out what it still
    // holds; that happens for empty input, or when the buffer filled up at the last byte.
    const std::size_t result = iconv(handle, inLeft != 0 ? &in : nullptr, &inLeft, &at, &outLeft);
    utf8.append(buffer.data(), buffer.size() - outLeft);
    if (result != static_cast<std::size_t>(-1)) {
      if (inLeft == 0) {
        // Flush what a composing decoder still holds.
        at = buffer.data();
        outLeft = buffer.size();
        iconv(handle, nullptr, nullptr, &at, &outLeft);
        utf8.append(buffer.data(), buffer.size() - outLeft);
        break;
      }
      continue;
    }
    // The buffer was full; its content is already in utf8, so the next round simply goes on.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: skip the byte.
    utf8 += "\xEF\xBF\xBD";
    ++in;
    --inLeft;
    if (inLeft == 0) break;
  }
  iconv_close(handle);
  std::size_t at = 0;
  while (at < utf8.size()) {
    const auto c = decodeUtf8(utf8, at);
    if (c) {
      out.push_back(*c);
    } else {
      out.push_back(0xFFFD);
      // On a failed read the position is moved on here, otherwise the loop would never end.
      ++at;
    }
  }
  return out;
}

// The twelve Vietnamese vowels (rows) with their six tones (columns: none,
// grave, acute, hook, tilde, dot), lower case then upper case.
constexpr std::u32string_view kVowels[] = {
    U"aàáảãạ", U"ăằắẳẵặ", U"âầấẩẫậ", U"eèéẻẽẹ", U"êềếểễệ", U"iìíỉĩị",
    U"oòóỏõọ", U"ôồốổỗộ", U"ơờớởỡợ", U"uùúủũụ", U"ưừứửữự", U"yỳýỷỹỵ",
    U"AÀÁẢÃẠ", U"ĂẰẮẲẴẶ", U"ÂẦẤẨẪẬ", U"EÈÉẺẼẸ", U"ÊỀẾỂỄỆ", U"IÌÍỈĨỊ",
    U"OÒÓỎÕỌ", U"ÔỒỐỔỖỘ", U"ƠỜỚỞỠỢ", U"UÙÚỦŨỤ", U"ƯỪỨỬỮỰ", U"YỲÝỶỸỴ",
};
// In the order of the tone columns of kVowels, so an index here is a tone number; entry 0 stands
// for no tone and is never searched for.
constexpr char32_t kCombiningTones[] = {0, 0x300, 0x301, 0x309, 0x303, 0x323};

// The vowel's row (0..11, lower-case row) and tone; none for a non-vowel.
std::optional<std::pair<int, int>> vowelOf(char32_t c) {
  for (int row = 0; row < 24; ++row) {
    const std::size_t tone = kVowels[row].find(c);
    // Rows 12 to 23 are the upper-case forms of rows 0 to 11, so the remainder folds the case: Ế
    // is in row 16, column 2, and gives row 4 (ê), tone 2.
    if (tone != std::u32string_view::npos) return std::make_pair(row % 12, static_cast<int>(tone));
  }
  return std::nullopt;
}

// Accented vowels need no case here, because vietnameseScore hands over only letters that vowelOf
// did not find. Any other letter comes back unchanged and is then judged foreign.
char32_t lowerLetter(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  if (c == U'Đ') return U'đ';
  return c;
}

// Digits, spaces and punctuation end a word. The signs × (0xD7) and ÷ (0xF7) lie among the Latin
// letters and are taken out by hand.
bool isWordCharacter(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  if (c >= 0x300 && c < 0x370) return true;  // combining marks
  if (c >= 0xC0 && c != 0xD7 && c != 0xF7 && c < 0x250) return true;  // Latin letters
  return c >= 0x1E00 && c < 0x1F00;
}

// The vowel groups Vietnamese spells (tones left off), with the glides that
// end some of them.
constexpr std::u32string_view kVowelGroups[] = {
    U"a",   U"ă",   U"â",   U"e",   U"ê",   U"i",   U"o",   U"ô",   U"ơ",   U"u",   U"ư",
    U"y",   U"ai",  U"ao",  U"au",  U"ay",  U"âu",  U"ây",  U"eo",  U"êu",  U"ia",  U"iê",
    U"iu",  U"oa",  U"oă",  U"oe",  U"oi",  U"ôi",  U"ơi",  U"oo",  U"ua",  U"uâ",  U"uê",
    U"ui",  U"uô",  U"uơ",  U"ươ",  U"ưa",  U"ưi",  U"ưu",  U"uy",  U"yê",  U"iêu", U"oai",
    U"oay", U"oeo", U"uây", U"uôi", U"ươi", U"ươu", U"uya", U"uyê", U"uyu", U"yêu", U"oao",
    U"uai", U"uao", U"uay", U"uoi", U"ưai", U"uêu", U"uơi",
};
// The empty entry is for words that begin with their vowel. isSyllable tries every entry that
// fits, so the order does not decide the result.
constexpr std::u32string_view kInitials[] = {
    U"ngh", U"ch", U"gh", U"gi", U"kh", U"ng", U"nh", U"ph", U"qu", U"th", U"tr",
    U"b",   U"c",  U"d",  U"đ",  U"g",  U"h",  U"k",  U"l",  U"m",  U"n",  U"p",
    U"r",   U"s",  U"t",  U"v",  U"x",  U"",
};
constexpr std::u32string_view kFinals[] = {U"", U"c", U"ch", U"m", U"n", U"ng", U"nh", U"p", U"t"};

bool startsWith(std::u32string_view text, std::u32string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A word (letters only, composed, lower case, tones taken off into tones)
// as initial + vowel group + final.
bool isSyllable(std::u32string_view word, int tones) {
  // The longest spelling has seven letters, as in "nghiêng": ngh + iê + ng.
  if (tones > 1 || word.empty() || word.size() > 7) return false;
  for (const std::u32string_view initial : kInitials) {
    // A fitting initial that leads nowhere must not end the search: "gi" takes all of the word
    // "gi" and leaves no vowel, but "g" leaves "i", which is a known group.
    if (!startsWith(word, initial)) continue;
    const std::u32string_view rest = word.substr(initial.size());
    for (const std::u32string_view final : kFinals) {
      // The final must leave at least one letter for the vowel group.
      if (rest.size() <= final.size() || rest.substr(rest.size() - final.size()) != final) continue;
      const std::u32string_view group = rest.substr(0, rest.size() - final.size());
      for (const std::u32string_view known : kVowelGroups) {
        if (group == known) return true;
      }
    }
  }
  return false;
}

// VNI as the converter writes it: the archive table's bytes of each code
// (two bytes before one) read back as that code's letter, so that even the
// codes whose VNI bytes spell two other letters come back; other bytes as
// VNI letters.
std::u32string decodeVni(std::string_view bytes) {
  // Built on the first call and shared by later ones; C++ makes this initialisation safe when
  // several threads arrive together.
  static const auto table = [] {
    std::map<std::string, char32_t> letters;
    for (int code = 0; code < 256; ++code) {
      std::uint8_t vni[8];
      const int size = lookupLyricChar(static_cast<std::uint8_t>(code), vni);
      const std::string_view utf8 = lyricCodeUtf8(static_cast<std::uint8_t>(code));
      const auto letter = decodeUtf8(utf8);
      // Only codes with a two-byte form and a single character go in. Where two codes have the
      // same bytes, emplace keeps the lower code's letter.
      if (size != 2 || !letter || letter->size() != 1) continue;
      letters.emplace(std::string(reinterpret_cast<const char*>(vni), 2), letter->front());
    }
    return letters;
  }();
  std::u32string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (at + 1 < bytes.size()) {
      const auto found = table.find(std::string(bytes.substr(at, 2)));
      if (found != table.end()) {
        out.push_back(found->second);
        at += 2;
        continue;
      }
    }
    // Passed on alone, so that the byte cannot be joined with its neighbour into a pair the table
    // does not hold.
    const std::string text =
        vniToUtf8(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), 1));
    out += decodeUtf8(text).value_or(U"\uFFFD");
    ++at;
  }
  return out;
}

}  // namespace

std::optional<LyricTextEncoding> parseLyricSourceEncoding(std::string_view name) {
  const std::string lower = lowerAscii(name);
  if (lower == "auto") return LyricTextEncoding{};
  if (lower == "utf-8" || lower == "utf8") return kUtf8;
  if (lower == "vni") return LyricTextEncoding{LyricSourceEncoding::kVni, {}};
  if (lower == "latin-1" || lower == "latin1") return kLatin1;
  // A slash is refused because iconv takes suffixes such as //IGNORE after the name, which would
  // change how unreadable bytes are handled.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  // Opened only to learn whether iconv knows the name; decodeWithIconv opens it again for each
  // text.
  const iconv_t handle = iconv_open("UTF-8", std::string(name).c_str());
  if (handle == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  iconv_close(handle);
  return LyricTextEncoding{LyricSourceEncoding::kIconv, std::string(name)};
}

std::string lyricSourceEncodingName(const LyricTextEncoding& encoding) {
  switch (encoding.kind) {
    case LyricSourceEncoding::kAuto: return "auto";
    case LyricSourceEncoding::kUtf8: return "UTF-8";
    case LyricSourceEncoding::kVni: return "VNI";
    case LyricSourceEncoding::kLatin1: return "Latin-1";
    case LyricSourceEncoding::kIconv: return encoding.iconvName;
  }
  return "?";
}

long vietnameseScore(std::u32string_view text) {
  long score = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!isWordCharacter(text[at])) {
      // U+FFFD and the control characters 0x80 to 0x9F are signs of a wrong encoding and cost a
      // point each, even outside a word.
      if (text[at] == 0xFFFD || (text[at] >= 0x80 && text[at] < 0xA0)) --score;
      ++at;
      continue;
    }
    std::u32string word;
    int tones = 0;
    bool beyondAscii = false;
    bool foreign = false;
    for (; at < text.size() && isWordCharacter(text[at]); ++at) {
      const char32_t c = text[at];
      if (c >= 0x80) beyondAscii = true;
      if (c >= 0x300 && c < 0x370) {
        // A combining tone on the vowel before it.
        int tone = 0;
        for (int t = 1; t < 6; ++t) tone = kCombiningTones[t] == c ? t : tone;
        // Only a tone mark on a vowel is accepted. word.back() is that vowel with its tone already
        // taken off, so a second tone on it still passes here but raises tones to 2, which
        // isSyllable rejects.
        if (tone == 0 || word.empty() || !vowelOf(word.back())) {
          foreign = true;
        } else {
          ++tones;
        }
        continue;
      }
      if (const auto vowel = vowelOf(c)) {
        tones += vowel->second != 0 ? 1 : 0;
        // Column 0 is the vowel without its tone, in lower case, as kVowelGroups spells it: ệ adds
        // ê to the word and one to tones.
        word.push_back(kVowels[vowel->first][0]);
      } else {
        const char32_t lower = lowerLetter(c);
        if ((lower < U'a' || lower > U'z') && lower != U'đ') foreign = true;
        word.push_back(lower);
      }
    }
    // Plain ASCII words read the same in every candidate and say nothing about the encoding.
    if (!beyondAscii) continue;
    // "Việt" becomes "viêt" with one tone, splits into v + iê + t and adds one; "café" becomes
    // "cafe", fits no split and takes one off.
    score += !foreign && isSyllable(word, tones) ? 1 : -1;
  }
  return score;
}

LyricTextEncoding detectLyricEncoding(std::string_view bytes) {
  bool high = false;
  for (const char c : bytes) high = high || static_cast<unsigned char>(c) > 0x7F;
  if (!high || isValidUtf8(bytes)) return kUtf8;
  // Latin-1 first: it wins every tie (text the others read the same way).
  const LyricTextEncoding candidates[] = {
      kLatin1,
      {LyricSourceEncoding::kVni, {}},
      {LyricSourceEncoding::kIconv, "CP1258"},
      {LyricSourceEncoding::kIconv, "VISCII"},
      {LyricSourceEncoding::kIconv, "TCVN5712-1"},
  };
  LyricTextEncoding best = kLatin1;
  long bestScore = 0;
  bool first = true;
  for (const LyricTextEncoding& candidate : candidates) {
    const long score = vietnameseScore(decodeLyricBytes(bytes, candidate));
    // The first candidate is taken whatever its score, since all may be negative: with Latin-1 at
    // -5 and VNI at -2, VNI must win, although neither beats the starting 0.
    if (first || score > bestScore) {
      best = candidate;
      bestScore = score;
      first = false;
    }
  }
  return best;
}

std::u32string decodeLyricBytes(std::string_view bytes, const LyricTextEncoding& encoding) {
  std::u32string out;
  switch (encoding.kind) {
    // Nothing is detected here: kAuto is read as UTF-8, so a caller has to run detectLyricEncoding
    // first.
    case LyricSourceEncoding::kAuto:
    case LyricSourceEncoding::kUtf8: {
      std::size_t at = 0;
      while (at < bytes.size()) {
        const auto c = decodeUtf8(bytes, at);
        if (c) {
          out.push_back(*c);
        } else {
          out.push_back(0xFFFD);
          ++at;
        }
      }
      break;
    }
    case LyricSourceEncoding::kVni:
      out = decodeVni(bytes);
      break;
    case LyricSourceEncoding::kLatin1:
      // The cast keeps a byte such as 0xE9 at 0xE9 where char is signed. Bytes 0x80 to 0x9F stay
      // control characters, which vietnameseScore counts against this reading.
      for (const char c : bytes) out.push_back(static_cast<unsigned char>(c));
      break;
    case LyricSourceEncoding::kIconv:
      out = decodeWithIconv(bytes, encoding.iconvName);
      break;
  }
  return out;
}

ArchiveText archiveCodesFor(std::u32string_view text) {
  ArchiveText result;
  std::size_t at = 0;
  while (at < text.size()) {
    // The first code point is taken whatever it is, so a mark with no letter before it forms a
    // character of its own and the loop always moves on.
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= 0x300 && text[end] < 0x370) ++end;
    const std::u32string_view character = text.substr(at, end - at);
    const char32_t first = character.front();
    std::optional<std::uint8_t> code;
    if (character.size() == 1 && first == U'\t') {
      // A tab becomes a space; other lone control characters get no lookup and are counted as
      // missing.
      code = ' ';
    } else if (character.size() > 1 || (first >= 0x20 && first != 0x7F)) {
      code = archiveCodeForUtf8(encodeUtf8(character));
    }
    if (code) {
      result.codes.push_back(*code);
    } else {
      ++result.missing[std::u32string(character)];
    }
    at = end;
  }
  return result;
}

}  // namespace zum
