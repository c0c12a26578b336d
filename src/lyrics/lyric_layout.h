// The lyric layouts the options ask for, beside the archive's own layout
// (convertLyrics in lyric_track.h, one VNI character per lyric event):
//
// - per character, in UTF-8 or an iconv encoding: one lyric event (FF 05)
//   per record, as the archive's layout but with the chosen text;
// - syllables: one lyric event per syllable, a syllable being a run of
//   consecutive records at one time (a record with time 0 is at the time of
//   the previous timed record); a line break record ends its syllable, whose
//   text then ends with a carriage return;
// - karaoke file: slot 0 holds the header texts "@KMIDI KARAOKE FILE" and
//   "@V0100"; slot 2, after the music on slot 1, is the "Words" track with
//   "@LVIET", "@T" and the first lyric line as title, then one text event
//   (FF 01) per syllable, "/" starting a syllable that begins a line and "\"
//   one that begins a paragraph (the first line, and a line after an empty
//   one). Readers take the words from the third track.
//
// The console shows the lyric text as UTF-8, whole letters, a line break as
// a new line and a code that stands for nothing as "*%02X*"; a letter the
// encoding has no form for is reported once per song with its code.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/console.h"
#include "lyrics/lyric_options.h"
#include "lyrics/lyric_timeline.h"
#include "midi/track_table.h"

namespace zum {

inline constexpr int kKaraokeWordsSlot = 2;

// Walks the whole records below expectedLength (none for a length of 0;
// a partial last record reads its missing bytes as 0). False, with nothing
// written or printed, when options name an unusable iconv encoding.
bool convertLyricsWithOptions(ByteSpan buffer, std::int32_t expectedLength, TrackTable& tracks,
                              Console& console, const LyricOptions& options);
// The same with the song's runs of records already read (lyricPieces of the
// same records): the syllable layouts write them.
bool convertLyricsWithOptions(ByteSpan buffer, std::int32_t expectedLength,
                              std::span<const LyricPiece> pieces, TrackTable& tracks,
                              Console& console, const LyricOptions& options);

// The lyrics as LRC text in UTF-8: one "[mm:ss.xx]" line per lyric line that
// holds more than blanks, timed at its first syllable; with kWords every
// syllable is preceded by its "<mm:ss.xx>" time. Empty for kNone.
std::string lyricsToLrc(ByteSpan buffer, std::int32_t expectedLength, LrcMode mode);
std::string lyricsToLrc(std::span<const LyricPiece> pieces, LrcMode mode);

// The first lyric line that holds more than blanks, in UTF-8, without
// leading and trailing blanks; empty when there is none.
std::string firstLyricLine(ByteSpan buffer, std::int32_t expectedLength);

// A time in ticks as LRC shows it, "mm:ss.xx" (hundredths rounded).
std::string lrcTime(std::uint32_t ticks);

}  // namespace zum
