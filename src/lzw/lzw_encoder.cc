#include "lzw/lzw_encoder.h"

#include <cstring>
#include <memory>
#include <vector>

#include "lzw/lzw_decoder.h"

namespace zum {
namespace {

constexpr std::uint32_t kTableSize = 4096;
constexpr std::int16_t kNoChild = -1;

// The decoder's dictionary, kept in step with it. `child` maps (prefix code,
// suffix byte) of every entry currently defined to that entry, so walking it
// forward from a root spells strings exactly as the decoder would spell the
// entry reached. Two entries can share a key; the table keeps the newer one,
// which also outlives the older one.
class Dictionary {
 public:
  Dictionary() : child_(std::size_t{kTableSize} * 256, kNoChild) {}

  std::int16_t child(std::uint32_t code, std::uint8_t byte) const {
    return child_[key(code, byte)];
  }

  void define(std::uint32_t entry, std::uint32_t prefix, std::uint8_t suffix) {
    if (defined_[entry]) {
      const std::size_t old = key(prefix_[entry], suffix_[entry]);
      if (child_[old] == static_cast<std::int16_t>(entry)) child_[old] = kNoChild;
    }
    prefix_[entry] = static_cast<std::uint16_t>(prefix);
    suffix_[entry] = suffix;
    defined_[entry] = true;
    child_[key(prefix, suffix)] = static_cast<std::int16_t>(entry);
  }

  // Back to no entry defined, touching only the keys in use (the child
  // table is 2 MB; a song's parts define a few thousand entries at most).
  void clear() {
    for (std::uint32_t entry = 0; entry < kTableSize; ++entry) {
      if (!defined_[entry]) continue;
      const std::size_t old = key(prefix_[entry], suffix_[entry]);
      if (child_[old] == static_cast<std::int16_t>(entry)) child_[old] = kNoChild;
      defined_[entry] = false;
    }
  }

  // Whether the decoder spells code as exactly `bytes` now.
  bool spells(std::uint32_t code, ByteSpan bytes) const {
    std::size_t i = bytes.size();
    while (code > 256) {
      if (i <= 1 || suffix_[code] != bytes[i - 1]) return false;
      --i;
      code = prefix_[code];
    }
    return i == 1 && static_cast<std::uint8_t>(code) == bytes[0];
  }

 private:
  static std::size_t key(std::uint32_t code, std::uint8_t byte) {
    return std::size_t{code} * 256 + byte;
  }

  std::vector<std::int16_t> child_;
  std::uint16_t prefix_[kTableSize] = {};
  std::uint8_t suffix_[kTableSize] = {};
  bool defined_[kTableSize] = {};
};

}  // namespace

Bytes encodeLzw(ByteSpan data, bool terminate) {
  if (data.empty()) return {};

  // One dictionary per thread, cleared after use: many small parts in a row
  // (a packer run) would otherwise allocate and fill 2 MB for each.
  thread_local const auto cached = std::make_unique<Dictionary>();
  Dictionary* const dictionary = cached.get();
  struct Clear {
    Dictionary* dictionary;
    ~Clear() { dictionary->clear(); }
  } clearAfter{dictionary};
  std::vector<std::uint16_t> codes;
  codes.reserve(data.size() / 2 + 2);

  // The first code only writes its byte and defines nothing.
  codes.push_back(data[0]);
  std::uint32_t previous = data[0];
  std::size_t previousStart = 0;
  std::size_t previousLength = 1;
  // The decoder's next free code at the moment it reads the code being chosen
  // (4096 right after entry 4095 has been defined).
  std::uint32_t next = kLzwFirstFreeCode;
  std::size_t pos = 1;

  while (pos < data.size()) {
    // Longest match the decoder accepts and spells normally: codes at or
    // above next are either rejected or mean the repeated-first-byte string,
    // and 4095 ends the stream. Other entries may still lie on the way.
    std::uint32_t node = data[pos];
    std::uint32_t best = node;
    std::size_t bestLength = 1;
    for (std::size_t length = 1; pos + length < data.size(); ++length) {
      const std::int16_t found = dictionary->child(node, data[pos + length]);
      if (found == kNoChild) break;
      node = static_cast<std::uint32_t>(found);
      if (node < next && node != kLzwEndCode) {
        best = node;
        bestLength = length + 1;
      }
    }

    // Code `next` stands for the previous string plus its first byte, as
    // long as the previous code still spells what it stood for.
    const std::size_t repeatedLength = previousLength + 1;
    if (next < kLzwEndCode && repeatedLength > bestLength &&
        pos + repeatedLength <= data.size() &&
        data[pos + previousLength] == data[previousStart] &&
        std::memcmp(&data[pos], &data[previousStart], previousLength) == 0 &&
        dictionary->spells(previous, data.subspan(previousStart, previousLength))) {
      best = next;
      bestLength = repeatedLength;
    }

    codes.push_back(static_cast<std::uint16_t>(best));
    // Define the entry exactly when and as the decoder does on reading it.
    if (next > kLzwEndCode) next = kLzwFirstFreeCode;
    dictionary->define(next, previous, data[pos]);
    ++next;

    previous = best;
    previousStart = pos;
    previousLength = bestLength;
    pos += bestLength;
  }

  if (terminate) codes.push_back(static_cast<std::uint16_t>(kLzwEndCode));
  return packCodes(codes);
}

Bytes packCodes(std::span<const std::uint16_t> codes) {
  Bytes packed;
  packed.reserve(codes.size() * 3 / 2 + 1);
  std::size_t i = 0;
  for (; i + 1 < codes.size(); i += 2) {
    const std::uint32_t pair = (std::uint32_t{codes[i]} & 0xFFF) << 12 | (std::uint32_t{codes[i + 1]} & 0xFFF);
    packed.push_back(static_cast<std::uint8_t>(pair >> 16));
    packed.push_back(static_cast<std::uint8_t>(pair >> 8));
    packed.push_back(static_cast<std::uint8_t>(pair));
  }
  if (i < codes.size()) {
    const std::uint32_t last = std::uint32_t{codes[i]} & 0xFFF;
    packed.push_back(static_cast<std::uint8_t>(last >> 4));
    packed.push_back(static_cast<std::uint8_t>((last & 0xF) << 4));
  }
  return packed;
}

}  // namespace zum
