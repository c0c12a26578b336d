// The layout of one song's bytes, as the archive stores it, in one place:
// its two sections, the records of its two decoded parts and its tick base.
// The reader (song/song_sections.h), the writer of archives, the lyric and
// event converters and MIDI2ZUM's record builder all take it from here.
//
// A song holds two sections back to back, the lyric section first:
//   0: compressed length CL (signed 32-bit big-endian)
//   4: uncompressed length UL (signed 32-bit big-endian)
//   8: 4 bytes not interpreted
//  12: CL bytes of twelve-bit LZW stream (lzw/), decoding to UL bytes
// The event section starts at 12 + CL(lyric), its stream at 24 + CL(lyric);
// bytes after the event section's stream are not read.
//
// Decoded lyric part: 4-byte records, one per character:
//   0: archive character code (kLineBreakCode ends a line)   1: not interpreted
//   2: time in ticks from the start of the song, 16-bit little-endian; 0
//      means "at the time of the previous timed record".
// Decoded event part: 5-byte records (delta, duration, status, data 1,
// data 2), the delta in ticks since the record before. A note is one record
// of kind 0x00 (status 0x0n, channel n) with its duration; the channel kinds
// 0xB0, 0xC0, 0xD0 and 0xE0 are as in MIDI. A system record is variable:
// delta, 0, then F0 ... up to and including the first F7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace zum {

inline constexpr std::size_t kSectionHeaderSize = 12;

struct SectionHeader {
  std::int32_t compressedLength = 0;    // CL
  std::int32_t uncompressedLength = 0;  // UL
};

// The header of the section at offset; none when the bytes end before it.
std::optional<SectionHeader> readSectionHeader(ByteSpan bytes, std::size_t offset);

// One section with explicit header fields: CL and UL as given (for damaged
// songs too), the 4 uninterpreted bytes as 0, then the stream as given.
Bytes makeSection(std::int32_t compressedLength, std::int32_t uncompressedLength,
                  ByteSpan stream);

// A song's bytes from its two decoded parts: each part is compressed with
// encodeLzw and given its header.
Bytes makeSongBlob(ByteSpan lyricPart, ByteSpan eventPart);

// The song with two empty sections (CL and UL 0): what an archive writer puts
// after the last song of a block, so that no reader takes what follows for a
// song.
inline constexpr std::size_t kEmptySongSize = 2 * kSectionHeaderSize;

inline constexpr std::size_t kLyricRecordSize = 4;
inline constexpr std::uint8_t kLineBreakCode = 0x0D;
inline constexpr std::uint32_t kMaxLyricTick = 0xFFFF;  // the lyric record's time is 16 bits

inline void appendLyricRecord(Bytes& out, std::uint8_t code, std::uint16_t time) {
  out.insert(out.end(), {code, 0, static_cast<std::uint8_t>(time & 0xFF),
                         static_cast<std::uint8_t>(time >> 8)});
}

inline constexpr std::size_t kEventRecordSize = 5;
inline constexpr std::uint8_t kSystemRecordStart = 0xF0;
inline constexpr std::uint8_t kSystemRecordEnd = 0xF7;

// The event record at position as one word, first byte lowest: one
// eight-byte load where the buffer has the bytes (the spare bytes after a
// decoded part usually give them), zeros past its end.
inline std::uint64_t eventRecordAt(ByteSpan buffer, std::size_t position) {
  if (position + sizeof(std::uint64_t) <= buffer.size()) [[likely]] {
    return loadLe64(buffer.data() + position);
  }
  std::uint64_t record = 0;
  for (std::size_t i = 0; i < kEventRecordSize; ++i) {
    record |= std::uint64_t{byteOrZero(buffer, position + i)} << (8 * i);
  }
  return record;
}

inline void appendEventRecord(Bytes& out, std::uint8_t delta, std::uint8_t duration,
                              std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  out.insert(out.end(), {delta, duration, status, data1, data2});
}

// Ticks: the output file declares 27 per quarter note at 458,752
// microseconds per quarter note (about 58.86 ticks a second).
inline constexpr std::uint32_t kTicksPerQuarter = 27;
inline constexpr std::uint32_t kMicrosecondsPerQuarter = 458'752;
inline constexpr double kSecondsPerTick =
    static_cast<double>(kMicrosecondsPerQuarter) / kTicksPerQuarter / 1e6;

// Each lyric record becomes one MIDI meta event of this type (FF 05, lyric).
inline constexpr std::uint8_t kLyricMetaType = 0x05;

}  // namespace zum
