/*
 * Builds the searchable song list from an archive and answers lookups on it. read converts the
 * songs on several threads and hands the results to the constructor, which sorts them by number
 * and joins their folded keys into one string, keys_. search scans that string and maps a hit back
 * to its song through keyStarts_, whose order matches songs_. Results are pointers into songs_, so
 * they are valid only as long as the catalog's songs are.
 */
#include "web/song_catalog.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "common/console.h"
#include "web/text_fold.h"

namespace zum {

namespace {

// The number is part of the key, so typing digits finds songs by number too, also in the middle:
// "12" matches 112.
std::string keyOf(const CatalogSong& song) {
  return foldForSearch(std::to_string(song.number) + " " + song.firstLine);
}

std::vector<std::string> wordsOf(std::string_view folded) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < folded.size()) {
    // With no blank left, find gives npos and min turns it into the end of the text. Two blanks in
    // a row give an empty piece, which is skipped.
    const std::size_t end = std::min(folded.find(' ', at), folded.size());
    if (end > at) words.emplace_back(folded.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace

// Runs the whole conversion with a silent console, then keeps just the outcome, the reason and the
// statistics; the first line and the length come from the latter.
CatalogSong catalogSongFrom(std::uint32_t number, ByteSpan blob) {
  CatalogSong song;
  song.number = number;
  NullConsole silent;
  ConversionOptions options;
  options.collectStats = true;
  const SongConversion conversion = convertSong(blob, silent, options);
  song.outcome = conversion.outcome;
  song.problem = conversion.reason;
  song.firstLine = conversion.stats.firstLyricLine;
  song.seconds = static_cast<double>(conversion.stats.durationTicks) * kSecondsPerTick;
  return song;
}

SongCatalog::SongCatalog(std::vector<CatalogSong> songs) : songs_(std::move(songs)) {
  // find's binary search and the order of search results rely on this sort.
  std::sort(songs_.begin(), songs_.end(),
            [](const CatalogSong& a, const CatalogSong& b) { return a.number < b.number; });
  keyStarts_.reserve(songs_.size() + 1);
  for (CatalogSong& song : songs_) {
    song.key = keyOf(song);
    keyStarts_.push_back(keys_.size());
    keys_ += song.key;
    // The newline keeps a word from matching across the end of one key and the start of the next.
    keys_ += '\n';
  }
  // One start more than there are songs, so the last key has an end as well. Keys "1 ab" and "2
  // cd" give the starts 0, 5 and 10.
  keyStarts_.push_back(keys_.size());
}

SongCatalog SongCatalog::read(const ArchiveIndex& index, unsigned jobs) {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = 1; n <= kMaxSongNumber; ++n) {
    if (index.entry(n).state != SongState::kAbsent) numbers.push_back(n);
  }
  // Sized before the threads start, so elements never move; a thread writes only the elements
  // whose index it drew from next, and no lock is needed.
  std::vector<CatalogSong> songs(numbers.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < numbers.size(); i = next++) {
      const std::uint32_t number = numbers[i];
      CatalogSong& song = songs[i];
      song.number = number;
      // Broken and unreadable songs stay in the catalog with their problem; only absent numbers
      // are left out.
      if (index.entry(number).state == SongState::kBroken) {
        song.problem = index.problem(number);
        continue;
      }
      // An exception leaving a thread's function would end the program, so running out of memory
      // becomes this one song's failure.
      try {
        SongBlob blob;
        if (!index.readSong(number, blob, song.problem)) continue;
        song = catalogSongFrom(number, blob);
      } catch (const std::bad_alloc&) {
        song.outcome = SongOutcome::kFailed;
        song.problem = "Not enough memory to convert the song";
      }
    }
  };
  std::vector<std::thread> threads;
  // At least 1 and at most 64 workers. The calling thread is one of them, so the loop below starts
  // one fewer.
  const unsigned count = std::max(1u, std::min<unsigned>(jobs, 64));
  for (unsigned t = 1; t < count; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  return SongCatalog(std::move(songs));
}

const CatalogSong* SongCatalog::find(std::uint32_t number) const {
  const auto it = std::lower_bound(
      songs_.begin(), songs_.end(), number,
      [](const CatalogSong& song, std::uint32_t n) { return song.number < n; });
  return it != songs_.end() && it->number == number ? &*it : nullptr;
}

CatalogPage SongCatalog::search(std::string_view query, std::size_t offset,
                                std::size_t limit) const {
  std::vector<std::string> words = wordsOf(foldForSearch(query));
  CatalogPage page;
  // Counts every match but stores only the page: with 120 matches, offset 50 and limit 50, it
  // keeps matches 50 to 99, counted from 0, and total ends at 120.
  const auto take = [&](std::size_t index) {
    if (page.total >= offset && page.songs.size() < limit) page.songs.push_back(&songs_[index]);
    ++page.total;
  };
  if (words.empty()) {
    for (std::size_t i = offset; i < songs_.size() && page.songs.size() < limit; ++i) {
      page.songs.push_back(&songs_[i]);
    }
    page.total = songs_.size();
    return page;
  }
  // The longest word finds the candidates (it is the rarest, as a rule); the
  // others are looked for in each candidate's key.
  std::sort(words.begin(), words.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const std::string_view keys(keys_);
  std::size_t at = 0;
  while ((at = keys.find(words.front(), at)) != std::string_view::npos) {
    // The first start beyond the hit belongs to the following song. With starts 0, 5 and 10, a hit
    // at 7 finds 10, so the index is 1 and the key is the 4 characters from 5, without the
    // newline.
    const auto next = std::upper_bound(keyStarts_.begin(), keyStarts_.end(), at);
    const auto index = static_cast<std::size_t>(next - keyStarts_.begin()) - 1;
    const std::string_view key = keys.substr(keyStarts_[index], *next - 1 - keyStarts_[index]);
    if (std::all_of(words.begin() + 1, words.end(), [&](const std::string& word) {
          return key.find(word) != std::string_view::npos;
        })) {
      take(index);
    }
    // Goes on at the next song's key, so a song that holds the word twice is counted once.
    at = *next;
  }
  return page;
}

}  // namespace zum
