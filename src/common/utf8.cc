/*
 * Converts between UTF-8 bytes and code points. Whole-text decoding and validation both go through
 * the single-character decoder, which moves the caller's position only on success, and encoding
 * goes through the single-character appender, so the rules for valid characters sit in those two
 * functions.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstdio>

namespace zum {

std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  std::uint32_t value = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    // Leads 0xC0 and 0xC1 are left out above because they could only begin overlong forms.
    length = 2;
    value = lead & 0x1FU;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    value = lead & 0x0FU;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Subtracting cannot wrap, since at is below the size here.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3FU);
  }
  // Catches what the lead byte alone does not: E0 80 80 gives 0, below its minimum of 0x800, and
  // ED A0 80 gives the surrogate 0xD800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) {
    return std::nullopt;
  }
  at += length;
  return static_cast<char32_t>(value);
}

std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string out;
  // Each character takes at least one byte, so this is always enough room.
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto character = decodeUtf8(text, at);
    if (!character) return std::nullopt;
    out.push_back(*character);
  }
  return out;
}

bool isValidUtf8(std::string_view text) { return decodeUtf8(text).has_value(); }

void appendUtf8(std::string& out, char32_t character) {
  auto value = static_cast<std::uint32_t>(character);
  if (value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) value = 0xFFFD;
  const auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (value < 0x80) {
    put(value);
  } else if (value < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    put(0xC0 | (value >> 6));
    put(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    put(0xE0 | (value >> 12));
    put(0x80 | ((value >> 6) & 0x3F));
    put(0x80 | (value & 0x3F));
  } else {
    put(0xF0 | (value >> 18));
    put(0x80 | ((value >> 12) & 0x3F));
    put(0x80 | ((value >> 6) & 0x3F));
    put(0x80 | (value & 0x3F));
  }
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t character : text) appendUtf8(out, character);
  return out;
}

std::string codePointNames(std::u32string_view text) {
  std::string out;
  for (const char32_t character : text) {
    // Enough for a space, "U+", eight hex digits and the terminating null.
    char name[16];
    std::snprintf(name, sizeof name, "%sU+%04X", out.empty() ? "" : " ",
                  static_cast<unsigned>(character));
    out += name;
  }
  return out;
}

}  // namespace zum
