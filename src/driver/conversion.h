// The single-song command: `ZUM2MIDI songNumber`. The title, the argument,
// the extraction of the song, its conversion and the output files, with every
// progress line in its order.
#pragma once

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

// One whole run, from the title to the output file.
ExitStatus runConversion(int argumentCount, const char* const* arguments,
                         ConversionContext& context);

struct SingleSongResult {
  ExitStatus status = ExitStatus::kFailed;
  std::string reason;  // when failed or damaged: why, in one line
};

// The part of a run after the title: extraction of the song named by
// songNumberText, its conversion and its files ("<songNumberText>.mid" and
// whatever the options add).
SingleSongResult convertSongNumber(const std::string& songNumberText, ConversionContext& context);

// The title the single-song command prints first.
void printTitle(Console& console);

}  // namespace zum
