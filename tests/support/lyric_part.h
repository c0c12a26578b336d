// Decoded lyric parts for tests, as the driver hands them to the lyric code:
// the 4-byte records, then the zero-filled spare bytes after the part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"

namespace zum {

struct Record {
  std::uint8_t code;
  std::uint16_t time;
};

inline constexpr std::size_t kSpareBytes = 10;

// The second byte of every record carries junk on purpose: it is not
// interpreted.
inline Bytes lyricPart(const std::vector<Record>& records) {
  Bytes part;
  for (const Record& r : records) {
    part.push_back(r.code);
    part.push_back(0xA5);
    part.push_back(static_cast<std::uint8_t>(r.time & 0xFF));
    part.push_back(static_cast<std::uint8_t>(r.time >> 8));
  }
  part.resize(part.size() + kSpareBytes, 0);
  return part;
}

// The stated length of a part made by lyricPart.
inline std::int32_t lengthOf(const Bytes& part) {
  return static_cast<std::int32_t>(part.size() - kSpareBytes);
}

}  // namespace zum
