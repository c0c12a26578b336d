// Every value a request carries is checked here before it is used: song
// numbers, counts, the Host and Range headers and the fields of the queue's
// JSON bodies. Nothing a request holds is ever used as a file path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zum {

// A song number as the web app writes it: 1 to 65536 in decimal, no sign, no
// leading zero, no blank. "0042" is refused, so each song has one address.
std::optional<std::uint32_t> parseSongNumberValue(std::string_view text);

// A decimal count from min to max (leading zeros refused, at most 9 digits).
std::optional<std::uint32_t> parseCountValue(std::string_view text, std::uint32_t min,
                                             std::uint32_t max);

// Whether a Host header names this computer or the network's address (an
// IPv4 address, a bracketed IPv6 one, "localhost" or a ".local" name of the
// home network, each with a port or none): a page from elsewhere whose name
// was made to point here (DNS rebinding) names its own host, and is refused.
bool isAcceptedHost(std::string_view host);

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

// The JSON object a state-changing request carries; none when the body is
// not JSON or not an object.
std::optional<nlohmann::json> parseJsonObjectBody(const std::string& body);

// The fields of the queue's bodies, from such an object; none when a field is
// missing (but for the singer) or not of its kind.
// "song": an integer from 1 to 65536 (whether the archive has that song is the
// catalog's to say).
std::optional<std::uint32_t> queueSongField(const nlohmann::json& body);
// "singer": a string; empty when there is none.
std::optional<std::string> queueSingerField(const nlohmann::json& body);
// "id": any unsigned integer.
std::optional<std::uint64_t> queueIdField(const nlohmann::json& body);

}  // namespace zum
