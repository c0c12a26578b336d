// The bytes each archive lyric code is written as, in the encoding the
// options choose: VNI (the archive table's bytes), UTF-8 (precomposed), or
// any encoding the C library's iconv writes. The table is built once per
// conversion, so converting a song costs one lookup per character.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "lyrics/lyric_options.h"

namespace zum {

// True when iconv can write UTF-8 text as this encoding and keeps printable
// ASCII and the carriage return as themselves, as lyric text and the
// karaoke layout's markers need (UTF-16, EBCDIC or Shift-JIS are refused).
bool isUsableLyricEncoding(const std::string& name);

class LyricCharset {
 public:
  // None when options name an iconv encoding that is not usable.
  static std::optional<LyricCharset> create(const LyricOptions& options);

  // The code's bytes. Empty for a code that stands for nothing (0x7F, 0x8C,
  // 0xB3) except in VNI, which passes every code without a letter through
  // as its own byte.
  ByteSpan text(std::uint8_t code) const {
    const Entry& entry = entries_[code];
    return {entry.bytes.data(), entry.size};
  }

  // True when the encoding has no form for the code's letter, so text()
  // holds its base letter instead.
  bool substituted(std::uint8_t code) const { return entries_[code].substituted; }

  // "VNI", "UTF-8" or the iconv name.
  const std::string& name() const { return name_; }

 private:
  struct Entry {
    std::uint8_t size = 0;
    bool substituted = false;
    // A letter takes at most 3 bytes in UTF-8; with iconv, forms longer than
    // this count as missing (no single-byte or decomposing Vietnamese
    // encoding comes near it).
    std::array<std::uint8_t, 8> bytes{};
  };

  std::string name_;
  std::array<Entry, 256> entries_{};
};

}  // namespace zum
