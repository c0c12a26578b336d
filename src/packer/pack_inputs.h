// The files MIDI2ZUM packs: the command line's arguments (a folder stands for
// the MIDI and karaoke files in it), the lines of a list file, and reading
// each file without trusting what it is.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace zum {

// The entries of directory whose names end in .mid, .midi, .kar or .rmi
// (any letter case) and that are not folders, in byte order of their names,
// each as directory/name. None, with the reason in error, when the folder
// cannot be listed.
std::optional<std::vector<std::string>> songFilesIn(const std::string& directory,
                                                    std::string& error);

// The non-empty lines of a list of files (a carriage return before the line
// feed is dropped).
std::vector<std::string> readFileList(std::istream& in);

// The whole of a regular file of at most limit bytes. A folder, a FIFO or a
// device is refused without waiting for it; a larger file is refused without
// reading it. None with the reason in error otherwise.
std::optional<Bytes> readInputFile(const std::string& path, std::uint64_t limit,
                                   std::string& error);

}  // namespace zum
