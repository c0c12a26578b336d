/*
 * Parses song lists, picks the songs of a run and writes song numbers back as compact text.
 * parseSongList checks numbers only against the fixed range; selectSongs then splits them by their
 * state in the index, where kAbsent alone counts as absent. rangesText goes the other way, from an
 * ascending list to ranges.
 */
#include "driver/song_selection.h"

#include <algorithm>

#include "common/quoting.h"

namespace zum {

std::optional<std::vector<std::uint32_t>> parseSongList(std::string_view text,
                                                        std::string& error) {
  std::vector<std::uint32_t> songs;
  const auto number = [&](std::string_view digits, std::uint32_t& value) {
    if (digits.empty()) return false;
    const std::size_t significant = digits.find_first_not_of('0');
    if (significant != std::string_view::npos) digits.remove_prefix(significant);
    // At most six digits keep v below 1,000,000, so the sum cannot overflow. Leading zeros of a
    // nonzero number are gone by now and do not count.
    if (digits.size() > 6) return false;
    std::uint32_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v < 1 || v > kMaxSongNumber) return false;
    value = v;
    return true;
  };
  std::size_t begin = 0;
  // Runs once more when begin equals the size, so "1," ends in an empty item and is rejected, as
  // is an empty text.
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(begin, end - begin);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const std::size_t dash = item.find('-');
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    // A single number is read into both ends, making a range of one. "1-2-3" splits at the first
    // dash and fails on "2-3", and "9-5" fails the order check.
    const bool ok = dash == std::string_view::npos
                        ? number(item, first) && number(item, last)
                        : number(item.substr(0, dash), first) &&
                              number(item.substr(dash + 1), last) && first <= last;
    if (!ok) {
      error = "invalid song list item " + quoted(item) +
              " (expected numbers 1 to 65536 or ranges such as 1-500, separated by commas)";
      return std::nullopt;
    }
    for (std::uint32_t n = first; n <= last; ++n) songs.push_back(n);
    begin = end + 1;
  }
  // Items may overlap or come in any order: "3,1-3" gathers 3, 1, 2, 3 and ends as 1, 2, 3.
  std::sort(songs.begin(), songs.end());
  songs.erase(std::unique(songs.begin(), songs.end()), songs.end());
  return songs;
}

SongSelection selectSongs(const ArchiveIndex& index, bool all,
                          const std::vector<std::uint32_t>& named) {
  SongSelection selection;
  if (all) {
    for (std::uint32_t n = 1; n <= kMaxSongNumber; ++n) {
      if (index.entry(n).state == SongState::kAbsent) {
        ++selection.absent;
      } else {
        selection.songs.push_back(n);
      }
    }
    return selection;
  }
  // Keeps the order of named, so songs comes out ascending only if named is.
  for (const std::uint32_t n : named) {
    if (index.entry(n).state == SongState::kAbsent) {
      ++selection.absent;
      selection.absentNamed.push_back(n);
    } else {
      selection.songs.push_back(n);
    }
  }
  return selection;
}

std::string rangesText(const std::vector<std::uint32_t>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size();) {
    // i and j bound a run of consecutive numbers: in 5, 9, 10, 11, 12 the second run starts at 9,
    // ends at 12 and prints as "9-12".
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(numbers[i]);
    if (j > i) text += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace zum
