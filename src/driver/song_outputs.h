// The files one song's conversion makes, and writing them together: a song's
// files appear all at once or not at all, so a run that fails on one of them
// leaves none, and a resumed run (--skip-existing) that finds them all there
// knows the song is done.
//
// Adding a kind of output takes two local changes here: its name in
// songOutputNames and its bytes in songOutputs (addOwnedOutput for bytes
// made there rather than held by the conversion).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/console.h"
#include "common/output_file.h"
#include "driver/song_conversion.h"

namespace zum {

struct SongOutput {
  std::string fileName;
  ByteSpan bytes;        // empty: nothing to write (its progress line is still shown)
  const char* progress;  // the trace line printed before it is written
  std::shared_ptr<const Bytes> owned = {};  // holds the bytes when nothing else does
};

struct SongOutputs {
  std::string stem;  // the song number as typed; every file name starts with it
  std::vector<SongOutput> files;
};

// Every file a conversion with these options makes for the song: stem.mid
// (stem.kar in the karaoke layout) and, with an LRC mode, stem.lrc, then the
// sing-along files (singalong/singalong_outputs.h). withLyrics false leaves
// out the files of the words, which a song without lyrics does not get.
std::vector<std::string> songOutputNames(const std::string& stem, const LyricOptions& lyrics,
                                         const SingAlongOptions& singAlong = {},
                                         bool withLyrics = true);

// The files of a converted song; they point into conversion, which must
// outlive them. A song without lyrics gets no LRC file.
SongOutputs songOutputs(const std::string& stem, const SongConversion& conversion,
                        const LyricOptions& lyrics);

// Adds the sing-along files of a converted song (its audio rendered once for
// all of them), creating the folder of those that have one in directory.
// False with error set when the audio cannot be rendered or the folder made.
// renderedAudio: the audio made already (with the video), if it was.
bool addSingAlongOutputs(SongOutputs& outputs, const std::string& directory,
                         const SongConversion& conversion, const SingAlongOptions& singAlong,
                         std::string& error, const Bytes* renderedAudio = nullptr);

// Adds a file whose bytes the outputs keep themselves.
void addOwnedOutput(SongOutputs& outputs, std::string fileName, Bytes bytes, const char* progress);

struct SongOutputsWritten {
  bool written = false;
  std::string reason;       // when not written: why, in one line
  OutputFileResult failure; // when a file could not be written: how
  std::uint64_t bytes = 0;  // when written: their sizes together
};

// Writes the files into directory (the current directory when empty), all or
// none. Prints each file's progress line, then "Done\n" once it is written,
// or the failure (see describeOutputFailure; the system's reason for a file
// that cannot be created goes to the console's diagnostics). A stem that is
// not a plain file name is refused before anything is written.
SongOutputsWritten writeSongOutputs(const std::string& directory, const SongOutputs& outputs,
                                    Console& console);

// Checks the output directory before anything is converted; with create,
// makes it and its parents when missing. False, with error set, for a
// directory that cannot be made, a name that is no directory, or a symbolic
// link that leads nowhere.
bool prepareOutputDirectory(const std::string& directory, bool create, std::string& error);

}  // namespace zum
