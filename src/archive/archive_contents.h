// Every song of an existing archive, read through its index, for adding
// songs to it. A block whose top-table entry is 0 holds no songs (sector 0 is
// the file header, never a block table). In a block, an entry whose next
// entry starts at the same offset is free; the last entry (no next entry)
// holds a song unless both its section headers say length 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "archive/archive_file_set.h"
#include "common/bytes.h"

namespace zum {

enum class ArchiveContentsResult { kRead, kNoArchive, kDamaged };

// Fills songs with the bytes of every song, by number. kNoArchive when
// QENMUS00.KBX cannot be opened; kDamaged, with the reason in error, when the
// index or a song cannot be read.
ArchiveContentsResult readArchiveSongs(FileOpener& opener, std::map<std::uint32_t, Bytes>& songs,
                                       std::string& error);

}  // namespace zum
