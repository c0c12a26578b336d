// The unnamed file of common/output_file, in a file of its own: a test
// program may link its own definition in its place (to take the named-file
// path, as on a system without unnamed files).
#pragma once

#include <string>

namespace zum {

// An unnamed file in directory (the current directory when empty), open for
// writing, or -1 when the system or the file system has none (or cannot
// create one there: the caller then tries a named one, which reports the
// real reason).
int createUnnamedFile(const std::string& directory);

}  // namespace zum
