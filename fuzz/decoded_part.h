// Input layout of the lyric and event converter targets: three bytes whose
// low 20 bits give the part's stated length, then the bytes the decoder
// produced. The converters get what the driver gives them: a buffer of the
// stated length plus ten spare bytes, holding the decoded bytes that fit and
// zeros after them (a part that decoded short).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace zum::fuzz {

inline constexpr std::size_t kPartHeader = 3;
inline constexpr std::size_t kSpareBytes = 10;

struct DecodedPartInput {
  std::int32_t statedLength = 0;
  Bytes buffer;
};

inline DecodedPartInput decodedPartInput(const std::uint8_t* data, std::size_t size) {
  DecodedPartInput input;
  const std::uint32_t raw = std::uint32_t{data[0]} << 16 | std::uint32_t{data[1]} << 8 | data[2];
  input.statedLength = static_cast<std::int32_t>(raw & 0x0FFFFF);
  input.buffer.assign(static_cast<std::size_t>(input.statedLength) + kSpareBytes, 0);
  const std::size_t decoded = std::min(size - kPartHeader, input.buffer.size());
  std::copy(data + kPartHeader, data + kPartHeader + decoded, input.buffer.begin());
  return input;
}

}  // namespace zum::fuzz
