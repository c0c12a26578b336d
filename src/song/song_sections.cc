/*
 * Turns one section of a song blob into plain bytes in two steps that must run in order.
 * readSectionLengths takes the two length fields and refuses values that cannot be right;
 * decodeSection then relies on those checked lengths to cut out the stream and size its buffer.
 * Both decodeSection overloads share decodeInto and differ only in who owns the memory: a block of
 * the part's own, or a PartBuffer reused between songs. Broken headers and lack of memory come
 * back as errors, while a stream that decodes badly still yields a part, with its damage text set.
 */
#include "song/song_sections.h"

#include <cstring>
#include <new>

#include "common/huge_pages.h"
#include "lzw/lzw_decoder.h"

namespace zum {

namespace {

Error damaged(std::string message) { return Error{ErrorKind::kDamaged, std::move(message), {}, {}}; }

// The most bytes that CL bytes of twelve-bit codes can ever decode to: every
// code spells at most kLzwMaxStringLength bytes, and the first code one more.
std::int64_t maxDecodedLength(std::int32_t compressedLength) {
  // Widened to 64 bits before multiplying, since a large CL times 8 overflows 32. The division
  // drops leftover bits: CL 3 and CL 4 both give 2 codes.
  const std::int64_t codes = std::int64_t{compressedLength} * 8 / 12;
  return codes * kLzwMaxStringLength + 1;
}

}  // namespace

const char* sectionName(SectionKind kind) { return kind == SectionKind::kLyric ? "lyric" : "MIDI"; }

Result<SectionLengths> readSectionLengths(ByteSpan blob, std::size_t sectionOffset,
                                          SectionKind kind, Console& console) {
  const char* name = sectionName(kind);
  const auto missing = [&](const char* what) {
    return damaged(
        formatText("Song data ends at 0x%08zX, before the %s %s length", blob.size(), name, what));
  };

  console.print("Getting %s compressed length... ", name);
  const auto compressedField = readBe32(blob, sectionOffset);
  if (!compressedField) return missing("compressed");
  // The field is signed, so stored FFFFFFFF becomes -1 and is refused below.
  const auto compressed = static_cast<std::int32_t>(*compressedField);
  if (compressed < 0) {
    return damaged(formatText("Bad %s compressed length %08X", name, static_cast<unsigned>(compressed)));
  }
  console.print("0x%08X\n", static_cast<unsigned>(compressed));

  console.print("Getting %s uncompressed length... ", name);
  const auto uncompressedField = readBe32(blob, sectionOffset + 4);
  if (!uncompressedField) return missing("uncompressed");
  const auto uncompressed = static_cast<std::int32_t>(*uncompressedField);
  // CL must be checked first, as it sets this bound, which keeps a corrupt UL from demanding a
  // huge buffer. With CL 0 the bound is 1, so a UL of 2 is refused.
  if (uncompressed < 0 || uncompressed > maxDecodedLength(compressed)) {
    return damaged(
        formatText("Bad %s uncompressed length %08X", name, static_cast<unsigned>(uncompressed)));
  }
  console.print("0x%08X\n", static_cast<unsigned>(uncompressed));

  // Summed in 64 bits so that it cannot wrap. At offset 0 with CL 16 the stream ends at 28: a blob
  // of 28 bytes passes, one of 27 fails.
  const std::uint64_t streamEnd =
      std::uint64_t{sectionOffset} + kSectionHeaderSize + static_cast<std::uint64_t>(compressed);
  if (streamEnd > blob.size()) {
    return damaged(formatText("Song data ends at 0x%08zX, before the end of the %s part at 0x%08llX",
                              blob.size(), name, static_cast<unsigned long long>(streamEnd)));
  }
  return SectionLengths{compressed, uncompressed};
}

namespace {

// Decodes the section's stream into part (zero from the first byte the
// decoder did not produce), with the trace and the shortfall message;
// returns the damage text, empty when nothing went wrong. The kLzwSlack
// bytes after part are the decoder's to scribble on.
std::string decodeInto(ByteSpan blob, std::size_t sectionOffset, const SectionLengths& lengths,
                       const char* name, MutableByteSpan part, Console& console) {
  // Neither the offset nor the length is checked here; readSectionLengths must have accepted them
  // for this blob.
  const ByteSpan stream =
      blob.subspan(sectionOffset + kSectionHeaderSize, static_cast<std::size_t>(lengths.compressed));
  const LzwResult result = decodeLzw(stream, part, console, kLzwSlack);
  const auto count = static_cast<std::size_t>(result.count);
  // The buffer is uninitialized or still holds an earlier song, so everything after the decoded
  // bytes is cleared, spare bytes included.
  std::memset(part.data() + count, 0, part.size() - count);
  std::string damage;
  if (result.status == LzwStatus::kInvalidCode) {
    damage = std::string("invalid code in the ") + name + " part";
  } else if (result.status == LzwStatus::kExpansionError) {
    damage = std::string("looping code in the ") + name + " part";
  }
  if (result.count < lengths.uncompressed) {
    console.print("Uncompressed %s sizes don't match expected: 0x%08X actual: 0x%08x\n", name,
                  static_cast<unsigned>(lengths.uncompressed), static_cast<unsigned>(result.count));
    // An invalid or looping code is the cause of the shortfall, so its text is kept; the console
    // line above is printed either way.
    if (damage.empty()) {
      damage = formatText("%s part decoded short (0x%08X of 0x%08X bytes)", name,
                          static_cast<unsigned>(result.count),
                          static_cast<unsigned>(lengths.uncompressed));
    }
  }
  console.print("Done\n");
  return damage;
}

Error noMemory(const char* name, std::size_t size) {
  return Error{ErrorKind::kTooLarge,
               formatText("Not enough memory for the %s part (%zu bytes)", name, size), {}, {}};
}

}  // namespace

bool PartBuffer::resize(std::size_t size) {
  // A smaller request keeps the block: after 100 bytes, asking for 60 only changes the size.
  // Growing frees the old block first, so the two never coexist and the old contents are lost.
  if (size > capacity_) {
    release();
    // Not value-initialized: the pages are first touched by the decoder.
    data_.reset(new (std::nothrow) std::uint8_t[size + kLzwSlack]);
    if (!data_) return false;
    adviseHugePages(data_.get(), size);
    // Capacity leaves out the slack, which is added again at each allocation.
    capacity_ = size;
  }
  size_ = size;
  return true;
}

void PartBuffer::release() {
  data_.reset();
  size_ = capacity_ = 0;
}

Result<DecodedPart> decodeSection(ByteSpan blob, std::size_t sectionOffset,
                                  const SectionLengths& lengths, SectionKind kind,
                                  Console& console) {
  const char* name = sectionName(kind);
  console.print("Decompressing the %s part... ", name);
  DecodedPart part;
  part.size = static_cast<std::size_t>(lengths.uncompressed) + kDecodedSpareBytes;
  // Allocated with malloc because FreeDeleter releases it with free.
  part.bytes.reset(static_cast<std::uint8_t*>(std::malloc(part.size + kLzwSlack)));
  if (!part.bytes) return noMemory(name, part.size);
  part.damage = decodeInto(blob, sectionOffset, lengths, name, {part.bytes.get(), part.size}, console);
  return part;
}

Result<DecodedView> decodeSection(ByteSpan blob, std::size_t sectionOffset,
                                  const SectionLengths& lengths, SectionKind kind,
                                  PartBuffer& buffer, Console& console) {
  const char* name = sectionName(kind);
  console.print("Decompressing the %s part... ", name);
  const std::size_t size = static_cast<std::size_t>(lengths.uncompressed) + kDecodedSpareBytes;
  if (!buffer.resize(size)) return noMemory(name, size);
  DecodedView part;
  part.damage = decodeInto(blob, sectionOffset, lengths, name, {buffer.data(), size}, console);
  // The view borrows the buffer's memory: the next decode into it overwrites these bytes, and
  // growing or releasing it leaves the view dangling.
  part.bytes = buffer.span();
  return part;
}

}  // namespace zum
