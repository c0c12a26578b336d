// The benchmark archive: songs 1..count of realistic sizes, laid out exactly
// as ArchiveWriter lays them out (top table at byte 512 of file 0, each block
// table on a sector boundary followed by its songs, blocks in ascending order
// from the first free sector on, none crossing the end of a file's span, a
// block with a free last entry ending with an empty song), but streamed block by block to the data
// files, so 65,536 songs take seconds and little memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace zum::bench {

// The bytes of song `number` of the synthetic archive with this seed.
Bytes syntheticSong(std::uint32_t number, std::uint32_t seed);

struct SyntheticArchiveReport {
  std::uint64_t dataBytes = 0;  // sum of the data files' sizes
  std::vector<std::uint32_t> midiSizes;  // per song (index n - 1), when asked for
};

// Writes "QENMUS%02d.KBX" files for songs 1..count into directory, making
// songs on `threads` threads. With midiSizes, also converts every song and
// records the size of its file image. False on an I/O error (errno set).
bool writeSyntheticArchive(const std::string& directory, std::uint32_t count, std::uint32_t seed,
                           unsigned threads, bool midiSizes, SyntheticArchiveReport& report);

// The same with the songs from makeSong(number), called from several threads
// at once.
bool writeArchive(const std::string& directory, std::uint32_t count,
                  const std::function<Bytes(std::uint32_t)>& makeSong, unsigned threads,
                  bool midiSizes, SyntheticArchiveReport& report);

}  // namespace zum::bench
