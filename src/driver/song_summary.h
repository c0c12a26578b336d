// What the listing shows of a song, without building its MIDI file: the
// section lengths, the lyric characters, the events of the music track
// (note-offs included), the duration and the first lyric line, with the
// outcome and reason a conversion would give. The two parts are decoded as
// the conversion decodes them and each is walked once; the walk over the
// event records follows the conversion's rules (which records give an
// event, where a system record ends, where the conversion gives up) without
// writing any event or queueing any note-off.
#pragma once

#include <string>

#include "common/bytes.h"
#include "driver/song_conversion.h"

namespace zum {

struct SongSummary {
  SongOutcome outcome = SongOutcome::kFailed;
  std::string reason;  // as SongConversion::reason
  SongStats stats;     // as convertSong fills it with collectStats; zero when failed
};

// The same outcome, reason and stats as convertSong(blob, ..., options) with
// collectStats. Lyric options other than the default are handed to
// convertSong, since they change the lyric track.
SongSummary summarizeSong(ByteSpan blob, const ConversionOptions& options = {});

// The walks over the decoded records, widest last: 64 event records (16
// lyric records) at a time with AVX-512 (F, BW and VBMI), 16 (4) with
// SSSE3, or one by one. summarizeSong takes the widest the processor has;
// all give the same summary.
enum class SummaryWalks { kScalar, kSsse3, kAvx512 };
bool summaryWalksSupported(SummaryWalks walks);
SummaryWalks summaryWalksInUse();
// Makes summarizeSong use these walks from now on, for tests of the
// narrower ones; they must be supported.
void useSummaryWalks(SummaryWalks walks);

}  // namespace zum
