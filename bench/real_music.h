// Benchmark songs made from real music: Standard MIDI Files (the benchmark
// uses the openmsx set that Debian ships in openttd-openmsx) packed as the
// packer packs them, then varied song by song so that no two songs of an
// archive are alike: the notes transposed, their velocities moved, the
// controller values nudged, the song started later, and a lyric part of one
// to two thousand characters of its own. The records keep the packed songs'
// shape (chords, drums, controllers, programs, bends, sysex and bridges), so
// the decoder and the converters see what real songs give them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace zum::bench {

class RealMusic {
 public:
  // Packs every *.mid file of directory (sorted by name); an empty set when
  // there is none or none packs.
  static RealMusic load(const std::string& directory);
  // For tests: packed event parts as they are.
  explicit RealMusic(std::vector<Bytes> eventParts) : eventParts_(std::move(eventParts)) {}

  bool empty() const { return eventParts_.empty(); }
  std::size_t size() const { return eventParts_.size(); }

  // The two decoded parts of song `number` and the song's bytes.
  Bytes eventPart(std::uint32_t number, std::uint32_t seed) const;
  Bytes lyricPart(std::uint32_t number, std::uint32_t seed, std::uint32_t ticks) const;
  // With repeat above 1 the event part is that many varied songs one after
  // another (a long song).
  Bytes song(std::uint32_t number, std::uint32_t seed, std::uint32_t repeat = 1) const;

 private:
  std::vector<Bytes> eventParts_;
};

}  // namespace zum::bench
