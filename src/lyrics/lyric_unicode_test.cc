#include "lyrics/lyric_unicode.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lyrics/lyric_transcoder.h"
#include "process.h"
#include "iconv_text.h"

namespace zum {
namespace {

std::string hex(int code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}

std::string vniBytes(std::uint8_t code) {
  std::uint8_t bytes[2];
  const int count = lookupLyricChar(code, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
}

ByteSpan spanOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool isPassThrough(int code) {
  return code <= 0x5E || (code >= 0x61 && code <= 0x7A) || code == 0x7F || code == 0x8C ||
         code == 0xB3;
}

// Every code: a pass-through code is its own ASCII character or stands for
// nothing; every table code's VNI bytes, decoded by the VNI convention, give
// the letter of the Unicode table, save 0x90, whose VNI bytes spell two
// letters.
TEST(LyricUnicodeTest, AgreesWithTheVniTableForEveryCode) {
  int tableCodes = 0;
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    SCOPED_TRACE(hex(code));
    if (isPassThrough(code)) {
      EXPECT_EQ(vniBytes(byte), std::string(1, static_cast<char>(code)));
      if (code <= 0x7A) {
        EXPECT_EQ(lyricCodeToUnicode(byte), static_cast<char32_t>(code));
        EXPECT_EQ(lyricCodeUtf8(byte), std::string(1, static_cast<char>(code)));
        EXPECT_EQ(lyricCodeBaseLetter(byte), static_cast<char>(code));
      } else {
        EXPECT_EQ(lyricCodeToUnicode(byte), kNoLetter);
        EXPECT_EQ(lyricCodeUtf8(byte), "");
        EXPECT_EQ(lyricCodeBaseLetter(byte), 0);
      }
      continue;
    }
    ++tableCodes;
    EXPECT_GE(lyricCodeToUnicode(byte), 0xC0u);
    const std::string decoded = vniToUtf8(spanOf(vniBytes(byte)));
    if (code == 0x90) {
      EXPECT_EQ(decoded, "A\xC3\x8C");                    // "AÌ"
      EXPECT_EQ(lyricCodeUtf8(byte), "\xE1\xBA\xA8");     // U+1EA8
    } else {
      EXPECT_EQ(lyricCodeUtf8(byte), decoded);
    }
  }
  EXPECT_EQ(tableCodes, kLyricTableSize);
  EXPECT_EQ(lyricCodeUtf8(0xF2), "\xE1\xBB\xB5");  // U+1EF5, VNI FF
}


// The C library's transliteration drops the marks of every Vietnamese
// letter, which is what the base letters are.
TEST(LyricUnicodeTest, BaseLettersAreTheLettersWithoutMarks) {
  // Transliteration follows the locale's character type.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  for (int code = 0x20; code < 256; ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    if (lyricCodeToUnicode(byte) == kNoLetter) continue;
    SCOPED_TRACE(hex(code));
    const std::string utf8(lyricCodeUtf8(byte));
    EXPECT_EQ(testing::convertWithIconv(utf8, "UTF-8", "ASCII//TRANSLIT"),
              std::string(1, lyricCodeBaseLetter(byte)));
  }
}

// Debian's recode knows the VNI convention: it reads the VNI bytes of every
// table code as the Unicode table has it, but where it is wrong or reads
// the bytes differently: it swaps capital A with breve and acute (41 C9) and with breve and
// grave (41 C8), where the lower-case forms (61 E9, 61 E8) and the pattern
// of the mark bytes decide; it reads the lone FF as U+1EEE, a letter the
// table already has at 0xDA; and 41 CC is two letters to it as to every VNI
// reader. It also reads 69 F9 (the archive's i with acute) as two letters:
// it knows that letter only as the single byte ED, which it reads right.
TEST(LyricUnicodeTest, RecodeReadsTheVniBytesAsTheUnicodeTable) {
  const std::filesystem::path recode = "/usr/bin/recode";
  if (!std::filesystem::exists(recode)) GTEST_SKIP() << "recode is not installed";
  testing::TempDir dir;
  const auto file = dir.path() / "vni.txt";
  std::vector<int> codes;
  {
    std::ofstream out(file, std::ios::binary);
    for (int code = 0; code < 256; ++code) {
      if (isPassThrough(code)) continue;
      codes.push_back(code);
      out << vniBytes(static_cast<std::uint8_t>(code)) << '\n';
    }
    out << "a\xE9\na\xE8\n\xED\n";
  }
  const auto result = testing::runProgram(recode.string(), {"VNI..UTF-8", file.string()}, dir.path());
  ASSERT_EQ(result.exitStatus, 0);
  std::istringstream recoded(testing::readFileBytes(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(recoded, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), codes.size() + 3);

  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto code = static_cast<std::uint8_t>(codes[i]);
    SCOPED_TRACE(hex(code));
    const std::string_view table = lyricCodeUtf8(code);
    switch (code) {
      case 0xB0:  // 41 C9, capital A breve acute
        EXPECT_EQ(lines[i], lyricCodeUtf8(0xB1));
        break;
      case 0xB1:  // 41 C8, capital A breve grave
        EXPECT_EQ(lines[i], lyricCodeUtf8(0xB0));
        break;
      case 0x90:
        EXPECT_EQ(lines[i], "A\xC3\x8C");
        break;
      case 0xA1:
        EXPECT_EQ(lines[i], "i\xC3\xB9");  // "i" and the mark byte as Latin-1
        EXPECT_EQ(lines[codes.size() + 2], table);
        break;
      case 0xF2:
        EXPECT_EQ(lines[i], "\xE1\xBB\xAE");  // U+1EEE
        EXPECT_EQ(lines[i], lyricCodeUtf8(0xDA));
        break;
      default:
        EXPECT_EQ(lines[i], table);
    }
  }
  // The lower-case pair, which recode reads right, is the capital pair's.
  EXPECT_EQ(lines[codes.size()], lyricCodeUtf8(0xE9));      // a breve acute
  EXPECT_EQ(lines[codes.size() + 1], lyricCodeUtf8(0xEA));  // a breve grave
  EXPECT_EQ(lyricCodeToUnicode(0xE9), lyricCodeToUnicode(0xB0) + 1);
  EXPECT_EQ(lyricCodeToUnicode(0xEA), lyricCodeToUnicode(0xB1) + 1);
  // And by the mark bytes: upper-case breve + acute is C9, as lower-case E9.
  EXPECT_EQ(vniBytes(0xB0), "A\xC9");
  EXPECT_EQ(vniBytes(0xE9), "a\xE9");
}

}  // namespace
}  // namespace zum
