// Whole-archive runs: converting many songs in parallel, and listing them.
// The archive's index is read once; every worker reads and converts one song
// at a time, so memory follows the largest song, not the archive. Results are
// reported in song order whatever the number of workers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_index.h"
#include "common/console.h"
#include "driver/exit_status.h"
#include "driver/song_conversion.h"
#include "video/song_video.h"

namespace zum {

// Song numbers from a list of numbers and ranges ("1-500,712"), ascending,
// without repeats. None, with error set, for anything else.
std::optional<std::vector<std::uint32_t>> parseSongList(std::string_view text, std::string& error);

struct BatchSettings {
  std::string outputDirectory;  // empty: the current directory
  std::vector<std::uint32_t> songs;  // the songs named; with all, ignored
  bool all = false;                  // every present song
  unsigned jobs = 1;
  bool skipExisting = false;
  bool verbose = false;   // each song's trace on standard output
  bool quiet = false;     // no progress and no summary; failures still on standard error
  bool progress = false;  // a progress bar on standard error
  ConversionOptions conversion;
  // With it, every song also gets its karaoke video, songNumber.mp4.
  const SongVideoSettings* video = nullptr;
};

// Where the batch reports: out takes traces and the summary, errors takes one
// line per failed song; progressStream (a terminal) the progress bar.
struct BatchReport {
  Console& out;
  Console& errors;
  std::FILE* progressStream = nullptr;
};

ExitStatus runBatch(const ArchiveIndex& index, const BatchSettings& settings, BatchReport report);

enum class ListFormat { kText, kTsv, kJson };

struct ListSettings {
  std::vector<std::uint32_t> songs;  // the songs named; with all, ignored
  bool all = true;
  unsigned jobs = 1;
  ListFormat format = ListFormat::kText;
  ConversionOptions conversion;
};

ExitStatus runListing(const ArchiveIndex& index, const ListSettings& settings, BatchReport report);

}  // namespace zum
