// Listing the songs of an archive: one row per song, as text, TSV or JSON,
// in song order, converted in parallel within one memory budget.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/archive_index.h"
#include "driver/batch.h"
#include "driver/exit_status.h"
#include "driver/song_conversion.h"

namespace zum {

enum class ListFormat { kText, kTsv, kJson };

struct ListSettings {
  std::vector<std::uint32_t> songs;  // the songs named; with all, ignored
  bool all = true;
  unsigned jobs = 1;
  ListFormat format = ListFormat::kText;
  std::uint64_t memoryBudget = 0;  // 0: defaultMemoryBudget()
  ConversionOptions conversion;
};

// A listing whose output cannot be written stops there (the caller reports it).
ExitStatus runListing(const ArchiveIndex& index, const ListSettings& settings, BatchReport report);

}  // namespace zum
