// Every value a request carries is checked here before it is used: song
// numbers, counts and the Range header. Nothing a request holds is ever used
// as a file path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zum {

// A song number as the web app writes it: 1 to 65536 in decimal, no sign, no
// leading zero, no blank. "0042" is refused, so each song has one address.
std::optional<std::uint32_t> parseSongNumberValue(std::string_view text);

// A decimal count from min to max (leading zeros refused, at most 9 digits).
std::optional<std::uint32_t> parseCountValue(std::string_view text, std::uint32_t min,
                                             std::uint32_t max);

// What to answer to a Range header for a body of size bytes.
struct ByteRangeAnswer {
  enum class Kind {
    kWhole,          // no Range header, several ranges, or another unit: the whole body (200)
    kPartial,        // bytes first..last, both included (206)
    kUnsatisfiable,  // a range that starts past the end, or a malformed one (416)
  };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// One byte range: "bytes=A-B", "bytes=A-" or "bytes=-N" (the last N bytes).
// B past the end is cut to the end. An empty header is the whole body.
ByteRangeAnswer parseByteRange(std::string_view header, std::uint64_t size);

}  // namespace zum
