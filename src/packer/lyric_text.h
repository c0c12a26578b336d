// Lyric text from a MIDI file to the archive's one-byte character code. The
// text may be UTF-8, VNI (a Latin base letter followed by a diacritic byte)
// or Latin-1; each character is mapped through the inverse of the
// converter's transcoding table (archiveCodeForUtf8).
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

enum class LyricSourceEncoding { kAuto, kUtf8, kVni, kLatin1 };

// "auto", "utf-8", "vni" or "latin-1" (also "utf8", "latin1"); none otherwise.
std::optional<LyricSourceEncoding> parseLyricSourceEncoding(std::string_view name);
const char* lyricSourceEncodingName(LyricSourceEncoding encoding);

// The encoding of a file's lyric bytes (all of them, in file order): plain
// ASCII and valid UTF-8 are UTF-8; otherwise VNI when a VNI reading composes
// at least one base letter with a diacritic byte and at least half of the
// characters above 0x7F it gives are letters Latin-1 cannot spell (such as
// ắ or ơ); else Latin-1. Text of one-byte VNI letters only (đi, ơi) reads as
// Latin-1 unless the encoding is chosen.
LyricSourceEncoding detectLyricEncoding(std::string_view bytes);

// The characters of bytes in an encoding other than kAuto. Invalid UTF-8
// sequences give U+FFFD.
std::u32string decodeLyricBytes(std::string_view bytes, LyricSourceEncoding encoding);

// Archive codes for text (no line breaks in it). A base letter with the
// combining marks after it is looked up as one character; a character
// without a code is left out and counted in missing (by its text).
struct ArchiveText {
  Bytes codes;
  std::map<std::u32string, std::size_t> missing;
};
ArchiveText archiveCodesFor(std::u32string_view text);

}  // namespace zum
