// How the lyric part is written into the output file. The defaults give the
// archive's own layout: one lyric meta event per character, in VNI text.
#pragma once

#include <string>

namespace zum {

enum class LyricEncoding {
  kVni,    // a Latin base letter and a diacritic byte, as the table gives
  kUtf8,   // UTF-8, precomposed (NFC)
  kIconv,  // the Unicode text converted by iconv to iconvName
};

enum class LrcMode { kNone, kLines, kWords };

struct LyricOptions {
  LyricEncoding encoding = LyricEncoding::kVni;
  std::string iconvName;  // for kIconv: an encoding name iconv knows
  bool syllables = false;  // one lyric event per syllable instead of per character
  bool kar = false;        // the karaoke-file layout (text events, "@" header lines)
  LrcMode lrc = LrcMode::kNone;  // also write an LRC file beside the MIDI file

  // True for the archive's own layout, which the plain converter writes.
  bool isDefault() const {
    return encoding == LyricEncoding::kVni && !syllables && !kar;
  }
};

}  // namespace zum
