#include "archive/song_index.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <string>


namespace zum {

namespace {

// Songs are read in pieces of this size, so a damaged length never makes us
// allocate far more than the file really holds before the short read shows.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

void printError(const Error& error, Console& console) {
  console.print("%s\n", error.message.c_str());
  if (!error.reason.empty()) console.printError("%s: %s\n", error.file.c_str(), error.reason.c_str());
}

}  // namespace

std::uint32_t extractSong(ArchiveFileSet& files, std::uint32_t songNumber, Console& console,
                          SongBlob& blob, std::uint64_t maxSongSize) {
  blob.clear();
  if (songNumber < 1 || songNumber > kMaxSongNumber) {
    console.print("Song number %u is out of range (1 to %lld)\n", songNumber,
                  static_cast<long long>(kMaxSongNumber));
    return 0;
  }

  files.clearCache();
  IndexReader index(files, IndexRules{.readSectorZero = true});
  const SongLookup lookup = index.findSong(songNumber);
  if (!lookup.placed) {
    printError(lookup.error, console);
    return 0;
  }
  const std::uint32_t fileIndex = lookup.place.fileIndex;
  const std::uint32_t start = lookup.place.offset;
  const std::uint32_t length = lookup.place.length;
  // Whatever happens from here, the block table's file is closed on return.
  struct CloseOnReturn {
    ArchiveFileSet& files;
    std::uint32_t position;
    ~CloseOnReturn() { files.closeArchiveFile(position); }
  } closeBlockFile{files, fileIndex * kArchiveFileSpan};
  RandomAccessFile* blockFile = *files.file(fileIndex);

  // The same checks as the index reader's, in the order this command has
  // always made them; a song past its file's end shows as the short read.
  console.print("Song %05d, Offset:0x%08X, Length:0x%08X\n", static_cast<int>(songNumber), start,
                length);
  if (static_cast<std::int32_t>(length) < 0) {
    console.print("%s\n", negativeLengthText(songNumber).c_str());
    return 0;
  }
  if (length == 0) return 0;
  if (length > maxSongSize) {
    console.print("%s\n", aboveLimitText(songNumber, length, maxSongSize).c_str());
    return 0;
  }

  Bytes data;
  while (data.size() < length) {
    const std::size_t done = data.size();
    const std::size_t piece = std::min<std::size_t>(kReadPiece, length - done);
    data.resize(done + piece);
    if (!blockFile->readAt(std::uint64_t{start} + done, MutableByteSpan(data).subspan(done))) {
      console.print("%s\n", unreadableText(songLabel(songNumber), fileIndex, length, start).c_str());
      return 0;
    }
  }
  blob = std::move(data);
  return length;
}

}  // namespace zum
