/*
 * Turns text that arrives with a web request into checked values: song numbers, counts, the host
 * name, a byte range and the fields of a JSON body. The decimal parsers build on one digits-only
 * test, and the host check uses the count parser for ports and IPv4 parts. Text that breaks a rule
 * comes back as an empty optional, false or an unsatisfiable range, not as an exception. The
 * functions share no state. The queue field readers take the object that the body parser yields.
 */
#include "web/request_values.h"

#include <algorithm>
#include <string>

namespace zum {

namespace {

// Refuses empty text, so a missing number is not read as 0; signs and spaces fail too.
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

// A byte position of any length: one past what a body can hold counts as the
// largest number, so a range reaching beyond every body is cut to the body
// like any other range past its end.
std::optional<std::uint64_t> bytePosition(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, a next digit
    // of 5 still fits exactly, while 6 returns the largest number.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// A host name under .local: labels of letters, digits and hyphens, none empty.
bool isLocalName(std::string_view name) {
  std::size_t at = 0;
  // The <= gives a trailing dot one more round with an empty label, which refuses the name.
  while (at <= name.size()) {
    const std::size_t end = std::min(name.find('.', at), name.size());
    const std::string_view label = name.substr(at, end - at);
    if (label.empty() ||
        label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string_view::npos) {
      return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

// Takes 1 to 65536 in one spelling only: "7" passes, "007" does not. "0" gets past the
// leading-zero test and fails the range.
std::optional<std::uint32_t> parseSongNumberValue(std::string_view text) {
  if (text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  const auto value = decimal(text);
  if (!value || *value < 1 || *value > 65536) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Nine digits at most keep the value below 2^32, so the cast loses nothing; a max above 999999999
// cannot be reached.
std::optional<std::uint32_t> parseCountValue(std::string_view text, std::uint32_t min,
                                             std::uint32_t max) {
  if (text.size() > 9 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  const auto value = decimal(text);
  if (!value || *value < min || *value > max) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

bool isAcceptedHost(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  // A bracketed IPv6 address is split off first, because its own colons would confuse the port
  // search below. Only its characters are checked, not its structure.
  if (name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !parseCountValue(rest.substr(1), 0, 65535))) {
      return false;
    }
    name = name.substr(1, close - 1);
    return !name.empty() && name.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (port != "0" && !parseCountValue(port, 1, 65535)) return false;
    name = name.substr(0, colon);
  }
  std::string lower(name);
  // Host names ignore case; isLocalName accepts lowercase letters only, so this must run before
  // it.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "localhost") return true;
  if (lower.size() > 6 && lower.compare(lower.size() - 6, 6, ".local") == 0) {
    return isLocalName(lower);
  }
  // An IPv4 address: four numbers of 0..255.
  int parts = 0;
  std::size_t at = 0;
  while (at <= lower.size()) {
    const std::size_t end = std::min(lower.find('.', at), lower.size());
    if (!parseCountValue(std::string_view(lower).substr(at, end - at), 0, 255)) return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}


// An empty answer means the whole body. Otherwise both ends are inclusive: with size 1000,
// "bytes=-200" gives 800 to 999 and "bytes=900-5000" gives 900 to 999.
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
    const auto count = bytePosition(lastText);
    if (!count || *count == 0 || size == 0) return {Kind::kUnsatisfiable};
    const std::uint64_t taken = *count < size ? *count : size;
    return {Kind::kPartial, size - taken, size - 1};
  }
  const auto first = bytePosition(firstText);
  if (!first) return {Kind::kUnsatisfiable};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    const auto given = bytePosition(lastText);
    if (!given || *given < *first) return {Kind::kUnsatisfiable};
    if (*given < last) last = *given;
  }
  // Also catches an empty body, where last was set to 0 only to avoid wrapping below zero.
  if (*first >= size) return {Kind::kUnsatisfiable};
  return {Kind::kPartial, *first, last};
}

std::optional<nlohmann::json> parseJsonObjectBody(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text parses to a discarded value, which is no object and is
  // refused here along with arrays and plain values.
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> queueSongField(const nlohmann::json& body) {
  const auto song = body.find("song");
  if (song == body.end() || !song->is_number_unsigned()) return std::nullopt;
  // Read at 64 bits before the range test; narrowing first would turn 4294967297 into song 1.
  const auto value = song->get<std::uint64_t>();
  if (value < 1 || value > 65536) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// A missing singer is an empty name, but one of another type, null included, is an error.
std::optional<std::string> queueSingerField(const nlohmann::json& body) {
  const auto singer = body.find("singer");
  if (singer == body.end()) return std::string();
  if (!singer->is_string()) return std::nullopt;
  return singer->get<std::string>();
}

std::optional<std::uint64_t> queueIdField(const nlohmann::json& body) {
  const auto id = body.find("id");
  if (id == body.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<std::uint64_t>();
}

}  // namespace zum
