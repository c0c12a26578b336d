/*
 * Writes an archive of generated songs to numbered data files. Batches of blocks are made in
 * parallel, one block per thread; after the join, a single thread places them in ascending order,
 * so the layout does not depend on thread timing. Each block goes out as an offset table followed
 * by its songs, and its start sector is noted in a top table held in memory. That table is written
 * last, once every block has its place, and closing the files yields the total size.
 */
#include "bench/synthetic_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <thread>

#include "archive/archive_file_set.h"
#include "archive/archive_writer.h"
#include "archive/song_index.h"
#include "bench/song_data.h"
#include "common/console.h"
#include "driver/song_conversion.h"

namespace zum::bench {
namespace {

// An exact multiple stays put; one byte past a boundary moves to the next sector.
std::uint64_t roundUpToSector(std::uint64_t position) {
  return (position + kSectorSize - 1) / kSectorSize * kSectorSize;
}

// pwrite may store only part of the data, so the loop continues from where it stopped, and a call
// interrupted by a signal is retried.
bool writeAt(int descriptor, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t wrote = ::pwrite(descriptor, data, size, static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
    offset += static_cast<std::uint64_t>(wrote);
  }
  return true;
}

// The data files, opened on first use; each remembers how far it reaches.
class DataFiles {
 public:
  explicit DataFiles(std::string directory) : directory_(std::move(directory)) {}
  ~DataFiles() { close(); }

  // The file is chosen from archivePosition alone, and extra is added after the modulo. A block's
  // songs thus land in the same file as its table, provided the caller has checked that the whole
  // block fits.
  bool put(std::uint64_t archivePosition, std::uint64_t extra, const std::uint8_t* data,
           std::size_t size) {
    const int index = static_cast<int>(archivePosition / kArchiveFileSpan);
    const std::uint64_t offset = archivePosition % kArchiveFileSpan + extra;
    File& file = files_[index];
    if (file.descriptor < 0) {
      const std::string path = directory_ + "/" + archiveFileName(index);
      file.descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (file.descriptor < 0) return false;
    }
    // The maximum matters for the top table, which is written last but lies near the start of file
    // 0.
    file.size = std::max(file.size, offset + size);
    return writeAt(file.descriptor, data, size, offset);
  }

  bool close() {
    bool ok = true;
    for (auto& [index, file] : files_) {
      if (file.descriptor < 0) continue;
      // The system call stands before `&& ok`, so after one failure the remaining files are still
      // truncated and closed.
      ok = ::ftruncate(file.descriptor, static_cast<off_t>(file.size)) == 0 && ok;
      ok = ::close(file.descriptor) == 0 && ok;
      // Marks the file as done, so the destructor's second close() neither closes it again nor
      // adds its size twice.
      file.descriptor = -1;
      total_ += file.size;
    }
    return ok;
  }
  std::uint64_t total() const { return total_; }

 private:
  struct File {
    int descriptor = -1;
    std::uint64_t size = 0;
  };
  std::string directory_;
  std::map<int, File> files_;
  std::uint64_t total_ = 0;
};

}  // namespace

Bytes syntheticSong(std::uint32_t number, std::uint32_t seed) {
  // The generator depends only on number and seed, with the arithmetic wrapping at 32 bits, so a
  // song is the same whichever thread makes it.
  SongMaker maker(seed * 2654435761U + number * 40503U + 17);
  const SongParts parts = maker.makeTypical();
  return makeSongBlob(parts.lyrics, parts.events);
}

bool writeSyntheticArchive(const std::string& directory, std::uint32_t count, std::uint32_t seed,
                           unsigned threads, bool midiSizes, SyntheticArchiveReport& report) {
  return writeArchive(
      directory, count, [seed](std::uint32_t number) { return syntheticSong(number, seed); },
      threads, midiSizes, report);
}

bool writeArchive(const std::string& directory, std::uint32_t count,
                  const std::function<Bytes(std::uint32_t)>& makeSong, unsigned threads,
                  bool midiSizes, SyntheticArchiveReport& report) {
  count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(kMaxSongNumber));
  threads = std::max(1U, threads);
  // Rounds up: with 256 entries a block, 700 songs need (700 + 255) / 256 = 3 blocks, the last
  // holding songs 513 to 700.
  const std::uint32_t blockCount = (count + kBlockEntryCount - 1) / kBlockEntryCount;
  // Sized before any thread starts, so workers write separate elements without a lock.
  if (midiSizes) report.midiSizes.assign(count, 0);

  DataFiles files(directory);
  Bytes top(kIndexTableSize, 0);
  std::uint64_t cursor = kSectorSize;  // the first sector after the top table

  for (std::uint32_t firstBlock = 0; firstBlock < blockCount; firstBlock += threads) {
    const std::uint32_t blocks = std::min(threads, blockCount - firstBlock);
    // Songs of `blocks` blocks, one block per thread.
    std::vector<std::vector<Bytes>> songs(blocks);
    std::vector<std::thread> workers;
    for (std::uint32_t i = 0; i < blocks; ++i) {
      // i is copied because the loop goes on changing it; the references stay valid because the
      // workers are joined within the same pass.
      workers.emplace_back([&, i] {
        const std::uint32_t block = firstBlock + i;
        const std::uint32_t first = block * kBlockEntryCount + 1;
        const std::uint32_t last = std::min(count, first + kBlockEntryCount - 1);
        NullConsole console;
        for (std::uint32_t number = first; number <= last; ++number) {
          songs[i].push_back(makeSong(number));
          if (midiSizes) {
            report.midiSizes[number - 1] =
                static_cast<std::uint32_t>(convertSong(songs[i].back(), console).midiFile.size());
          }
        }
      });
    }
    for (std::thread& worker : workers) worker.join();

    for (std::uint32_t i = 0; i < blocks; ++i) {
      const std::uint32_t block = firstBlock + i;
      std::size_t blockSize = kIndexTableSize;
      for (const Bytes& song : songs[i]) blockSize += song.size();
      // A block whose last entry holds no song ends with an empty song, so
      // no reader takes the following bytes for one.
      const bool emptyLast = songs[i].size() < static_cast<std::size_t>(kBlockEntryCount);
      if (emptyLast) blockSize += kEmptySongSize;
      // A block table's offsets reach only into its own file.
      if (cursor % kArchiveFileSpan + blockSize > kArchiveFileSpan) {
        cursor = (cursor / kArchiveFileSpan + 1) * kArchiveFileSpan;
      }
      const std::uint64_t position = cursor;
      std::array<std::uint32_t, kBlockEntryCount> entries{};
      auto next = static_cast<std::uint32_t>(kIndexTableSize);
      for (int entry = 0; entry < kBlockEntryCount; ++entry) {
        // Entries past the last song repeat the end offset. With table size T and songs of 100 and
        // 60 bytes, the entries are T, T + 100, then T + 160 throughout, where the empty song
        // lies.
        entries[static_cast<std::size_t>(entry)] = next;
        if (static_cast<std::size_t>(entry) < songs[i].size()) {
          next += static_cast<std::uint32_t>(songs[i][static_cast<std::size_t>(entry)].size());
        }
      }
      Bytes table(kIndexTableSize);
      for (std::size_t entry = 0; entry < entries.size(); ++entry) {
        storeBe32(table.data() + 4 * entry, entries[entry]);
      }
      if (!files.put(position, 0, table.data(), table.size())) return false;
      std::uint64_t offset = kIndexTableSize;
      for (const Bytes& song : songs[i]) {
        if (!files.put(position, offset, song.data(), song.size())) return false;
        offset += song.size();
      }
      if (emptyLast) {
        const Bytes empty(kEmptySongSize, 0);
        if (!files.put(position, offset, empty.data(), empty.size())) return false;
      }
      // The division is exact because cursor is kept on a sector boundary.
      storeBe32(top.data() + 4 * block, static_cast<std::uint32_t>(position / kSectorSize));
      cursor = roundUpToSector(position + blockSize);
    }
  }
  if (!files.put(0, kTopTableOffset, top.data(), top.size())) return false;
  const bool ok = files.close();
  // The total is complete only after close(), which adds up the sizes.
  report.dataBytes = files.total();
  return ok;
}

}  // namespace zum::bench
