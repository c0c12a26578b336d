// Twelve-bit LZW encoder: the exact inverse of decodeLzw. It mirrors the
// decoder's dictionary step by step (including the wrap of the code numbering
// and the overwriting of old entries), so every code it emits spells, at the
// moment the decoder reads it, exactly the bytes it stands for.
#pragma once

#include "common/bytes.h"

namespace zum {

// Encodes data; decodeLzw of the result gives data back byte for byte.
// An empty input gives an empty stream (which decodes to the single byte FF:
// callers that store empty parts rely on the stated length, not the stream).
// With terminate, an explicit end code 4095 is appended.
Bytes encodeLzw(ByteSpan data, bool terminate = true);

// Packs 12-bit codes most significant bit first (a final partial byte is
// padded with zero bits): the stream format, and encodeLzw's last step.
Bytes packCodes(std::span<const std::uint16_t> codes);

}  // namespace zum
