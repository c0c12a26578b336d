#include "common/utf8.h"

#include <gtest/gtest.h>

namespace zum {
namespace {

TEST(Utf8, DecodesEveryLengthAndEncodesBack) {
  const std::u32string text = {U'A', U'\u00E9', U'\u1EA1', U'\U0001F3B5'};
  const std::string bytes = "A\xC3\xA9\xE1\xBA\xA1\xF0\x9F\x8E\xB5";
  EXPECT_EQ(decodeUtf8(bytes), text);
  EXPECT_EQ(encodeUtf8(text), bytes);
  EXPECT_EQ(codePointNames(text), "U+0041 U+00E9 U+1EA1 U+1F3B5");
}

TEST(Utf8, RefusesMalformedSequences) {
  const char* const bad[] = {
      "\x80",              // continuation without a lead
      "\xC3",              // cut short
      "\xC3\x41",          // lead without its continuation
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\x80",      // overlong three-byte form
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(isValidUtf8(text));
    std::size_t at = 0;
    EXPECT_FALSE(decodeUtf8(text, at));
    EXPECT_EQ(at, 0U);
  }
  std::string out;
  appendUtf8(out, 0xD800);
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zum
