#include "driver/song_conversion.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/song_index.h"
#include "events/event_track.h"
#include "events/pending_note_off_queue.h"
#include "lyrics/lyric_layout.h"
#include "lyrics/lyric_track.h"
#include "lzw/lzw_decoder.h"
#include "midi/midi_file.h"
#include "midi/track_table.h"

namespace zum {
namespace {

// The section's name in the console texts.
const char* sectionName(SectionKind kind) { return kind == SectionKind::kLyric ? "lyric" : "MIDI"; }

// Prints a message and keeps it, without its newline, as the reason.
void report(Console& console, std::string* reason, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void report(Console& console, std::string* reason, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string text = formatTextV(format, args);
  va_end(args);
  console.write(text);
  if (reason != nullptr) {
    *reason = text;
    while (!reason->empty() && reason->back() == '\n') reason->pop_back();
  }
}

// The most bytes that CL bytes of twelve-bit codes can ever decode to: every
// code spells at most kLzwMaxStringLength bytes, and the first code one more.
std::int64_t maxDecodedLength(std::int32_t compressedLength) {
  const std::int64_t codes = std::int64_t{compressedLength} * 8 / 12;
  return codes * kLzwMaxStringLength + 1;
}

// Gives a part's buffer back to the heap when a song needed an unusually
// large one, so that a batch does not keep the largest song's size for good.
constexpr std::size_t kKeptPartCapacity = std::size_t{16} << 20;

// The decoded parts' buffers, one pair per thread, reused from song to song:
// a song then pays for no fresh pages (no page clearing, no page faults) once
// the thread has converted one of its size.
struct PartBuffers {
  PartBuffer lyric;
  PartBuffer event;
};
thread_local PartBuffers partBuffers;

// Holds one of the thread's part buffers for one conversion.
class DecodedPart {
 public:
  explicit DecodedPart(PartBuffer& buffer) : buffer_(buffer) {}
  DecodedPart(const DecodedPart&) = delete;
  DecodedPart& operator=(const DecodedPart&) = delete;
  ~DecodedPart() {
    if (buffer_.capacity() > kKeptPartCapacity) buffer_.release();
  }
  PartBuffer& bytes() { return buffer_; }
  ByteSpan span() const { return buffer_.span(); }
  std::string damage;  // what went wrong while decoding; empty when nothing

 private:
  PartBuffer& buffer_;
};

// Reads a variable-length quantity of at most four bytes at position.
std::uint32_t readQuantity(ByteSpan track, std::size_t& position) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4 && position < track.size(); ++i) {
    const std::uint8_t byte = track[position++];
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// Counts the events of a track as the converters write it (every event with
// its status byte) and returns its length in ticks.
std::uint32_t walkTrack(ByteSpan track, std::uint32_t& events) {
  std::uint32_t ticks = 0;
  std::size_t position = 0;
  while (position < track.size()) {
    ticks += readQuantity(track, position);
    if (position >= track.size()) break;
    const std::uint8_t status = track[position++];
    ++events;
    if (status == 0xFF) {
      ++position;  // meta type
      const std::uint32_t length = readQuantity(track, position);
      position += length;
    } else if (status == 0xF0 || status == 0xF7) {
      const std::uint32_t length = readQuantity(track, position);
      position += length;
    } else {
      const std::uint8_t kind = status & 0xF0;
      position += (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    }
  }
  return ticks;
}

}  // namespace

std::optional<SectionLengths> readSectionLengths(ByteSpan blob, std::size_t sectionOffset,
                                                 SectionKind kind, Console& console,
                                                 std::string* reason) {
  const char* name = sectionName(kind);

  // Reads one signed length field; none after printing why.
  auto readField = [&](std::size_t fieldOffset, const char* what) -> std::optional<std::int32_t> {
    const auto raw = readBe32(blob, sectionOffset + fieldOffset);
    if (!raw) {
      report(console, reason, "Song data ends at 0x%08zX, before the %s %s length\n", blob.size(),
             name, what);
      return std::nullopt;
    }
    return static_cast<std::int32_t>(*raw);
  };

  console.print("Getting %s compressed length... ", name);
  const auto compressed = readField(0, "compressed");
  if (!compressed) return std::nullopt;
  if (*compressed < 0) {
    report(console, reason, "Bad %s compressed length %08X\n", name,
           static_cast<unsigned>(*compressed));
    return std::nullopt;
  }
  console.print("0x%08X\n", static_cast<unsigned>(*compressed));

  console.print("Getting %s uncompressed length... ", name);
  const auto uncompressed = readField(4, "uncompressed");
  if (!uncompressed) return std::nullopt;
  if (*uncompressed < 0 || *uncompressed > maxDecodedLength(*compressed)) {
    report(console, reason, "Bad %s uncompressed length %08X\n", name,
           static_cast<unsigned>(*uncompressed));
    return std::nullopt;
  }
  console.print("0x%08X\n", static_cast<unsigned>(*uncompressed));

  const std::uint64_t streamEnd =
      std::uint64_t{sectionOffset} + kSectionHeaderSize + static_cast<std::uint64_t>(*compressed);
  if (streamEnd > blob.size()) {
    report(console, reason, "Song data ends at 0x%08zX, before the end of the %s part at 0x%08llX\n",
           blob.size(), name, static_cast<unsigned long long>(streamEnd));
    return std::nullopt;
  }
  return SectionLengths{*compressed, *uncompressed};
}

bool PartBuffer::resize(std::size_t size) {
  if (size > capacity_) {
    release();
    // Not value-initialized: the pages are first touched by the decoder.
    data_.reset(new (std::nothrow) std::uint8_t[size]);
    if (!data_) return false;
    capacity_ = size;
  }
  size_ = size;
  return true;
}

void PartBuffer::release() {
  data_.reset();
  size_ = capacity_ = 0;
}

bool decodeSection(ByteSpan blob, std::size_t sectionOffset, const SectionLengths& lengths,
                   SectionKind kind, PartBuffer& part, std::string& damage, Console& console,
                   std::string& reason) {
  const char* name = sectionName(kind);
  console.print("Decompressing the %s part... ", name);
  const std::size_t size = static_cast<std::size_t>(lengths.uncompressed) + kDecodedSpareBytes;
  if (!part.resize(size)) {
    report(console, &reason, "Not enough memory for the %s part (%zu bytes)\n", name, size);
    return false;
  }
  const ByteSpan stream =
      blob.subspan(sectionOffset + kSectionHeaderSize, static_cast<std::size_t>(lengths.compressed));
  const LzwResult result = decodeLzw(stream, {part.data(), part.size()}, console);
  // Bytes the decoder did not produce read as 0.
  std::memset(part.data() + result.count, 0, size - static_cast<std::size_t>(result.count));
  damage.clear();
  if (result.status == LzwStatus::kInvalidCode) {
    damage = std::string("invalid code in the ") + name + " part";
  } else if (result.status == LzwStatus::kExpansionError) {
    damage = std::string("looping code in the ") + name + " part";
  }
  if (result.count < lengths.uncompressed) {
    console.print("Uncompressed %s sizes don't match expected: 0x%08X actual: 0x%08x\n", name,
                  static_cast<unsigned>(lengths.uncompressed), static_cast<unsigned>(result.count));
    if (damage.empty()) {
      damage = formatText("%s part decoded short (0x%08X of 0x%08X bytes)", name,
                          static_cast<unsigned>(result.count),
                          static_cast<unsigned>(lengths.uncompressed));
    }
  }
  console.print("Done\n");
  return true;
}

bool withinPartLimit(const SectionLengths& lengths, SectionKind kind,
                     const ConversionOptions& options, Console& console, std::string& reason) {
  if (static_cast<std::uint64_t>(lengths.uncompressed) <= options.maxPartSize) return true;
  report(console, &reason, "The %s part would decode to 0x%08X bytes, above the limit of %llu\n",
         sectionName(kind), static_cast<unsigned>(lengths.uncompressed),
         static_cast<unsigned long long>(options.maxPartSize));
  return false;
}

SongConversion convertSong(ByteSpan blob, Console& console, const ConversionOptions& options) {
  SongConversion result;
  std::string& reason = result.reason;

  // A decoded part above the limit is refused before anything is allocated.
  const auto withinLimit = [&](const SectionLengths& lengths, SectionKind kind) {
    return withinPartLimit(lengths, kind, options, console, reason);
  };

  TrackTable tracks;
  tracks.emptySlots();

  // Lyric part.
  const auto lyricLengths = readSectionLengths(blob, 0, SectionKind::kLyric, console, &reason);
  if (!lyricLengths || !withinLimit(*lyricLengths, SectionKind::kLyric)) return result;
  DecodedPart lyrics(partBuffers.lyric);
  if (!decodeSection(blob, 0, *lyricLengths, SectionKind::kLyric, lyrics.bytes(), lyrics.damage,
                     console, reason)) {
    return result;
  }
  if (options.lyrics.isDefault()) {
    convertLyrics(lyrics.span(), lyricLengths->uncompressed, tracks, console);
  } else if (!convertLyricsWithOptions(lyrics.span(), lyricLengths->uncompressed, tracks, console,
                                       options.lyrics)) {
    report(console, &reason, "Cannot write lyrics in %s\n", options.lyrics.iconvName.c_str());
    return result;
  }
  if (options.lyrics.lrc != LrcMode::kNone) {
    result.lrc = lyricsToLrc(lyrics.span(), lyricLengths->uncompressed, options.lyrics.lrc);
  }

  // Event part.
  const std::size_t eventOffset =
      kSectionHeaderSize + static_cast<std::size_t>(lyricLengths->compressed);
  const auto eventLengths =
      readSectionLengths(blob, eventOffset, SectionKind::kEvent, console, &reason);
  if (!eventLengths || !withinLimit(*eventLengths, SectionKind::kEvent)) return result;
  DecodedPart events(partBuffers.event);
  if (!decodeSection(blob, eventOffset, *eventLengths, SectionKind::kEvent, events.bytes(),
                     events.damage, console, reason)) {
    return result;
  }

  console.print("Converting the MIDI part to MIDI format...");
  PendingNoteOffQueue queue;
  EventConversion conversion{tracks, queue, console};
  convertEvents(events.span(), eventLengths->uncompressed, conversion);
  console.print("Done\n");
  flushNoteOffs(conversion);

  if (!lyrics.damage.empty()) {
    reason = lyrics.damage;
  } else if (!events.damage.empty()) {
    reason = events.damage;
  } else if (conversion.damaged) {
    reason = "impossible event in the MIDI part";
  }

  if (options.collectStats) {
    SongStats& stats = result.stats;
    stats.lyricCompressed = lyricLengths->compressed;
    stats.lyricUncompressed = lyricLengths->uncompressed;
    stats.eventCompressed = eventLengths->compressed;
    stats.eventUncompressed = eventLengths->uncompressed;
    stats.lyricCharacters = static_cast<std::uint32_t>(
        std::max<std::int64_t>(1, (std::int64_t{lyricLengths->uncompressed} + 3) / 4));
    std::uint32_t lyricEvents = 0;
    std::uint32_t lyricTicks = 0;
    std::uint32_t eventTicks = 0;
    if (tracks.slots[kLyricSlot]) lyricTicks = walkTrack(tracks.slots[kLyricSlot]->data, lyricEvents);
    if (tracks.slots[kEventSlot]) eventTicks = walkTrack(tracks.slots[kEventSlot]->data, stats.events);
    stats.durationTicks = std::max(lyricTicks, eventTicks);
    stats.firstLyricLine = firstLyricLine(lyrics.span(), lyricLengths->uncompressed);
  }

  result.midiFile = buildMidiFile(tracks);
  result.outcome = reason.empty() ? SongOutcome::kConverted : SongOutcome::kDamaged;
  return result;
}

}  // namespace zum
