// One song's conversion in memory: the song's bytes in; the MIDI file image,
// the outcome and the console text out. Nothing here knows the command line,
// opens a file or prints a title: the single-song command, the batch, the
// listing, the benchmarks and the fuzz targets all run this.
//
// A song's bytes hold two sections back to back, the lyric section first:
//   0: compressed length CL (signed 32-bit big-endian)
//   4: uncompressed length UL (signed 32-bit big-endian)
//   8: 4 bytes not interpreted
//  12: CL bytes of twelve-bit LZW stream
// The event section starts at 12 + CL(lyric), its stream at 24 + CL(lyric).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "archive/song_index.h"
#include "common/bytes.h"
#include "common/console.h"
#include "lyrics/lyric_options.h"

namespace zum {

enum class SongOutcome {
  kConverted,  // the file image is complete
  kDamaged,    // the image is well-formed and holds what could be recovered
  kFailed,     // no image
};

// Where the song's conversion stops being plausible: no real song comes near
// this, while a damaged length field can claim gigabytes.
inline constexpr std::uint64_t kDefaultMaxPartSize = std::uint64_t{256} << 20;

struct ConversionOptions {
  LyricOptions lyrics;
  // Largest decoded part accepted, in bytes.
  std::uint64_t maxPartSize = kDefaultMaxPartSize;
  // Largest song read from the archive, in bytes (the extraction's limit;
  // convertSong does not use it).
  std::uint64_t maxSongSize = kDefaultMaxSongSize;
  // Fill SongConversion::stats (costs a walk over the tracks).
  bool collectStats = false;
};

struct SongStats {
  std::int32_t lyricCompressed = 0;
  std::int32_t lyricUncompressed = 0;
  std::int32_t eventCompressed = 0;
  std::int32_t eventUncompressed = 0;
  std::uint32_t lyricCharacters = 0;  // lyric records converted
  std::uint32_t events = 0;           // events on the music track, note-offs included
  std::uint32_t durationTicks = 0;    // the last event or lyric, in ticks
  std::string firstLyricLine;         // UTF-8
};

struct SongConversion {
  SongOutcome outcome = SongOutcome::kFailed;
  // Why the song failed, or what was damaged; empty when converted.
  std::string reason;
  Bytes midiFile;  // the complete file image; empty when failed
  std::string lrc; // the LRC text when options.lyrics.lrc asks for one
  SongStats stats;
};

enum class SectionKind { kLyric, kEvent };

struct SectionLengths {
  std::int32_t compressed = 0;
  std::int32_t uncompressed = 0;
};

// Reads CL and UL of the section at sectionOffset with their progress lines;
// none after printing the failure (negative, impossible or unreadable), with
// reason set to the failure's text.
std::optional<SectionLengths> readSectionLengths(ByteSpan blob, std::size_t sectionOffset,
                                                 SectionKind kind, Console& console,
                                                 std::string* reason = nullptr);

// Decoded parts get this many spare bytes past their stated length: the record
// loops may read a partial last record (and the event loop a record header)
// beyond it.
inline constexpr std::size_t kDecodedSpareBytes = 10;

// A decoded part's buffer, kept from song to song by its owner: it grows
// as songs need and is never cleared when it does (the decoder writes the
// bytes it produces, decodeSection clears the rest).
class PartBuffer {
 public:
  // Room for size bytes, their contents undefined; false when it cannot be
  // had (the buffer is then empty).
  bool resize(std::size_t size);
  // Gives the memory back.
  void release();
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  ByteSpan span() const { return {data_.get(), size_}; }
  operator ByteSpan() const { return span(); }  // NOLINT: a buffer is read as its bytes

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Whether a section's stated length is within options.maxPartSize; if not,
// prints the refusal and sets reason to it.
bool withinPartLimit(const SectionLengths& lengths, SectionKind kind,
                     const ConversionOptions& options, Console& console, std::string& reason);

// Decodes a section's stream (readSectionLengths has checked that it lies in
// the blob) into part, resized to UL + kDecodedSpareBytes bytes, the bytes the
// decoder did not produce 0; prints the progress line, the decoder's trace and
// the shortfall message. damage gets what went wrong while decoding (empty
// when nothing). False, with the message printed and kept in reason, when the
// buffer cannot be had.
bool decodeSection(ByteSpan blob, std::size_t sectionOffset, const SectionLengths& lengths,
                   SectionKind kind, PartBuffer& part, std::string& damage, Console& console,
                   std::string& reason);

// Runs every stage on the song's bytes, printing their progress lines, traces
// and messages through console, from "Getting lyric compressed length... " to
// the "Done\n" after the event conversion.
SongConversion convertSong(ByteSpan blob, Console& console, const ConversionOptions& options = {});

// Tick length of the output files: 458,752 microseconds per quarter note at
// 27 ticks per quarter.
inline constexpr double kSecondsPerTick = 458752.0 / 27.0 / 1e6;

}  // namespace zum
