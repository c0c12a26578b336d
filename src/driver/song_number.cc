/*
 * Scans the command-line text once, left to right, with one index that passes white space, a sign
 * and the digits in turn. The sign and any overflow are only noted during the scan and judged
 * after it, so the message for a number out of range can quote all its digits.
 */
#include "driver/song_number.h"

#include <algorithm>
#include <limits>
#include <string>

#include "archive/song_index.h"
#include "common/quoting.h"

namespace zum {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::uint32_t> parseSongNumber(std::string_view text, Console& console) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t digitsBegin = i;
  std::uint64_t value = 0;
  bool fits = true;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    if (!fits) continue;
    // At most 4294967295 goes into this step, so times 10 plus 9 stays far inside 64 bits.
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    fits = value <= std::numeric_limits<std::uint32_t>::max();
  }
  if (i == digitsBegin) {
    console.print("Song number text %s has no digits\n", quoted(text).c_str());
    return std::nullopt;
  }
  if (!fits || value == 0 || negative || value > kMaxSongNumber) {
    // Shown as written, without leading zeros, since a value too wide for
    // 32 bits has no integer to print.
    std::string_view digits = text.substr(digitsBegin, i - digitsBegin);
    // For "000" the search finds nothing and the minimum picks 2, which leaves one "0" to print.
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    const bool showSign = negative && value != 0;
    console.print("Song number %s%.*s is out of range (1 to %lld)\n", showSign ? "-" : "",
                  static_cast<int>(digits.size()), digits.data(),
                  static_cast<long long>(kMaxSongNumber));
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace zum
