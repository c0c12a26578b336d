#include "driver/song_conversion.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <memory>

#include "events/event_track.h"
#include "events/pending_note_off_queue.h"
#include "lyrics/lyric_layout.h"
#include "lyrics/lyric_track.h"
#include "midi/midi_file.h"
#include "midi/track_table.h"

namespace zum {
namespace {

// Prints a message, completing the progress line, and keeps it, without its
// newline, as the reason.
void report(Console& console, std::string& reason, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void report(Console& console, std::string& reason, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  reason = formatTextV(format, args);
  va_end(args);
  console.print("%s\n", reason.c_str());
}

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

// Gives a part's buffer back to the heap when a song needed an unusually
// large one, so that a batch does not keep the largest song's size for good.
constexpr std::size_t kKeptPartCapacity = std::size_t{16} << 20;

// The decoded parts' buffers, one pair per thread, reused from song to song:
// a song then pays for no fresh pages (no page clearing, no page faults) once
// the thread has converted one of its size.
struct PartBuffers {
  PartBuffer lyric;
  PartBuffer event;

  // Trims the buffers when the conversion that used them ends.
  struct Trim {
    PartBuffers& buffers;
    ~Trim() {
      if (buffers.lyric.capacity() > kKeptPartCapacity) buffers.lyric.release();
      if (buffers.event.capacity() > kKeptPartCapacity) buffers.event.release();
    }
  };
};
thread_local PartBuffers partBuffers;

}  // namespace

std::optional<std::string> partAboveLimit(const SectionLengths& lengths, SectionKind kind,
                                          const ConversionOptions& options) {
  if (static_cast<std::uint64_t>(lengths.uncompressed) <= options.maxPartSize) return std::nullopt;
  return formatText("The %s part would decode to 0x%08X bytes, above the limit of %llu",
                    sectionName(kind), static_cast<unsigned>(lengths.uncompressed),
                    static_cast<unsigned long long>(options.maxPartSize));
}

void setSectionStats(SongStats& stats, const SectionLengths& lyric, const SectionLengths& event) {
  stats.lyricCompressed = lyric.compressed;
  stats.lyricUncompressed = lyric.uncompressed;
  stats.eventCompressed = event.compressed;
  stats.eventUncompressed = event.uncompressed;
  stats.lyricCharacters = static_cast<std::uint32_t>(
      std::max<std::int64_t>(1, (std::int64_t{lyric.uncompressed} + 3) / 4));
}

std::string damageReason(const std::string& lyricDamage, const std::string& eventDamage,
                         bool impossibleEvent) {
  if (!lyricDamage.empty()) return lyricDamage;
  if (!eventDamage.empty()) return eventDamage;
  if (impossibleEvent) return "impossible event in the MIDI part";
  return {};
}

SongConversion convertSong(ByteSpan blob, Console& console, const ConversionOptions& options) {
  SongConversion result;
  std::string& reason = result.reason;

  // A decoded part above the limit is refused before anything is allocated.
  const auto withinLimit = [&](const SectionLengths& lengths, SectionKind kind) {
    const auto refusal = partAboveLimit(lengths, kind, options);
    if (!refusal) return true;
    report(console, reason, "%s", refusal->c_str());
    return false;
  };
  const PartBuffers::Trim trim{partBuffers};

  TrackTable tracks;
  tracks.emptySlots();

  // Lyric part.
  // A failure's message completes the progress line.
  const auto failed = [&](const Error& error) { report(console, reason, "%s", error.message.c_str()); };
  const auto lyricLengths = readSectionLengths(blob, 0, SectionKind::kLyric, console);
  if (!lyricLengths) {
    failed(lyricLengths.error());
    return result;
  }
  if (!withinLimit(*lyricLengths, SectionKind::kLyric)) return result;
  const auto lyrics =
      decodeSection(blob, 0, *lyricLengths, SectionKind::kLyric, partBuffers.lyric, console);
  if (!lyrics) {
    failed(lyrics.error());
    return result;
  }
  // The runs of records, read once for every layout and output built on them.
  const bool needPieces = options.timeline || options.lyrics.syllables || options.lyrics.kar ||
                          options.lyrics.lrc != LrcMode::kNone;
  std::vector<LyricPiece> pieces;
  if (needPieces) pieces = lyricPieces(lyrics->span(), lyricLengths->uncompressed);
  if (options.lyrics.isDefault()) {
    convertLyrics(lyrics->span(), lyricLengths->uncompressed, tracks, console);
  } else if (!convertLyricsWithOptions(lyrics->span(), lyricLengths->uncompressed, pieces, tracks,
                                       console, options.lyrics)) {
    report(console, reason, "Cannot write lyrics in %s", options.lyrics.iconvName.c_str());
    return result;
  }
  if (options.lyrics.lrc != LrcMode::kNone) result.lrc = lyricsToLrc(pieces, options.lyrics.lrc);

  // Event part.
  const std::size_t eventOffset =
      kSectionHeaderSize + static_cast<std::size_t>(lyricLengths->compressed);
  const auto eventLengths = readSectionLengths(blob, eventOffset, SectionKind::kEvent, console);
  if (!eventLengths) {
    failed(eventLengths.error());
    return result;
  }
  if (!withinLimit(*eventLengths, SectionKind::kEvent)) return result;
  const auto events = decodeSection(blob, eventOffset, *eventLengths, SectionKind::kEvent,
                                    partBuffers.event, console);
  if (!events) {
    failed(events.error());
    return result;
  }

  console.print("Converting the MIDI part to MIDI format...");
  PendingNoteOffQueue queue;
  EventConversion conversion{tracks, queue, console};
  convertEvents(events->span(), eventLengths->uncompressed, conversion);
  console.print("Done\n");
  flushNoteOffs(conversion);

  reason = damageReason(lyrics->damage, events->damage, conversion.damaged);

  if (options.collectStats) {
    SongStats& stats = result.stats;
    setSectionStats(stats, *lyricLengths, *eventLengths);
    std::uint32_t lyricEvents = 0;
    std::uint32_t lyricTicks = 0;
    std::uint32_t eventTicks = 0;
    if (tracks.slots[kLyricSlot]) lyricTicks = walkTrack(tracks.slots[kLyricSlot]->data, lyricEvents);
    if (tracks.slots[kEventSlot]) eventTicks = walkTrack(tracks.slots[kEventSlot]->data, stats.events);
    stats.durationTicks = std::max(lyricTicks, eventTicks);
    stats.firstLyricLine = firstLyricLine(lyrics->span(), lyricLengths->uncompressed);
  }

  result.midiFile = buildMidiFile(tracks);
  if (options.timeline) {
    result.timeline = buildLyricTimeline(std::move(pieces), notesOfMidiFile(result.midiFile));
  }
  result.outcome = reason.empty() ? SongOutcome::kConverted : SongOutcome::kDamaged;
  return result;
}

}  // namespace zum
