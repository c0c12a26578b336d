// The archive's one-byte lyric code as Unicode: one precomposed (NFC) letter
// per code, straight from the code, beside the code-to-VNI table of
// lyric_transcoder.h. Plain ASCII codes stand for themselves; the codes the
// archive reuses for Vietnamese letters (_ ` { | } ~ and most codes above
// 0x7F) stand for their letter; 0x7F, 0x8C and 0xB3 stand for nothing.
//
// Two codes read differently here than their VNI bytes do, because those
// bytes do not spell the letter the code's place in the table calls for:
//   0x90  VNI 41 CC ("A" + "Ì"), read as U+1EA8 (capital A, circumflex, hook)
//   0xF2  VNI FF,                read as U+1EF5 (small y, dot below)
#pragma once

#include <cstdint>
#include <string_view>

namespace zum {

// What lyricCodeToUnicode gives for a code that stands for nothing (a
// noncharacter, so no letter can be mistaken for it).
inline constexpr char32_t kNoLetter = 0xFFFF;

// The letter of a code, or kNoLetter.
char32_t lyricCodeToUnicode(std::uint8_t code);

// The letter without its marks, as ASCII ("a" for U+1EA5, "d" for U+0111);
// an ASCII code gives itself, a code that stands for nothing gives 0.
char lyricCodeBaseLetter(std::uint8_t code);

// The letter as UTF-8 (one to three bytes); empty for a code that stands for
// nothing. The view is into a static table.
std::string_view lyricCodeUtf8(std::uint8_t code);

// Archive codes that stand for a Vietnamese letter (outside plain ASCII).
inline constexpr int kLyricTableSize = 132;

}  // namespace zum
