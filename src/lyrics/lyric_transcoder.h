// The archive's one-byte lyric character code, converted to VNI text: a Latin
// base letter followed by a diacritic byte (41 D9 is an upper-case A with
// acute), or one byte for the letters the convention spells with one byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/console.h"

namespace zum {

// Writes the one or two VNI bytes of an archive code to output (room for 2)
// and returns the count. Codes outside the table pass through as one byte;
// those above 0x7A also print "*%02X*". Echo: a first output byte from 32 to
// 121 is printed as a character; a first byte 13 prints "\n".
int transcodeLyricChar(std::uint8_t code, std::uint8_t* output, Console& console);

// The same mapping without the console side effects.
int lookupLyricChar(std::uint8_t code, std::uint8_t* output);

// What transcodeLyricChar writes and prints for one code, ready to copy: the
// lyric converter uses these forms directly, so a character costs a table
// read instead of formatted console writes.
struct LyricCharForm {
  std::uint8_t count;        // VNI bytes, 1 or 2
  std::uint8_t bytes[2];     // bytes[1] is 0 when count is 1
  std::uint8_t echoLength;   // 0 to 5
  char echo[5];              // the text transcodeLyricChar prints
};

// The forms of all 256 codes, indexed by code.
const LyricCharForm* lyricCharForms();

// VNI text as UTF-8 (base letter + diacritic bytes composed into one
// precomposed character), for showing lyrics on a terminal. Bytes that are
// not part of the convention are shown as their Latin-1 character.
std::string vniToUtf8(ByteSpan vni);

// The archive code whose text is the one UTF-8 character given (precomposed,
// as vniToUtf8 produces it); plain ASCII maps to itself where the archive
// keeps it. None for anything the archive cannot spell: a letter without a
// code, an ASCII character whose code means a Vietnamese letter (_ ` { | } ~),
// an empty string or more than one character.
std::optional<std::uint8_t> archiveCodeForUtf8(std::string_view character);

}  // namespace zum
