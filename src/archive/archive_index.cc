/*
 * Builds the song table in one pass, then serves reads from it. The index reader works on the
 * index's own file set, so the handles it opens stay cached there, and the later reads only look
 * handles up and never open a file.
 */
#include "archive/archive_index.h"

#include "common/console.h"

namespace zum {

std::optional<ArchiveIndex> ArchiveIndex::read(FileOpener& opener, std::string& error,
                                               std::uint64_t maxSongSize) {
  ArchiveIndex index(opener);
  IndexReader reader(index.files_, IndexRules{.readSectorZero = false, .maxSongSize = maxSongSize});
  if (const Error top = reader.readTopTable()) {
    error = top.text();
    return std::nullopt;
  }
  // Song n sits in slot n - 1: song 1 in slot 0, song 65,536 in slot 65,535.
  index.entries_.assign(kMaxSongNumber, SongEntry{});
  SongLookup lookup;
  for (std::uint32_t songNumber = 1; songNumber <= kMaxSongNumber; ++songNumber) {
    reader.findSong(songNumber, lookup);
    SongEntry& entry = index.entries_[songNumber - 1];
    // The place is copied before the state is known, so a broken song keeps its stored length too.
    entry.fileIndex = lookup.place.fileIndex;
    entry.offset = lookup.place.offset;
    entry.length = lookup.place.length;
    switch (lookup.presence) {
      case SongPresence::kAbsent:
        entry.state = SongState::kAbsent;
        break;
      case SongPresence::kPresent:
        entry.state = SongState::kPresent;
        break;
      case SongPresence::kUnreadable:
        entry.state = SongState::kBroken;
        index.problems_.emplace(songNumber, lookup.error.text());
        break;
    }
  }
  return index;
}

std::string ArchiveIndex::problem(std::uint32_t songNumber) const {
  // A song that is not broken has no entry here and gives an empty string.
  const auto found = problems_.find(songNumber);
  return found == problems_.end() ? std::string() : found->second;
}

bool ArchiveIndex::readSong(std::uint32_t songNumber, SongBlob& blob, std::string& error) const {
  const SongEntry& e = entry(songNumber);
  RandomAccessFile* file = files_.openedFile(e.fileIndex);
  blob.resize(e.length);
  if (file == nullptr || !file->readAt(e.offset, blob)) {
    error = unreadableText(songLabel(songNumber), e.fileIndex, e.length, e.offset);
    // A failed read may leave partial data, so the caller gets an empty blob instead.
    blob.clear();
    return false;
  }
  return true;
}

bool ArchiveIndex::readBytes(std::uint8_t fileIndex, std::uint64_t offset,
                             MutableByteSpan out) const {
  RandomAccessFile* file = files_.openedFile(fileIndex);
  return file != nullptr && file->readAt(offset, out);
}

}  // namespace zum
