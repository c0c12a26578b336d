// One song's conversion in memory: the song's bytes in; the MIDI file image,
// the outcome and the console text out. Nothing here knows the command line,
// opens a file or prints a title: the single-song command, the batch, the
// listing, the benchmarks and the fuzz targets all run this. The song's
// layout is in song/song_format.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/song_index.h"
#include "common/bytes.h"
#include "common/console.h"
#include "lyrics/lyric_options.h"
#include "lyrics/lyric_timeline.h"
#include "singalong/singalong_outputs.h"
#include "song/song_format.h"
#include "song/song_sections.h"

namespace zum {

enum class SongOutcome {
  kConverted,  // the file image is complete
  kDamaged,    // the image is well-formed and holds what could be recovered
  kFailed,     // no image
};

// The outcome as the listing and the web app name it: "ok", "damaged" or
// "failed".
constexpr const char* outcomeName(SongOutcome outcome) {
  switch (outcome) {
    case SongOutcome::kConverted:
      return "ok";
    case SongOutcome::kDamaged:
      return "damaged";
    case SongOutcome::kFailed:
      break;
  }
  return "failed";
}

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
  // Fill SongConversion::timeline (the sung words with their times and
  // melody notes) for the outputs built from it.
  bool timeline = false;
  // The audio, subtitle and singing-game files written beside the MIDI file
  // (the conversion itself does not use them; they need the timeline).
  SingAlongOptions singAlong;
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

// The statistics the two section headers give: both parts' lengths and the
// lyric records converted (at least one, as the converter reads).
void setSectionStats(SongStats& stats, const SectionLengths& lyric, const SectionLengths& event);

// Why a song whose parts were converted is damaged, the first that applies:
// the lyric part's damage, the MIDI part's, an impossible event; empty when
// the song is whole.
std::string damageReason(const std::string& lyricDamage, const std::string& eventDamage,
                         bool impossibleEvent);

struct SongConversion {
  SongOutcome outcome = SongOutcome::kFailed;
  // Why the song failed, or what was damaged; empty when converted.
  std::string reason;
  Bytes midiFile;  // the complete file image; empty when failed
  std::string lrc; // the LRC text when options.lyrics.lrc asks for one
  SongStats stats;
  LyricTimeline timeline;  // when options.timeline asks for it and the image is built
};

// The refusal of a section whose stated length is above options.maxPartSize
// (the text convertSong reports), or none when it is within the limit.
std::optional<std::string> partAboveLimit(const SectionLengths& lengths, SectionKind kind,
                                          const ConversionOptions& options);

// Runs every stage on the song's bytes, printing their progress lines, traces
// and messages through console, from "Getting lyric compressed length... " to
// the "Done\n" after the event conversion.
SongConversion convertSong(ByteSpan blob, Console& console, const ConversionOptions& options = {});

}  // namespace zum
