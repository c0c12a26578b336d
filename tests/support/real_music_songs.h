// Real music for tests: the Standard MIDI Files of Debian's openttd-openmsx
// (installed by scripts/setup.sh), packed as MIDI2ZUM packs them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "packer/midi_packer.h"

namespace zum {

inline constexpr const char* kRealMusicDirectory = "/usr/share/games/openttd/baseset/openmsx";

// The packed event part of every *.mid file of directory, in name order;
// files that do not pack are left out.
inline std::vector<Bytes> packedRealMusicEventParts(const char* directory = kRealMusicDirectory) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".mid") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> parts;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file(std::istreambuf_iterator<char>(in), {});
    std::string reason;
    auto packed = packMidiFile(file, {}, reason);
    if (packed) parts.push_back(std::move(packed->eventPart));
  }
  return parts;
}

}  // namespace zum
