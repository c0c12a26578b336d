#include "packer/lyric_text.h"

#include "common/utf8.h"
#include "lyrics/lyric_transcoder.h"

namespace zum {

std::optional<LyricSourceEncoding> parseLyricSourceEncoding(std::string_view name) {
  if (name == "auto") return LyricSourceEncoding::kAuto;
  if (name == "utf-8" || name == "utf8") return LyricSourceEncoding::kUtf8;
  if (name == "vni") return LyricSourceEncoding::kVni;
  if (name == "latin-1" || name == "latin1") return LyricSourceEncoding::kLatin1;
  return std::nullopt;
}

const char* lyricSourceEncodingName(LyricSourceEncoding encoding) {
  switch (encoding) {
    case LyricSourceEncoding::kAuto: return "auto";
    case LyricSourceEncoding::kUtf8: return "UTF-8";
    case LyricSourceEncoding::kVni: return "VNI";
    case LyricSourceEncoding::kLatin1: return "Latin-1";
  }
  return "?";
}

LyricSourceEncoding detectLyricEncoding(std::string_view bytes) {
  bool high = false;
  for (const char c : bytes) high = high || static_cast<unsigned char>(c) > 0x7F;
  if (!high || isValidUtf8(bytes)) return LyricSourceEncoding::kUtf8;
  // A VNI reading turns every byte into one character, except a base letter
  // and its diacritic, which make one: the shortfall counts the compositions.
  const std::u32string vni = decodeLyricBytes(bytes, LyricSourceEncoding::kVni);
  const std::size_t compositions = bytes.size() - vni.size();
  std::size_t nonAscii = 0;
  std::size_t vietnamese = 0;
  for (const char32_t c : vni) {
    if (c > 0x7F) ++nonAscii;
    if (c > 0xFF) ++vietnamese;
  }
  return compositions > 0 && 2 * vietnamese >= nonAscii ? LyricSourceEncoding::kVni
                                                         : LyricSourceEncoding::kLatin1;
}

std::u32string decodeLyricBytes(std::string_view bytes, LyricSourceEncoding encoding) {
  std::u32string out;
  switch (encoding) {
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
    case LyricSourceEncoding::kVni: {
      const std::string text = vniToUtf8(
          ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      out = decodeUtf8(text).value_or(std::u32string{});
      break;
    }
    case LyricSourceEncoding::kLatin1:
      for (const char c : bytes) out.push_back(static_cast<unsigned char>(c));
      break;
  }
  return out;
}

ArchiveText archiveCodesFor(std::u32string_view text) {
  ArchiveText result;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= 0x300 && text[end] < 0x370) ++end;
    const std::u32string_view character = text.substr(at, end - at);
    const char32_t first = character.front();
    std::optional<std::uint8_t> code;
    if (character.size() == 1 && first == U'\t') {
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
