// Lyric text from a MIDI file to the archive's one-byte character code. The
// text may be UTF-8, VNI (a Latin base letter followed by a diacritic byte),
// Latin-1 or any encoding iconv reads (CP1258, VISCII, TCVN, ...); each
// character is mapped through the inverse of the converter's transcoding
// table (archiveCodeForUtf8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace zum {

enum class LyricSourceEncoding { kAuto, kUtf8, kVni, kLatin1, kIconv };

struct LyricTextEncoding {
  LyricSourceEncoding kind = LyricSourceEncoding::kAuto;
  std::string iconvName;  // for kIconv

  bool operator==(const LyricTextEncoding&) const = default;
};

// "auto", "utf-8", "vni" or "latin-1" (also "utf8", "latin1"), or any name
// iconv can convert to UTF-8 from; none otherwise.
std::optional<LyricTextEncoding> parseLyricSourceEncoding(std::string_view name);
// "UTF-8", "VNI", "Latin-1" or the iconv name.
std::string lyricSourceEncodingName(const LyricTextEncoding& encoding);

// The encoding of a file's lyric bytes (all of them, in file order). Plain
// ASCII and valid UTF-8 are UTF-8. Otherwise the bytes are read as VNI,
// CP1258, VISCII, TCVN and Latin-1, and each reading is scored by its words
// that hold a letter beyond ASCII: a word that is a Vietnamese syllable
// (initial consonants, a vowel group and a final that Vietnamese spells, at
// most one tone mark) counts for it, any other such word against it. The
// best score wins; on a tie Latin-1, then the order above.
LyricTextEncoding detectLyricEncoding(std::string_view bytes);

// The characters of bytes in an encoding other than kAuto. Invalid UTF-8
// sequences, and bytes iconv cannot read, give U+FFFD.
std::u32string decodeLyricBytes(std::string_view bytes, const LyricTextEncoding& encoding);

// Archive codes for text (no line breaks in it). A base letter with the
// combining marks after it is looked up as one character; a character
// without a code is left out and counted in missing (by its text).
struct ArchiveText {
  Bytes codes;
  std::map<std::u32string, std::size_t> missing;
};
ArchiveText archiveCodesFor(std::u32string_view text);

// How many words of text are Vietnamese syllables minus how many words with
// a letter beyond ASCII are not (the detector's score).
long vietnameseScore(std::u32string_view text);

}  // namespace zum
