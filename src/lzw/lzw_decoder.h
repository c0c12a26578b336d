// Twelve-bit LZW decoder for the song parts.
//
// Codes are fixed 12-bit values packed most significant bit first. Codes
// 0-255 are roots, 256 is a root for the byte 0x00, 257-4094 are dictionary
// entries defined as decoding goes on, and 4095 ends the stream (from the
// second code on). The dictionary is never cleared: after entry 4095 has been
// defined numbering starts again at 257 and each new definition overwrites
// the oldest. A code trace ("%02X " for the codes that define entries 257-270
// and 4081-4095 of every cycle, "*" at each wrap) goes to the console.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/console.h"

namespace zum {

inline constexpr std::uint32_t kLzwEndCode = 4095;
inline constexpr std::uint32_t kLzwFirstFreeCode = 257;
// Longest string a code can stand for when its prefix chain reaches a root
// without repeating an entry (3839 entries and a root), plus one for the
// repeated-first-byte path.
inline constexpr std::uint32_t kLzwMaxStringLength = 3841;

enum class LzwStatus {
  kComplete,        // the stream ended (code 4095 or input exhausted)
  kDestinationFull, // stopped because the next string would not fit
  kInvalidCode,     // "Invalid code: ..." printed
  kExpansionError,  // "Fatal error during code expansion.\n" printed
};

struct LzwResult {
  std::int32_t count = 0;  // bytes written to the destination
  LzwStatus status = LzwStatus::kComplete;
};

// Bytes of room past the destination that let the decoder store strings in
// whole 16-byte moves (see decodeLzw's slack).
inline constexpr std::size_t kLzwSlack = 16;

// Decodes source into destination. With slack == 0 it writes nothing past
// the count. With slack >= kLzwSlack the caller lends that many writable
// bytes after destination.size(): the decoder still stops where it would
// without them and the count and the bytes before it are the same, but the
// bytes from the count to destination.size() + slack are left undefined.
// A smaller slack counts as none.
LzwResult decodeLzw(ByteSpan source, MutableByteSpan destination, Console& console,
                    std::size_t slack = 0);

}  // namespace zum
