#include "lyrics/lyric_transcoder.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

#include <set>
#include <string>
#include <vector>

namespace zum {
namespace {

Bytes lookup(std::uint8_t code) {
  std::uint8_t out[2] = {0, 0};
  const int count = lookupLyricChar(code, out);
  return Bytes(out, out + count);
}

std::string letterOf(std::uint8_t code) { return vniToUtf8(lookup(code)); }

std::vector<char32_t> codePoints(const std::string& utf8) {
  const auto points = decodeUtf8(utf8);
  EXPECT_TRUE(points) << utf8;
  return points ? std::vector<char32_t>(points->begin(), points->end()) : std::vector<char32_t>{};
}

std::vector<std::string> characters(const std::string& utf8) {
  std::vector<std::string> out;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out.emplace_back();
    out.back().push_back(c);
  }
  return out;
}

struct TranscodeCase {
  std::uint8_t code;
  Bytes bytes;
  std::string console;
};

TEST(TranscodeLyricChar, BytesCountAndEcho) {
  const TranscodeCase cases[] = {
      {0x41, {0x41}, "A"},
      {0x5F, {0x41, 0xD9}, "A"},        // two bytes, echoes the base letter
      {0x7B, {0x41, 0xCB}, "A"},        // ASCII punctuation code reused for a letter
      {0xA4, {0xF6, 0xF9}, ""},         // first byte above the echo range
      {0xCD, {0xD4, 0xD9}, ""},
      {0x8D, {0xEC}, ""},
      {0xF2, {0xFF}, ""},
      {0x8C, {0x8C}, "*8C*"},           // unknown codes above 0x7A are marked
      {0xB3, {0xB3}, "*B3*"},
      {0x7F, {0x7F}, "*7F*"},
      {0x0D, {0x0D}, "\n"},
      {0x0A, {0x0A}, ""},
      {0x00, {0x00}, ""},
      {0x7A, {0x7A}, ""},               // z: no echo, no marker
      {0x79, {0x79}, "y"},              // last echoed byte
      {0x20, {0x20}, " "},
      {0x1F, {0x1F}, ""},
  };
  for (const TranscodeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int{c.code});
    StringConsole console;
    std::uint8_t out[2] = {0, 0};
    const int count = transcodeLyricChar(c.code, out, console);
    EXPECT_EQ(Bytes(out, out + count), c.bytes);
    EXPECT_EQ(console.text(), c.console);
  }
}

TEST(TranscodeLyricChar, AgreesWithLookupForEveryCode) {
  for (int code = 0; code < 256; ++code) {
    StringConsole console;
    std::uint8_t out[2] = {0, 0};
    const int count = transcodeLyricChar(static_cast<std::uint8_t>(code), out, console);
    EXPECT_EQ(Bytes(out, out + count), lookup(static_cast<std::uint8_t>(code))) << code;
  }
}

TEST(LyricTable, ShapeOfTheTable) {
  std::set<int> passThrough;
  int oneByte = 0;
  int twoByte = 0;
  for (int code = 0; code < 256; ++code) {
    const Bytes bytes = lookup(static_cast<std::uint8_t>(code));
    ASSERT_TRUE(bytes.size() == 1 || bytes.size() == 2) << code;
    if (bytes == Bytes{static_cast<std::uint8_t>(code)}) {
      passThrough.insert(code);
    } else if (bytes.size() == 1) {
      ++oneByte;
    } else {
      ++twoByte;
    }
  }
  std::set<int> expected;
  for (int code = 0x00; code <= 0x5E; ++code) expected.insert(code);
  for (int code = 0x61; code <= 0x7A; ++code) expected.insert(code);
  expected.insert({0x7F, 0x8C, 0xB3});
  EXPECT_EQ(passThrough, expected);
  EXPECT_EQ(oneByte, 17);
  EXPECT_EQ(twoByte, 115);
}

// Every table code with the letter it spells, read off the VNI bytes.
TEST(LyricTable, EveryCodeSpellsItsLetter) {
  struct Letter {
    std::uint8_t code;
    const char* text;
  };
  const Letter letters[] = {
      {0x5F, "Á"}, {0x60, "À"}, {0x7B, "Ặ"}, {0x7C, "Ả"}, {0x7D, "Ã"}, {0x7E, "Ạ"},
      {0x80, "Ấ"}, {0x81, "ẻ"}, {0x82, "é"}, {0x83, "â"}, {0x84, "ẽ"}, {0x85, "à"},
      {0x86, "ẹ"}, {0x87, "Ầ"}, {0x88, "ê"}, {0x89, "ế"}, {0x8A, "è"}, {0x8B, "ề"},
      {0x8D, "ì"}, {0x8E, "ể"}, {0x8F, "ễ"}, {0x90, "AÌ"}, {0x91, "ỏ"}, {0x92, "õ"},
      {0x93, "ô"}, {0x94, "ọ"}, {0x95, "ò"}, {0x96, "ố"}, {0x97, "ù"}, {0x98, "ồ"},
      {0x99, "ổ"}, {0x9A, "ỗ"}, {0x9B, "ộ"}, {0x9C, "ủ"}, {0x9D, "ũ"}, {0x9E, "ụ"},
      {0x9F, "ư"}, {0xA0, "á"}, {0xA1, "í"}, {0xA2, "ó"}, {0xA3, "ú"}, {0xA4, "ứ"},
      {0xA5, "ừ"}, {0xA6, "ử"}, {0xA7, "ữ"}, {0xA8, "ự"}, {0xA9, "ỉ"}, {0xAA, "ĩ"},
      {0xAB, "ị"}, {0xAC, "ệ"}, {0xAD, "đ"}, {0xAE, "Đ"}, {0xAF, "Ậ"}, {0xB0, "Ắ"},
      {0xB1, "Ằ"}, {0xB2, "Ẳ"}, {0xB4, "É"}, {0xB5, "È"}, {0xB6, "Ẻ"}, {0xB7, "Ẽ"},
      {0xB8, "Ẹ"}, {0xB9, "Ế"}, {0xBA, "Ề"}, {0xBB, "Ể"}, {0xBC, "Ễ"}, {0xBD, "Ệ"},
      {0xBE, "Í"}, {0xBF, "Ì"}, {0xC0, "Ỉ"}, {0xC1, "Ĩ"}, {0xC2, "Ị"}, {0xC3, "Ó"},
      {0xC4, "Ò"}, {0xC5, "Ỏ"}, {0xC6, "Õ"}, {0xC7, "Ọ"}, {0xC8, "Ố"}, {0xC9, "Ồ"},
      {0xCA, "Ổ"}, {0xCB, "Ỗ"}, {0xCC, "Ộ"}, {0xCD, "Ớ"}, {0xCE, "Ờ"}, {0xCF, "Ở"},
      {0xD0, "Ỡ"}, {0xD1, "Ợ"}, {0xD2, "Ú"}, {0xD3, "Ù"}, {0xD4, "Ủ"}, {0xD5, "Ũ"},
      {0xD6, "Ụ"}, {0xD7, "Ứ"}, {0xD8, "Ừ"}, {0xD9, "Ử"}, {0xDA, "Ữ"}, {0xDB, "Ự"},
      {0xDC, "Ý"}, {0xDD, "Ỳ"}, {0xDE, "Ỷ"}, {0xDF, "Ỹ"}, {0xE0, "ả"}, {0xE1, "ã"},
      {0xE2, "ạ"}, {0xE3, "ấ"}, {0xE4, "ầ"}, {0xE5, "ẩ"}, {0xE6, "ẫ"}, {0xE7, "ậ"},
      {0xE8, "ă"}, {0xE9, "ắ"}, {0xEA, "ằ"}, {0xEB, "ẳ"}, {0xEC, "ẵ"}, {0xED, "ặ"},
      {0xEE, "ý"}, {0xEF, "ỳ"}, {0xF0, "ỷ"}, {0xF1, "ỹ"}, {0xF2, "ỵ"}, {0xF3, "ơ"},
      {0xF4, "ớ"}, {0xF5, "ờ"}, {0xF6, "ở"}, {0xF7, "ỡ"}, {0xF8, "ợ"}, {0xF9, "Ô"},
      {0xFA, "Ơ"}, {0xFB, "Ư"}, {0xFC, "Ă"}, {0xFD, "Â"}, {0xFE, "Ê"}, {0xFF, "Ỵ"},
  };
  EXPECT_EQ(std::size(letters), 132u);
  for (const Letter& letter : letters) {
    EXPECT_EQ(letterOf(letter.code), letter.text) << "code 0x" << std::hex << int{letter.code};
  }
}

// Each code's bytes must compose into one letter, and no two codes may spell
// the same one. 0x90 is the one code whose bytes (41 CC: A, then the
// one-byte letter I with grave) are no single letter.
TEST(VniToUtf8, EveryTableCodeDecodesToOneDistinctLetter) {
  std::set<char32_t> seen;
  int tableCodes = 0;
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    if (lookup(byte) == Bytes{byte}) continue;
    ++tableCodes;
    const std::vector<char32_t> points = codePoints(letterOf(byte));
    if (code == 0x90) {
      EXPECT_EQ(points, (std::vector<char32_t>{U'A', U'Ì'}));
      continue;
    }
    ASSERT_EQ(points.size(), 1u) << code;
    EXPECT_GE(points[0], 0xC0u) << code;
    EXPECT_TRUE(seen.insert(points[0]).second) << "duplicate letter at code " << code;
  }
  EXPECT_EQ(tableCodes, 132);
}

struct DecodeCase {
  Bytes vni;
  std::string text;
};

TEST(VniToUtf8, ComposesAndFallsBack) {
  const DecodeCase cases[] = {
      {{}, ""},
      {{0x54, 0x72, 0x61, 0xEA, 0x6E, 0x67}, "Trăng"},
      {{0xD1, 0x65, 0xE2, 0x6D}, "Đêm"},
      {{0x6E, 0x67, 0xF6, 0xF4, 0xF8, 0x69}, "người"},
      {{0x4F, 0xC2, 0x4F, 0xC1, 0xD6, 0xD8}, "ÔỐỪ"},
      {{0xED, 0xEE, 0xFF, 0xF2, 0xCE}, "íỵỵịỴ"},   // one-byte letters
      {{0xF4, 0xF9, 0xD4, 0xD9}, "ớỚ"},            // marks after one-byte bases
      {{0x61, 0xD9, 0x41, 0xF9}, "aÙAù"},          // a mark of the other case
      {{0x75, 0xE2, 0x69, 0xEA, 0x79, 0xE1}, "uâiêyá"},  // marks the base does not take
      {{0xF1, 0xF9}, "đù"},                        // đ takes no mark
      {{0x61, 0xF9, 0xF9}, "áù"},                  // marks do not stack
      {{0x61, 0xE2, 0xF9}, "âù"},
      {{0xF9, 0x61}, "ùa"},                        // stray mark
      {{0x61}, "a"},
      {{0x0D, 0x0A, 0x5F, 0x7E}, "\r\n_~"},        // ASCII kept as it is
      {{0x8C, 0xB3}, "\xC2\x8C³"},                 // others as Latin-1
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(vniToUtf8(c.vni), c.text) << c.text;
  }
}

TEST(ArchiveCodeForUtf8, WordsRoundTrip) {
  const char* words[] = {"Trăng", "Đêm", "người", "thương", "mưa", "ĐƯỜNG XA", "Quê hương",
                         "Yêu em dài lâu", "Ỵ Ỹ ợ ặ ẳ"};
  for (const char* word : words) {
    Bytes vni;
    for (const std::string& character : characters(word)) {
      const std::optional<std::uint8_t> code = archiveCodeForUtf8(character);
      ASSERT_TRUE(code.has_value()) << word << ": " << character;
      const Bytes bytes = lookup(*code);
      vni.insert(vni.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(vniToUtf8(vni), word);
  }
  EXPECT_EQ(archiveCodeForUtf8("Đ"), 0xAE);
  EXPECT_EQ(archiveCodeForUtf8("ê"), 0x88);
  EXPECT_EQ(archiveCodeForUtf8("ư"), 0x9F);
  EXPECT_EQ(archiveCodeForUtf8("ờ"), 0xF5);
  EXPECT_EQ(archiveCodeForUtf8("m"), 0x6D);
  EXPECT_EQ(archiveCodeForUtf8("\r"), 0x0D);
}

TEST(ArchiveCodeForUtf8, RefusesWhatTheArchiveCannotSpell) {
  const char* refused[] = {
      "", "ab", "AÌ",          // not one character (AÌ is the text of code 0x90)
      "_", "`", "{", "|", "}", "~",  // their codes mean letters
      "A\xCC\x81",             // decomposed A + combining acute
      "€", "\xC2\x8C", "³",    // codes without a letter spell nothing
      "Ẫ", "Ẵ",
  };
  for (const char* text : refused) {
    EXPECT_EQ(archiveCodeForUtf8(text), std::nullopt) << text;
  }
}

// Of the 134 Vietnamese letters with diacritics, the archive has no code for
// exactly two upper-case ones (Ẩ is code 0x90, whose VNI bytes are not that
// letter).
TEST(ArchiveCodeForUtf8, LettersWithoutACode) {
  const std::string allLetters =
      "áàảãạăắằẳẵặâấầẩẫậéèẻẽẹêếềểễệíìỉĩịóòỏõọôốồổỗộơớờởỡợúùủũụưứừửữựýỳỷỹỵđ"
      "ÁÀẢÃẠĂẮẰẲẴẶÂẤẦẨẪẬÉÈẺẼẸÊẾỀỂỄỆÍÌỈĨỊÓÒỎÕỌÔỐỒỔỖỘƠỚỜỞỠỢÚÙỦŨỤƯỨỪỬỮỰÝỲỶỸỴĐ";
  const std::vector<std::string> letters = characters(allLetters);
  ASSERT_EQ(letters.size(), 134u);
  std::vector<std::string> missing;
  for (const std::string& letter : letters) {
    if (!archiveCodeForUtf8(letter)) missing.push_back(letter);
  }
  EXPECT_EQ(missing, (std::vector<std::string>{"Ẵ", "Ẫ"}));
  EXPECT_EQ(archiveCodeForUtf8("Ẩ"), 0x90);
  EXPECT_EQ(archiveCodeForUtf8("ỵ"), 0xF2);
}

}  // namespace
}  // namespace zum
