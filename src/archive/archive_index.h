// The index of a whole archive, read once: where every one of the 65,536
// songs lies, and which are there at all. Archives rarely hold every song:
// - a block whose top-table entry is 0, or points outside the data files
//   (a missing file, or past its end), holds no songs;
// - a song of length 0 (two equal neighbouring entries) is absent;
// - the last song of a block, which has no next entry, ends where its own
//   section headers say; it is present only when those are readable, not
//   negative and within its file.
// A song that is there but whose entries cannot be right (a negative length,
// a start beyond the file span or past the file's end) is broken: it is
// reported, not silently skipped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_file_set.h"
#include "archive/song_index.h"
#include "common/bytes.h"

namespace zum {

enum class SongState : std::uint8_t { kAbsent, kPresent, kBroken };

struct SongEntry {
  SongState state = SongState::kAbsent;
  std::uint8_t fileIndex = 0;  // the file that holds the song's block table
  std::uint32_t offset = 0;    // within that file
  // For a broken song, the difference of its entries as stored (a negative
  // one reads as a negative 32-bit number).
  std::uint32_t length = 0;
};

class ArchiveIndex {
 public:
  // Opens the data files through opener and reads the top table and every
  // block table. None, with error set, when the first data file or its top
  // table cannot be read.
  static std::optional<ArchiveIndex> read(FileOpener& opener, std::string& error);

  ArchiveIndex(ArchiveIndex&&) = default;
  ArchiveIndex& operator=(ArchiveIndex&&) = default;

  // Song n, 1..65,536.
  const SongEntry& entry(std::uint32_t songNumber) const { return entries_[songNumber - 1]; }
  // Why a broken song is broken.
  std::string problem(std::uint32_t songNumber) const;

  // Reads a present song's bytes. Safe to call from several threads at once.
  // False, with error set, when the read fails.
  bool readSong(std::uint32_t songNumber, SongBlob& blob, std::string& error) const;

 private:
  ArchiveIndex() = default;

  std::array<std::unique_ptr<RandomAccessFile>, kArchiveFileCount> files_;
  std::array<std::uint64_t, kArchiveFileCount> sizes_{};
  std::vector<SongEntry> entries_;
};

}  // namespace zum
