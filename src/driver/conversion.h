// The single-song command: `ZUM2MIDI songNumber`. The title, the argument,
// the extraction of the song, its conversion and the output file, with every
// progress line in its order.
#pragma once

#include <optional>
#include <string>

#include "archive/archive_file_set.h"
#include "archive/song_index.h"
#include "common/bytes.h"
#include "common/console.h"
#include "driver/exit_status.h"
#include "driver/song_conversion.h"

namespace zum {

// Where one conversion reads its archive, writes its output and reports.
struct ConversionContext {
  Console& console;
  FileOpener& archiveOpener;
  std::string outputDirectory;  // empty: the current directory
  ConversionOptions options = {};
};

struct RunStart {
  std::string songNumberText;
  SongBlob blob;
};

// Title, argument check and extraction. None when the run ends there, with
// status set.
std::optional<RunStart> startRun(int argumentCount, const char* const* arguments,
                                 ConversionContext& context, ExitStatus& status);

// One whole run, from the title to the output file.
ExitStatus runConversion(int argumentCount, const char* const* arguments,
                         ConversionContext& context);

// The part of a run after the title: extraction of the song named by
// songNumberText, its conversion and "<songNumberText>.mid".
ExitStatus convertSongNumber(const std::string& songNumberText, ConversionContext& context);

}  // namespace zum
