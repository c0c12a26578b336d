/*
 * Turns the text of request values into range-checked numbers. The parsers share decimal, which
 * takes plain digits only, so signs, blanks and empty text are refused before any arithmetic. A
 * refused number is an empty optional, while a Range header gets a kind of answer with the bytes
 * to send.
 */
#include "web/request_values.h"

namespace zum {

namespace {

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number of at most 18 digits (so it cannot overflow).
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!allDigits(text) || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

}  // namespace

std::optional<std::uint32_t> parseSongNumberValue(std::string_view text) {
  // A lone "0" passes here, as its length is 1, and fails the range check below.
  if (text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  const auto value = decimal(text);
  if (!value || *value < 1 || *value > 65536) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> parseCountValue(std::string_view text, std::uint32_t min,
                                             std::uint32_t max) {
  // Nine digits end at 999999999, which fits 32 bits and is the highest count accepted even when
  // max is larger.
  if (text.size() > 9 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  const auto value = decimal(text);
  if (!value || *value < min || *value > max) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

ByteRangeAnswer parseByteRange(std::string_view header, std::uint64_t size) {
  using Kind = ByteRangeAnswer::Kind;
  if (header.empty()) return {};
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return {};
  const std::string_view range = header.substr(kUnit.size());
  // Several ranges: browsers never ask for them; the whole body answers them.
  if (range.find(',') != std::string_view::npos) return {};
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return {Kind::kUnsatisfiable};
  const std::string_view firstText = range.substr(0, dash);
  const std::string_view lastText = range.substr(dash + 1);
  if (firstText.empty()) {
    // The last N bytes.
    const auto count = decimal(lastText);
    if (!count || *count == 0 || size == 0) return {Kind::kUnsatisfiable};
    // For a body of 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to 1000 and gives 0 to
    // 999.
    const std::uint64_t taken = *count < size ? *count : size;
    return {Kind::kPartial, size - taken, size - 1};
  }
  const auto first = decimal(firstText);
  if (!first) return {Kind::kUnsatisfiable};
  // The 0 for an empty body keeps size - 1 from wrapping round; the check of first against size
  // then refuses the range.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    const auto given = decimal(lastText);
    // Over 1000 bytes, "200-99999" gives 200 to 999, while "5-3" is refused.
    if (!given || *given < *first) return {Kind::kUnsatisfiable};
    if (*given < last) last = *given;
  }
  if (*first >= size) return {Kind::kUnsatisfiable};
  return {Kind::kPartial, *first, last};
}

}  // namespace zum
