// Every song of an existing archive, read through the index reader (see
// archive/index_reader.h: which songs are there, and the rule for the last
// song of a block), for adding songs to it. Unlike a batch, which skips a
// block it cannot reach, adding refuses an archive with such a block: the
// rewritten archive would lose its songs.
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
