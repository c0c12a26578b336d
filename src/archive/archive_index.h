// The index of a whole archive, read once through the index reader (see
// archive/index_reader.h for which songs are there): where every one of the
// 65,536 songs lies, and which are there at all. A block whose top-table
// entry is 0, or whose file is missing, holds no songs; a song that is there
// but cannot be read (its entries cannot be right, it runs past its file's
// end or above the size limit, or its data file exists but cannot be opened
// or read) is broken: it is reported with its reason, not silently skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive_file_set.h"
#include "archive/index_reader.h"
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
  // block table; songs longer than maxSongSize are broken. None, with error
  // set, when the first data file or its top table cannot be read.
  static std::optional<ArchiveIndex> read(FileOpener& opener, std::string& error,
                                          std::uint64_t maxSongSize = kDefaultMaxSongSize);

  ArchiveIndex(ArchiveIndex&&) = default;
  ArchiveIndex& operator=(ArchiveIndex&&) = default;

  // Song n, 1..65,536.
  const SongEntry& entry(std::uint32_t songNumber) const { return entries_[songNumber - 1]; }
  // Why a broken song is broken.
  std::string problem(std::uint32_t songNumber) const;

  // Reads a present song's bytes. Safe to call from several threads at once.
  // False, with error set, when the read fails.
  bool readSong(std::uint32_t songNumber, SongBlob& blob, std::string& error) const;
  // Fills out from offset of data file fileIndex, a file that present songs
  // lie in (several songs that lie one after another are read at once this
  // way). Safe to call from several threads at once. False when the file is
  // not open or the read fails or comes up short.
  bool readBytes(std::uint8_t fileIndex, std::uint64_t offset, MutableByteSpan out) const;

 private:
  explicit ArchiveIndex(FileOpener& opener) : files_(opener) {}

  // Every file a present song lies in is open: reads need no lock.
  ArchiveFileSet files_;
  std::vector<SongEntry> entries_;
  std::unordered_map<std::uint32_t, std::string> problems_;
};

}  // namespace zum
