/*
 * Collects an archive's songs by asking one IndexReader for every song number and reading the
 * bytes at each place it finds. The top table has to be read before the first lookup. The walk
 * stops at the first damage, and the map then still holds the songs read so far, so a caller must
 * look at the result before using it.
 */
#include "archive/archive_contents.h"

#include "archive/index_reader.h"
#include "common/console.h"

namespace zum {

ArchiveContentsResult readArchiveSongs(FileOpener& opener, std::map<std::uint32_t, Bytes>& songs,
                                       std::string& error) {
  ArchiveFileSet files(opener);
  if (!files.file(0)) return ArchiveContentsResult::kNoArchive;
  IndexReader reader(files, IndexRules{});
  if (const Error top = reader.readTopTable()) {
    error = top.text();
    return ArchiveContentsResult::kDamaged;
  }
  SongLookup lookup;
  for (std::uint32_t number = 1; number <= kMaxSongNumber; ++number) {
    reader.findSong(number, lookup);
    // A block that cannot be reached may hold songs: the archive rewritten
    // without them would lose them.
    if (lookup.presence == SongPresence::kUnreadable || lookup.blockMissing) {
      error = lookup.error.text();
      return ArchiveContentsResult::kDamaged;
    }
    if (lookup.presence == SongPresence::kAbsent) continue;
    Bytes blob(lookup.place.length);
    RandomAccessFile* file = files.openedFile(lookup.place.fileIndex);
    // A file that is not there and a failed read end alike, so no partly read song enters the map.
    if (file == nullptr || !file->readAt(lookup.place.offset, blob)) {
      error = unreadableText(formatText("song %05u", number), lookup.place.fileIndex,
                             lookup.place.length, lookup.place.offset);
      return ArchiveContentsResult::kDamaged;
    }
    songs[number] = std::move(blob);
  }
  return ArchiveContentsResult::kRead;
}

}  // namespace zum
