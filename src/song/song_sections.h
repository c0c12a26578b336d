// Reading a song's two sections (song/song_format.h) for its conversion:
// their length fields with the progress lines of the console trace, and the
// decoding of their streams into buffers the record loops can overrun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/console.h"
#include "common/error.h"
#include "song/song_format.h"

namespace zum {

enum class SectionKind { kLyric, kEvent };

// The section's name in the console texts: "lyric" or "MIDI".
const char* sectionName(SectionKind kind);

struct SectionLengths {
  std::int32_t compressed = 0;
  std::int32_t uncompressed = 0;
};

// Reads CL and UL of the section at sectionOffset, printing
// "Getting %s compressed length... " and the value, then the same for the
// uncompressed length. On failure (a negative or impossible length, or a
// song that ends before the field or the stream) the error's message is the
// text that completes the progress line; the caller prints it.
Result<SectionLengths> readSectionLengths(ByteSpan blob, std::size_t sectionOffset,
                                          SectionKind kind, Console& console);

// Decoded parts get this many spare bytes past their stated length: the
// record loops may read a partial last record (and the event loop a record
// header) beyond it.
inline constexpr std::size_t kDecodedSpareBytes = 10;

struct DecodedPart {
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t[], FreeDeleter> bytes;  // zero-filled past what was decoded
  std::size_t size = 0;  // stated length + spare bytes
  std::string damage;    // what went wrong while decoding; empty when nothing

  ByteSpan span() const { return {bytes.get(), size}; }
};

// Decodes one section's stream (already checked to lie within the blob) into
// a buffer of UL + spare bytes, printing "Decompressing the %s part... ", the
// decoder's trace, the shortfall message and "Done\n". The error (no memory
// for the buffer) is the text that completes the progress line.
Result<DecodedPart> decodeSection(ByteSpan blob, std::size_t sectionOffset,
                                  const SectionLengths& lengths, SectionKind kind,
                                  Console& console);

}  // namespace zum
