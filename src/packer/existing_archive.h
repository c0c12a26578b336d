// The archive already in MIDI2ZUM's output folder: its data files as named
// there (in any letter case), its songs, and what the commit of a new
// archive must keep of it until the new index is in place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "archive/archive_writer.h"
#include "common/bytes.h"

namespace zum {

struct ExistingArchive {
  // The data files found, by index, under their names in the folder.
  std::map<int, std::string> names;
  // Every song, by number.
  std::map<std::uint32_t, Bytes> songs;
  // The data file that holds each block's table, for blocks that hold songs.
  std::map<int, int> blockFiles;
  // Per data file 1 and up: every byte the old index reads in it.
  std::map<int, SparseFile> readBytes;
};

// The names of the archive's data files in directory (any letter case), by
// index; empty when there is no QENMUS00.KBX in any case.
std::map<int, std::string> findArchiveFiles(const std::string& directory);

// Reads the archive whose files are names (from findArchiveFiles) in
// directory. None, with the reason in error, when it cannot be read whole.
std::optional<ExistingArchive> readExistingArchive(const std::string& directory,
                                                   const std::map<int, std::string>& names,
                                                   std::string& error);

// Gives writer the old archive's layout hints: each block in the file it
// was in, and the bytes the old index reads kept where they are.
void keepUntilCommitted(const ExistingArchive& archive, ArchiveWriter& writer);

}  // namespace zum
