// Input layout of the lyric and event converter targets: three bytes that
// give the part's stated length, then the bytes the decoder produced. The
// length is the low 16 bits, or the low 20 bits when the first byte's high
// nibble is F: long parts cost a run time in proportion, so most inputs are
// kept short and fast while any length stays reachable. The converters get what the driver gives them: a buffer of the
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
  const bool longPart = (data[0] & 0xF0) == 0xF0;
  input.statedLength = static_cast<std::int32_t>(raw & (longPart ? 0x0FFFFF : 0x00FFFF));
  input.buffer.assign(static_cast<std::size_t>(input.statedLength) + kSpareBytes, 0);
  const std::size_t decoded = std::min(size - kPartHeader, input.buffer.size());
  std::copy(data + kPartHeader, data + kPartHeader + decoded, input.buffer.begin());
  return input;
}

}  // namespace zum::fuzz
