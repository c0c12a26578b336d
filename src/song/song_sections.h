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

// A decoded part's buffer, kept from song to song by its owner: it grows
// as songs need and is never cleared when it does (the decoder writes the
// bytes it produces, decodeSection clears the rest), so a song pays for no
// fresh pages once the buffer has grown to its size. A large buffer asks
// for huge pages (common/huge_pages.h).
class PartBuffer {
 public:
  // Room for size bytes, their contents undefined, and the decoder's slack
  // after them; false when it cannot be had (the buffer is then empty).
  bool resize(std::size_t size);
  // Gives the memory back.
  void release();
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  ByteSpan span() const { return {data_.get(), size_}; }
  operator ByteSpan() const { return span(); }  // NOLINT(google-explicit-constructor)

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A part decoded into a PartBuffer.
struct DecodedView {
  ByteSpan bytes;      // stated length + spare bytes, zero past what was decoded
  std::string damage;  // what went wrong while decoding; empty when nothing

  ByteSpan span() const { return bytes; }
};

// Decodes one section's stream (already checked to lie within the blob) into
// a buffer of UL + spare bytes, printing "Decompressing the %s part... ", the
// decoder's trace, the shortfall message and "Done\n". The error (no memory
// for the buffer) is the text that completes the progress line.
Result<DecodedPart> decodeSection(ByteSpan blob, std::size_t sectionOffset,
                                  const SectionLengths& lengths, SectionKind kind,
                                  Console& console);

// The same into buffer, resized to UL + spare bytes.
Result<DecodedView> decodeSection(ByteSpan blob, std::size_t sectionOffset,
                                  const SectionLengths& lengths, SectionKind kind,
                                  PartBuffer& buffer, Console& console);

}  // namespace zum
