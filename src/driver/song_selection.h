// Which songs a batch or a listing covers, and how song lists are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_index.h"

namespace zum {

// Song numbers from a list of numbers and ranges ("1-500,712"), ascending,
// without repeats; leading zeros are allowed ("0042"), as the plain command
// allows them. None, with error set, for anything else.
std::optional<std::vector<std::uint32_t>> parseSongList(std::string_view text, std::string& error);

// The songs a run covers: every song the index knows of (with all), or the
// songs named.
struct SongSelection {
  std::vector<std::uint32_t> songs;        // to be worked on, ascending
  std::size_t absent = 0;                  // numbers skipped because they are absent
  std::vector<std::uint32_t> absentNamed;  // absent songs the user named
};

SongSelection selectSongs(const ArchiveIndex& index, bool all,
                          const std::vector<std::uint32_t>& named);

// "5, 9-12, 40"
std::string rangesText(const std::vector<std::uint32_t>& numbers);

}  // namespace zum
