#include "lyrics/lyric_charset.h"

#include <gtest/gtest.h>

#include <string>

#include "lyrics/lyric_transcoder.h"
#include "lyrics/lyric_unicode.h"

namespace zum {
namespace {

std::string textOf(const LyricCharset& charset, std::uint8_t code) {
  const ByteSpan text = charset.text(code);
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

LyricOptions iconvOptions(const std::string& name) {
  LyricOptions options;
  options.encoding = LyricEncoding::kIconv;
  options.iconvName = name;
  return options;
}

TEST(LyricCharsetTest, UsableEncodingsKeepAsciiAsItIs) {
  for (const char* name : {"CP1258", "VISCII", "TCVN", "UTF-8", "ISO-8859-1", "ASCII"}) {
    EXPECT_TRUE(isUsableLyricEncoding(name)) << name;
  }
  for (const char* name : {"", "NO-SUCH-ENCODING", "UTF-16", "UTF-32", "EBCDIC-US", "UCS-2"}) {
    EXPECT_FALSE(isUsableLyricEncoding(name)) << name;
    EXPECT_FALSE(LyricCharset::create(iconvOptions(name)).has_value()) << name;
  }
}

TEST(LyricCharsetTest, VniIsTheArchiveTableAndUtf8TheUnicodeTable) {
  const auto vni = LyricCharset::create({});
  LyricOptions utf8Options;
  utf8Options.encoding = LyricEncoding::kUtf8;
  const auto utf8 = LyricCharset::create(utf8Options);
  ASSERT_TRUE(vni && utf8);
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    std::uint8_t bytes[2];
    const int count = lookupLyricChar(byte, bytes);
    EXPECT_EQ(textOf(*vni, byte),
              std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count)));
    EXPECT_EQ(textOf(*utf8, byte), lyricCodeUtf8(byte));
    EXPECT_FALSE(vni->substituted(byte) || utf8->substituted(byte));
  }
  EXPECT_EQ(vni->name(), "VNI");
  EXPECT_EQ(utf8->name(), "UTF-8");
}

// CP1258 spells most toned letters as a base letter and a combining mark;
// the C library decomposes the precomposed letters itself.
TEST(LyricCharsetTest, IconvBytesAndSubstitutedLetters) {
  const auto cp1258 = LyricCharset::create(iconvOptions("CP1258"));
  ASSERT_TRUE(cp1258);
  EXPECT_EQ(textOf(*cp1258, 0xE3), "\xE2\xEC");  // U+1EA5: a circumflex + combining acute
  EXPECT_EQ(textOf(*cp1258, 0xAD), "\xF0");      // d with stroke
  EXPECT_EQ(textOf(*cp1258, 0x41), "A");
  EXPECT_EQ(textOf(*cp1258, 0x8C), "");

  const auto latin1 = LyricCharset::create(iconvOptions("ISO-8859-1"));
  ASSERT_TRUE(latin1);
  EXPECT_EQ(textOf(*latin1, 0xA0), "\xE1");  // a acute is Latin-1
  EXPECT_FALSE(latin1->substituted(0xA0));
  EXPECT_EQ(textOf(*latin1, 0xE3), "a");     // U+1EA5 is not
  EXPECT_TRUE(latin1->substituted(0xE3));
  EXPECT_EQ(textOf(*latin1, 0xAE), "D");     // D with stroke
  EXPECT_TRUE(latin1->substituted(0xAE));
  EXPECT_EQ(latin1->name(), "ISO-8859-1");

  // VISCII gave some control codes to letters: the control codes themselves
  // have no form there and are left out.
  const auto viscii = LyricCharset::create(iconvOptions("VISCII"));
  ASSERT_TRUE(viscii);
  EXPECT_EQ(textOf(*viscii, 0x02), "");
  EXPECT_TRUE(viscii->substituted(0x02));
  EXPECT_EQ(textOf(*viscii, 0x0D), "\r");
}

}  // namespace
}  // namespace zum
