// zum_demo: builds the demo archive from song text files, and summarises a
// MIDI file.
//   zum_demo build DIR SONGFILE...   writes QENMUS*.KBX into DIR
//   zum_demo summary FILE.mid        prints what the file holds
// Exit status: 0 done, 1 a file could not be read, compiled or written, 2 usage.
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_writer.h"
#include "common/bytes.h"
#include "common/console.h"
#include "song/song_format.h"
#include "demo_song.h"
#include "midi_summary.h"

namespace zum {
namespace {


// Reads in chunks until one comes back short, which means end of file or an error; ferror tells
// them apart and must be asked before fclose. An empty file gives empty bytes, not none.
std::optional<Bytes> readWholeFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  Bytes bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < sizeof chunk) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return bytes;
}

// Returns the exit status for wrong usage, so main can return the call itself.
int usage(Console& err) {
  err.print(
      "Usage: zum_demo build DIR SONGFILE...   build an archive in DIR from song files\n"
      "       zum_demo summary FILE.mid        summarise a Standard MIDI File\n");
  return 2;
}

// Compiles each song file in turn and hands the result to the writer. Nothing is written until
// every file has compiled and every number proved unique, so a failure in the loop leaves the
// directory as it was.
int build(const std::string& directory, const std::vector<std::string>& songFiles,
          Console& out, Console& err) {
  struct Source {
    std::string file;
    int line;
  };
  std::map<std::uint32_t, Source> sources;
  ArchiveWriter writer;
  for (const std::string& path : songFiles) {
    const std::optional<Bytes> bytes = readWholeFile(path);
    if (!bytes) {
      err.print("zum_demo: cannot read %s\n", path.c_str());
      return 1;
    }
    std::string error;
    // The text is a view of bytes, which stays alive for the whole turn of the loop.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const std::optional<DemoSong> song = compileDemoSong(text, path, error);
    if (!song) {
      err.print("%s\n", error.c_str());
      return 1;
    }
    // try_emplace leaves an existing entry alone, so on a duplicate number known points to the
    // earlier file and line.
    const auto [known, added] = sources.try_emplace(song->number, Source{path, song->numberLine});
    if (!added) {
      err.print("%s:%d: song %u is already declared at %s:%d\n", path.c_str(), song->numberLine,
                song->number, known->second.file.c_str(), known->second.line);
      return 1;
    }
    writer.addSong(song->number, makeSongBlob(song->lyricPart, song->eventPart));
    // Lyric records take 4 bytes and event records 5, so dividing the part sizes gives the record
    // counts.
    out.print("Song %u from %s%s%s%s: %zu lyric records, %zu event records, %u ticks (%.1f s)\n",
              song->number, path.c_str(), song->title.empty() ? "" : " \"",
              song->title.c_str(), song->title.empty() ? "" : "\"", song->lyricPart.size() / 4,
              song->eventPart.size() / 5, song->lastTick, song->lastTick * kSecondsPerTick);
  }
  // A directory that exists already is no error, and one that cannot be made shows up as a failed
  // write just after.
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  if (!writer.writeTo(directory)) {
    err.print("zum_demo: cannot write the archive into %s\n", directory.c_str());
    return 1;
  }
  out.print("Archive written to %s: %zu song%s\n", directory.c_str(), sources.size(),
            sources.size() == 1 ? "" : "s");
  return 0;
}

int summary(const std::string& path, Console& out, Console& err) {
  const std::optional<Bytes> bytes = readWholeFile(path);
  if (!bytes) {
    err.print("zum_demo: cannot read %s\n", path.c_str());
    return 1;
  }
  std::string error;
  const std::optional<MidiSummary> result = readMidiSummary(*bytes, error);
  if (!result) {
    err.print("zum_demo: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  // Printed only once the file has been read in full, so a malformed file leaves nothing on
  // standard output.
  out.print("%s: ", path.c_str());
  printMidiSummary(*result, out);
  return 0;
}

}  // namespace
}  // namespace zum

int main(int argc, char** argv) {
  zum::StreamConsole out(stdout);
  zum::StreamConsole err(stderr);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A build needs at least one song file after the directory; a summary takes exactly one file.
  // Anything else prints the usage text.
  if (args.size() >= 3 && args[0] == "build") {
    return zum::build(args[1], std::vector<std::string>(args.begin() + 2, args.end()), out, err);
  }
  if (args.size() == 2 && args[0] == "summary") return zum::summary(args[1], out, err);
  return zum::usage(err);
}
