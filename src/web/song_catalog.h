// The songs of an archive as the web app lists them: number, first lyric line,
// duration and whether the song converts, read once at start-up, with a
// search key per song so that a search over 65,536 songs is one pass over
// short strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_index.h"
#include "driver/song_conversion.h"

namespace zum {

struct CatalogSong {
  std::uint32_t number = 0;
  std::string firstLine;  // UTF-8, as the lyrics give it
  double seconds = 0;     // to the last event or lyric
  SongOutcome outcome = SongOutcome::kFailed;
  std::string problem;    // why the song is damaged or failed; empty when converted
  std::string key;        // foldForSearch(number + " " + firstLine)
};

struct CatalogPage {
  std::size_t total = 0;  // songs that match
  std::vector<const CatalogSong*> songs;  // the ones asked for, in song order
};

class SongCatalog {
 public:
  SongCatalog() = default;
  explicit SongCatalog(std::vector<CatalogSong> songs);

  // Converts every present or broken song of the index (on jobs threads) to
  // learn its first line, duration and outcome.
  static SongCatalog read(const ArchiveIndex& index, unsigned jobs);

  std::size_t size() const { return songs_.size(); }
  // The song of that number; nullptr when the archive has none.
  const CatalogSong* find(std::uint32_t number) const;

  // Songs whose key holds every word of the folded query ("xuan ve" finds
  // "Xuân Về", "12" finds song 12 and 120 as well as lines with 12 in them);
  // an empty query matches every song. At most limit songs, from the
  // offset-th match on.
  CatalogPage search(std::string_view query, std::size_t offset, std::size_t limit) const;

 private:
  std::vector<CatalogSong> songs_;  // in song order
  // Every song's key, in song order, each followed by '\n' (which no key
  // holds), so that a search is one pass of string search over one buffer.
  std::string keys_;
  std::vector<std::size_t> keyStarts_;  // where each song's key starts in keys_
};

// One song's catalog entry from its bytes.
CatalogSong catalogSongFrom(std::uint32_t number, ByteSpan blob);

}  // namespace zum
