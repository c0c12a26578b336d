// The command line for real use. `ZUM2MIDI songNumber` without options is the
// plain single-song command, unchanged; any argument that is one of the
// options below, spelled exactly, selects this command line instead:
//   ZUM2MIDI [options] [songNumber...]
// with --archive, --output-dir, --songs, --all, --jobs, --skip-existing,
// --list, --format, --quiet, --verbose, --help, --version, and the lyric
// options --lyrics, --syllables, --kar and --lrc, and --serve with --listen
// and --port.
#pragma once

#include <string>
#include <string_view>

#include "driver/exit_status.h"

namespace zum {

// True when an argument is one of the options (so the plain single-song
// command does not apply). Song-number texts such as "-5" or " 7" are not.
bool isOptionArgument(std::string_view argument);
bool usesOptions(int argumentCount, const char* const* arguments);

// What --serve asks for; main hands it to the web app, a program of its own.
struct ServeRequest {
  std::string archiveDirectory;  // empty: the current directory
  std::string listen;            // the address to listen on
  int port = 0;                  // 0: any free port
  unsigned jobs = 1;             // threads that read the archive at start-up
  std::string soundFont;         // empty: the first General MIDI SoundFont Debian installs
};
using ServeHandler = ExitStatus (*)(const ServeRequest&);

// Parses the options and runs what they ask for; errors go to standard error.
// --serve runs serve (refused as a usage error when there is none).
ExitStatus runCommandLine(int argumentCount, const char* const* arguments,
                          ServeHandler serve = nullptr);

}  // namespace zum
