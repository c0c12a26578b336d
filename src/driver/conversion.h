// The converter driver: the command line, the layout of a song's bytes and
// the order of the stages of one conversion.
//
// A song's bytes hold two sections back to back, the lyric section first:
//   0: compressed length CL (signed 32-bit big-endian)
//   4: uncompressed length UL (signed 32-bit big-endian)
//   8: 4 bytes not interpreted
//  12: CL bytes of twelve-bit LZW stream
// The event section starts at 12 + CL(lyric), its stream at 24 + CL(lyric).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/archive_file_set.h"
#include "archive/song_index.h"
#include "common/bytes.h"
#include "common/console.h"

namespace zum {

// Process exit statuses.
enum class ExitStatus : int {
  kConverted = 0,  // output written
  kFailed = 1,     // nothing written (no output file created or left behind)
  kUsage = 2,      // no song-number argument
  kDamaged = 3,    // output written, but a part was damaged
};

// Where one conversion reads its archive, writes its output and reports.
struct ConversionContext {
  Console& console;
  FileOpener& archiveOpener;
  std::string outputDirectory;  // empty: the current directory
};

enum class SectionKind { kLyric, kEvent };

struct SectionLengths {
  std::int32_t compressed = 0;
  std::int32_t uncompressed = 0;
};

// Reads CL and UL of the section at sectionOffset with their progress lines;
// none after printing the failure (negative, impossible or unreadable).
std::optional<SectionLengths> readSectionLengths(ByteSpan blob, std::size_t sectionOffset,
                                                 SectionKind kind, Console& console);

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

}  // namespace zum
