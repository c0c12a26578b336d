// The plain reading of a twelve-bit code stream, a byte at a time into a bit
// buffer: what the tests' reference decoder reads with, to check the
// product decoder's own reader against.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "lzw/lzw_decoder.h"

namespace zum {

// Bit reader state: a 32-bit bit buffer, the number of valid bits in it and
// the number of input bytes loaded so far.
struct BitReader {
  std::uint32_t buffer = 0;
  int bitCount = 0;
  std::size_t inputPosition = 0;
};

// Next 12-bit code, or 4095 once the input is exhausted with fewer than 12
// bits held. reset clears the bit buffer and count first.
inline std::uint32_t readCode(ByteSpan source, BitReader& reader, bool reset) {
  if (reset) {
    reader.buffer = 0;
    reader.bitCount = 0;
  }
  while (reader.bitCount <= 24 && reader.inputPosition < source.size()) {
    reader.buffer |= std::uint32_t{source[reader.inputPosition]} << (24 - reader.bitCount);
    ++reader.inputPosition;
    reader.bitCount += 8;
  }
  if (reader.inputPosition >= source.size() && reader.bitCount < 12) return kLzwEndCode;
  const std::uint32_t code = reader.buffer >> 20;
  reader.buffer <<= 12;
  reader.bitCount -= 12;
  return code;
}

}  // namespace zum
