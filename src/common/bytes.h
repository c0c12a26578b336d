// Byte spans, the big-endian fields of the archive, and little-endian words
// for the converters' records and the track bytes they write.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace zum {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

// The four bytes at p, most significant first. The caller guarantees 4 bytes.
inline std::uint32_t loadBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void storeBe32(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 24);
  p[1] = static_cast<std::uint8_t>(value >> 16);
  p[2] = static_cast<std::uint8_t>(value >> 8);
  p[3] = static_cast<std::uint8_t>(value);
}

inline void appendBe32(Bytes& out, std::uint32_t value) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  storeBe32(out.data() + at, value);
}

// The eight bytes at p, lowest first, as one word. The caller guarantees 8
// bytes.
inline std::uint64_t loadLe64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

// value's bytes at p, lowest first, in one store where the machine allows.
inline void storeLe32(std::uint8_t* p, std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  std::memcpy(p, &value, sizeof value);
}

inline void storeLe64(std::uint8_t* p, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  std::memcpy(p, &value, sizeof value);
}

// The byte at index, or 0 past the end of the span: the record loops may run
// into a part's spare bytes or past a buffer shorter than its stated length.
inline std::uint8_t byteOrZero(ByteSpan bytes, std::size_t index) {
  return index < bytes.size() ? bytes[index] : std::uint8_t{0};
}

// Bounds-checked read of a big-endian 32-bit field; none when the span ends
// before offset + 4.
inline std::optional<std::uint32_t> readBe32(ByteSpan bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  return loadBe32(bytes.data() + offset);
}

}  // namespace zum
