/*
 * Reads and writes section headers and assembles a song from its two decoded parts. Lengths pass
 * through unjudged, negative ones included.
 */
#include "song/song_format.h"

#include "lzw/lzw_encoder.h"

namespace zum {

std::optional<SectionHeader> readSectionHeader(ByteSpan bytes, std::size_t offset) {
  // The offset is tested first because the unsigned subtraction would wrap for one past the end.
  if (offset > bytes.size() || bytes.size() - offset < kSectionHeaderSize) return std::nullopt;
  return SectionHeader{static_cast<std::int32_t>(loadBe32(bytes.data() + offset)),
                       static_cast<std::int32_t>(loadBe32(bytes.data() + offset + 4))};
}

Bytes makeSection(std::int32_t compressedLength, std::int32_t uncompressedLength, ByteSpan stream) {
  Bytes section;
  section.reserve(kSectionHeaderSize + stream.size());
  appendBe32(section, static_cast<std::uint32_t>(compressedLength));
  appendBe32(section, static_cast<std::uint32_t>(uncompressedLength));
  appendBe32(section, 0);
  section.insert(section.end(), stream.begin(), stream.end());
  return section;
}

Bytes makeSongBlob(ByteSpan lyricPart, ByteSpan eventPart) {
  Bytes blob;
  // The lyric section must come first: its compressed length is what locates the event section.
  for (const ByteSpan part : {lyricPart, eventPart}) {
    const Bytes stream = encodeLzw(part);
    const Bytes section = makeSection(static_cast<std::int32_t>(stream.size()),
                                      static_cast<std::int32_t>(part.size()), stream);
    blob.insert(blob.end(), section.begin(), section.end());
  }
  return blob;
}

}  // namespace zum
