// A demo song written as text (the format is described in demo/README.md),
// turned into the two decoded parts of an archive song: the lyric records and
// the event records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace zum {

struct DemoSong {
  std::uint32_t number = 0;  // 1..65,536
  int numberLine = 0;        // the line of the "song" directive, for messages
  std::string title;
  Bytes lyricPart;  // 4-byte lyric records
  Bytes eventPart;  // 5-byte event records
  std::uint32_t lastTick = 0;  // the latest tick any lyric or event reaches
};

// Compiles the text of one song file. On failure returns none and sets error
// to "FILE:LINE: message" (fileName is only used for messages).
std::optional<DemoSong> compileDemoSong(std::string_view text, const std::string& fileName,
                                        std::string& error);

}  // namespace zum
