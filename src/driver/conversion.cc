#include "driver/conversion.h"

#include <cstdlib>
#include <memory>

#include "events/event_track.h"
#include "events/pending_note_off_queue.h"
#include "lyrics/lyric_track.h"
#include "lzw/lzw_decoder.h"
#include "midi/midi_file.h"
#include "midi/track_table.h"

namespace zum {
namespace {

// Decoded parts get this many spare bytes past their stated length: the record
// loops may read a partial last record (and the event loop a record header)
// beyond it.
constexpr std::size_t kDecodedSpareBytes = 10;

// The section's name in the console texts.
const char* sectionName(SectionKind kind) { return kind == SectionKind::kLyric ? "lyric" : "MIDI"; }

// The most bytes that CL bytes of twelve-bit codes can ever decode to: every
// code spells at most kLzwMaxStringLength bytes, and the first code one more.
std::int64_t maxDecodedLength(std::int32_t compressedLength) {
  const std::int64_t codes = std::int64_t{compressedLength} * 8 / 12;
  return codes * kLzwMaxStringLength + 1;
}

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using ZeroedBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// A zero-filled buffer, so bytes the decoder does not produce read as 0.
ZeroedBuffer allocateZeroed(std::size_t size) {
  return ZeroedBuffer(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
}

struct DecodedPart {
  ZeroedBuffer bytes;
  std::size_t size = 0;  // stated length + spare bytes
  bool damaged = false;

  ByteSpan span() const { return {bytes.get(), size}; }
};

// Decodes one section's stream (already checked to lie within the blob) into
// a buffer of UL + spare bytes, with the progress line, the decoder's trace
// and the shortfall message.
std::optional<DecodedPart> decodeSection(ByteSpan blob, std::size_t sectionOffset,
                                         const SectionLengths& lengths, SectionKind kind,
                                         Console& console) {
  const char* name = sectionName(kind);
  console.print("Decompressing the %s part... ", name);
  DecodedPart part;
  part.size = static_cast<std::size_t>(lengths.uncompressed) + kDecodedSpareBytes;
  part.bytes = allocateZeroed(part.size);
  if (!part.bytes) {
    console.print("Not enough memory for the %s part (%zu bytes)\n", name, part.size);
    return std::nullopt;
  }
  const ByteSpan stream =
      blob.subspan(sectionOffset + kSectionHeaderSize,
                   static_cast<std::size_t>(lengths.compressed));
  const LzwResult result = decodeLzw(stream, {part.bytes.get(), part.size}, console);
  part.damaged =
      result.status == LzwStatus::kInvalidCode || result.status == LzwStatus::kExpansionError;
  if (result.count < lengths.uncompressed) {
    console.print("Uncompressed %s sizes don't match expected: 0x%08X actual: 0x%08x\n", name,
                  static_cast<unsigned>(lengths.uncompressed),
                  static_cast<unsigned>(result.count));
    part.damaged = true;
  }
  console.print("Done\n");
  return part;
}

}  // namespace

std::optional<SectionLengths> readSectionLengths(ByteSpan blob, std::size_t sectionOffset,
                                                 SectionKind kind, Console& console) {
  const char* name = sectionName(kind);

  // Reads one signed length field; none after printing why.
  auto readField = [&](std::size_t fieldOffset, const char* what) -> std::optional<std::int32_t> {
    const auto raw = readBe32(blob, sectionOffset + fieldOffset);
    if (!raw) {
      console.print("Song data ends at 0x%08zX, before the %s %s length\n", blob.size(), name,
                    what);
      return std::nullopt;
    }
    return static_cast<std::int32_t>(*raw);
  };

  console.print("Getting %s compressed length... ", name);
  const auto compressed = readField(0, "compressed");
  if (!compressed) return std::nullopt;
  if (*compressed < 0) {
    console.print("Bad %s compressed length %08X\n", name, static_cast<unsigned>(*compressed));
    return std::nullopt;
  }
  console.print("0x%08X\n", static_cast<unsigned>(*compressed));

  console.print("Getting %s uncompressed length... ", name);
  const auto uncompressed = readField(4, "uncompressed");
  if (!uncompressed) return std::nullopt;
  if (*uncompressed < 0 || *uncompressed > maxDecodedLength(*compressed)) {
    console.print("Bad %s uncompressed length %08X\n", name,
                  static_cast<unsigned>(*uncompressed));
    return std::nullopt;
  }
  console.print("0x%08X\n", static_cast<unsigned>(*uncompressed));

  const std::uint64_t streamEnd =
      std::uint64_t{sectionOffset} + kSectionHeaderSize + static_cast<std::uint64_t>(*compressed);
  if (streamEnd > blob.size()) {
    console.print("Song data ends at 0x%08zX, before the end of the %s part at 0x%08llX\n",
                  blob.size(), name, static_cast<unsigned long long>(streamEnd));
    return std::nullopt;
  }
  return SectionLengths{*compressed, *uncompressed};
}

std::optional<RunStart> startRun(int argumentCount, const char* const* arguments,
                                 ConversionContext& context, ExitStatus& status) {
  Console& console = context.console;
  console.print("ZUM (QEN Karaoke File Format) to MIDI Converter, version 1.0.0\n\n");
  if (argumentCount < 2 || arguments[1] == nullptr) {
    console.print("Usage: ZUM2MIDI songNumber\n");
    status = ExitStatus::kUsage;
    return std::nullopt;
  }
  RunStart start;
  start.songNumberText = arguments[1];
  ArchiveFileSet files(context.archiveOpener);
  if (extractSong(files, start.songNumberText, console, start.blob) == 0) {
    console.print("Unable to extract song %s\n", start.songNumberText.c_str());
    status = ExitStatus::kFailed;
    return std::nullopt;
  }
  return start;
}

ExitStatus runConversion(int argumentCount, const char* const* arguments,
                         ConversionContext& context) {
  Console& console = context.console;
  ExitStatus status = ExitStatus::kConverted;
  std::optional<RunStart> start = startRun(argumentCount, arguments, context, status);
  if (!start) return status;

  TrackTable tracks;
  tracks.emptySlots();

  // Lyric part.
  const ByteSpan blob = start->blob;
  const auto lyricLengths = readSectionLengths(blob, 0, SectionKind::kLyric, console);
  if (!lyricLengths) return ExitStatus::kFailed;
  const auto lyrics = decodeSection(blob, 0, *lyricLengths, SectionKind::kLyric, console);
  if (!lyrics) return ExitStatus::kFailed;
  convertLyrics(lyrics->span(), lyricLengths->uncompressed, tracks, console);

  // Event part.
  const std::size_t eventOffset =
      kSectionHeaderSize + static_cast<std::size_t>(lyricLengths->compressed);
  const auto eventLengths = readSectionLengths(blob, eventOffset, SectionKind::kEvent, console);
  if (!eventLengths) return ExitStatus::kFailed;
  const auto events = decodeSection(blob, eventOffset, *eventLengths, SectionKind::kEvent, console);
  if (!events) return ExitStatus::kFailed;
  start->blob = SongBlob();  // both parts are decoded; the song's bytes are done with

  console.print("Converting the MIDI part to MIDI format...");
  PendingNoteOffQueue queue;
  EventConversion conversion{tracks, queue, console};
  convertEvents(events->span(), eventLengths->uncompressed, conversion);
  console.print("Done\n");
  flushNoteOffs(conversion);

  console.print("Writing the MIDI buffer to the file... ");
  if (writeMidiFile(start->songNumberText, tracks, console, context.outputDirectory) ==
      MidiWriteResult::kFailed) {
    return ExitStatus::kFailed;
  }
  console.print("Done\n");

  const bool damaged = lyrics->damaged || events->damaged || conversion.damaged;
  return damaged ? ExitStatus::kDamaged : ExitStatus::kConverted;
}

}  // namespace zum
