#include "lzw/lzw_encoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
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
//
// The map is an open-addressing hash table with linear probing, of twice as
// many slots as there are codes (at most half full), each slot holding its
// key and entry in one word: 32 KB, which stays in the first-level cache,
// where a table indexed by every (code, byte) pair would take 2 MB.
class Dictionary {
 public:
  Dictionary() { clear(); }

  std::int16_t child(std::uint32_t code, std::uint8_t byte) const {
    const std::uint32_t wanted = key(code, byte);
    for (std::uint32_t slot = home(wanted);; slot = (slot + 1) & kSlotMask) {
      const std::uint32_t word = slots_[slot];
      if (word == kEmpty) return kNoChild;
      if (word >> kEntryBits == wanted) return static_cast<std::int16_t>(word & kEntryMask);
    }
  }

  void define(std::uint32_t entry, std::uint32_t prefix, std::uint8_t suffix) {
    if (defined_[entry]) erase(key(prefix_[entry], suffix_[entry]), entry);
    prefix_[entry] = static_cast<std::uint16_t>(prefix);
    suffix_[entry] = suffix;
    defined_[entry] = true;
    // The newer entry takes the key's slot, or a free one.
    const std::uint32_t wanted = key(prefix, suffix);
    std::uint32_t slot = home(wanted);
    while (slots_[slot] != kEmpty && slots_[slot] >> kEntryBits != wanted) {
      slot = (slot + 1) & kSlotMask;
    }
    slots_[slot] = wanted << kEntryBits | entry;
  }

  // Back to no entry defined.
  void clear() {
    std::fill(std::begin(slots_), std::end(slots_), kEmpty);
    std::fill(std::begin(defined_), std::end(defined_), false);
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
  static constexpr std::uint32_t kEntryBits = 12;
  static constexpr std::uint32_t kEntryMask = (1U << kEntryBits) - 1;
  static constexpr std::uint32_t kSlotBits = 13;
  static constexpr std::uint32_t kSlotCount = 1U << kSlotBits;
  static constexpr std::uint32_t kSlotMask = kSlotCount - 1;
  // No key reaches it: a key is at most 20 bits.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;

  static std::uint32_t key(std::uint32_t code, std::uint8_t byte) { return code << 8 | byte; }
  static std::uint32_t home(std::uint32_t key) { return (key * 0x9E3779B1U) >> (32 - kSlotBits); }

  // Removes the key if it still maps to entry (a newer entry of the same key
  // stays), closing the gap so that every probe run stays unbroken.
  void erase(std::uint32_t wanted, std::uint32_t entry) {
    std::uint32_t slot = home(wanted);
    for (;; slot = (slot + 1) & kSlotMask) {
      const std::uint32_t word = slots_[slot];
      if (word == kEmpty) return;
      if (word >> kEntryBits == wanted) {
        if ((word & kEntryMask) != entry) return;
        break;
      }
    }
    // Backward-shift deletion: later words of the run whose home lies at or
    // before the hole (cyclically) move into it.
    std::uint32_t hole = slot;
    for (std::uint32_t next = (hole + 1) & kSlotMask;; next = (next + 1) & kSlotMask) {
      const std::uint32_t word = slots_[next];
      if (word == kEmpty) break;
      const std::uint32_t wordHome = home(word >> kEntryBits);
      if (((next - wordHome) & kSlotMask) >= ((next - hole) & kSlotMask)) {
        slots_[hole] = word;
        hole = next;
      }
    }
    slots_[hole] = kEmpty;
  }

  std::uint32_t slots_[kSlotCount];
  std::uint16_t prefix_[kTableSize] = {};
  std::uint8_t suffix_[kTableSize] = {};
  bool defined_[kTableSize] = {};
};

}  // namespace

Bytes encodeLzw(ByteSpan data, bool terminate) {
  if (data.empty()) return {};

  // One dictionary per thread, cleared after use: many small parts in a row
  // (a packer run) need no allocation of their own.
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
        std::memcmp(&data[pos], &data[previousStart], previousLength) == 0 &&
        data[pos + previousLength] == data[previousStart] &&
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
