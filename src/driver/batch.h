// Whole-archive runs: converting many songs in parallel. The archive's index
// is read once; every worker reads and converts one song at a time, within
// one memory budget for all of them, so memory follows the largest songs, not
// the archive or the number of workers. Results are reported in song order
// whatever the number of workers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_index.h"
#include "common/console.h"
#include "driver/exit_status.h"
#include "driver/song_conversion.h"

namespace zum {

struct BatchSettings {
  std::string outputDirectory;  // empty: the current directory
  std::vector<std::uint32_t> songs;  // the songs named; with all, ignored
  bool all = false;                  // every present song
  unsigned jobs = 1;
  bool skipExisting = false;
  bool verbose = false;   // each song's trace on standard output
  bool quiet = false;     // no progress and no summary; failures still on standard error
  bool progress = false;  // a progress bar on standard error
  std::uint64_t memoryBudget = 0;  // for all workers together; 0: defaultMemoryBudget()
  ConversionOptions conversion;
};

// Where a run reports: out takes traces, rows and the summary, errors the
// failures; progressStream (a terminal) the progress bar.
struct BatchReport {
  Console& out;
  Console& errors;
  std::FILE* progressStream = nullptr;
};

// A batch stops at the first failure of the output directory itself (it
// cannot be written in, or its file system is full), with one message.
ExitStatus runBatch(const ArchiveIndex& index, const BatchSettings& settings, BatchReport report);

}  // namespace zum
