// The command line for real use. `ZUM2MIDI songNumber` without options is the
// plain single-song command, unchanged; any argument that is one of the
// options below, spelled exactly, selects this command line instead:
//   ZUM2MIDI [options] [songNumber...]
// with --archive, --output-dir, --songs, --all, --jobs, --skip-existing,
// --list, --format, --quiet, --verbose, --help and --version.
#pragma once

#include <string_view>

#include "driver/exit_status.h"

namespace zum {

// True when an argument is one of the options (so the plain single-song
// command does not apply). Song-number texts such as "-5" or " 7" are not.
bool isOptionArgument(std::string_view argument);
bool usesOptions(int argumentCount, const char* const* arguments);

// Parses the options and runs what they ask for; errors go to standard error.
ExitStatus runCommandLine(int argumentCount, const char* const* arguments);

}  // namespace zum
