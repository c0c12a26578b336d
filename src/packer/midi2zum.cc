// MIDI2ZUM: packs Standard MIDI Files into archive data files.
//   MIDI2ZUM [options] FILE.mid...
// Exit status: 0 all packed and written, 1 a file could not be read or
// packed or the archive could not be written (then no data file is written
// or changed), 2 usage.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_contents.h"
#include "archive/archive_writer.h"
#include "archive/song_index.h"
#include "common/console.h"
#include "common/utf8.h"
#include "packer/midi_packer.h"

namespace zum {
namespace {

constexpr int kPacked = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

std::optional<Bytes> readWholeFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    error = "read error";
    return std::nullopt;
  }
  return bytes;
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string changesOf(const PackReport& r) {
  std::vector<std::string> changes;
  if (r.clampedNotes != 0) changes.push_back(plural(r.clampedNotes, "note", "notes") + " clamped to 255 ticks");
  if (r.unendedNotes != 0) changes.push_back(plural(r.unendedNotes, "note", "notes") + " without a note-off ended at the song's end");
  if (r.bridges != 0) changes.push_back(plural(r.bridges, "empty system record", "empty system records") + " bridging gaps above 255 ticks");
  if (r.systemRecords != 0) {
    changes.push_back(plural(r.systemRecords, "sysex message", "sysex messages") +
                      " kept as system records (ZUM2MIDI does not play them back)");
  }
  if (r.lyricLines == 0) changes.push_back("no lyrics: one empty line at tick 0");
  std::string out;
  for (const std::string& c : changes) out += (out.empty() ? "" : "; ") + c;
  return out;
}

void printReport(std::uint32_t number, const std::string& path, const PackReport& r,
                 std::size_t compressed, std::size_t uncompressed, Console& out) {
  const std::string name = std::filesystem::path(path).filename().string();
  out.print("Song %u: %s%s%s%s: %zu notes, %zu other events, %zu lyric characters in %zu %s (%s, %s); "
            "%zu bytes, %zu unpacked\n",
            number, name.c_str(), r.title.empty() ? "" : " \"", r.title.c_str(),
            r.title.empty() ? "" : "\"", r.notes, r.channelEvents, r.lyricRecords, r.lyricLines,
            r.lyricLines == 1 ? "line" : "lines", r.lyricSource.c_str(),
            r.lyricSource == "none" ? "-" : lyricSourceEncodingName(r.lyricEncoding), compressed,
            uncompressed);
  const std::string changes = changesOf(r);
  if (!changes.empty()) out.print("  changed: %s\n", changes.c_str());
  if (!r.dropped.empty()) {
    std::string dropped;
    for (const auto& [kind, count] : r.dropped) {
      dropped += (dropped.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
    }
    out.print("  dropped: %s\n", dropped.c_str());
  }
  if (!r.missingCharacters.empty()) {
    std::string missing;
    for (const auto& [character, count] : r.missingCharacters) {
      missing += (missing.empty() ? "" : ", ") + encodeUtf8(character) + " (" +
                 codePointNames(character) + ") x" + std::to_string(count);
    }
    out.print("  no archive code for: %s\n", missing.c_str());
  }
  for (const std::string& warning : r.warnings) out.print("  warning: %s\n", warning.c_str());
}

struct Options {
  std::vector<std::string> files;
  std::string outputDir = ".";
  std::uint32_t first = 1;
  bool add = false;
  bool quiet = false;
  std::string lyricsEncoding = "auto";
};

int run(const Options& options, Console& out, Console& err) {
  const auto encoding = parseLyricSourceEncoding(options.lyricsEncoding);
  if (!encoding) {
    err.print("MIDI2ZUM: unknown lyrics encoding '%s' (auto, utf-8, vni or latin-1)\n",
              options.lyricsEncoding.c_str());
    return kUsage;
  }
  ArchiveWriter writer;
  std::size_t kept = 0;
  if (options.add) {
    DiskFileOpener opener(options.outputDir);
    std::map<std::uint32_t, Bytes> existing;
    std::string error;
    const ArchiveContentsResult result = readArchiveSongs(opener, existing, error);
    if (result == ArchiveContentsResult::kDamaged) {
      err.print("MIDI2ZUM: %s/%s: cannot add to this archive: %s\n", options.outputDir.c_str(),
                archiveFileName(0).c_str(), error.c_str());
      return kFailed;
    }
    for (auto& [number, blob] : existing) writer.addSong(number, std::move(blob));
    kept = existing.size();
  }

  std::uint32_t next = options.first;
  std::uint32_t lowest = 0;
  std::uint32_t highest = 0;
  int failures = 0;
  std::size_t totalBytes = 0;
  for (const std::string& path : options.files) {
    std::string error;
    const std::optional<Bytes> bytes = readWholeFile(path, error);
    if (!bytes) {
      err.print("MIDI2ZUM: %s: cannot read: %s\n", path.c_str(), error.c_str());
      ++failures;
      continue;
    }
    PackOptions packOptions;
    packOptions.lyricEncoding = *encoding;
    std::optional<PackedSong> song = packMidiFile(*bytes, packOptions, error);
    if (!song) {
      err.print("MIDI2ZUM: %s: %s\n", path.c_str(), error.c_str());
      ++failures;
      continue;
    }
    while (next <= kMaxSongNumber && writer.hasSong(next)) ++next;
    Bytes blob = makeSongBlob(song->lyricPart, song->eventPart);
    const std::size_t compressed = blob.size();
    if (!writer.addSong(next, std::move(blob), &error)) {
      err.print("MIDI2ZUM: %s: %s\n", path.c_str(),
                next > kMaxSongNumber ? "no free song number left (the archive holds songs 1 to 65536)"
                                      : error.c_str());
      ++failures;
      continue;
    }
    totalBytes += compressed;
    if (lowest == 0) lowest = next;
    highest = next;
    if (!options.quiet) {
      printReport(next, path, song->report, compressed,
                  song->lyricPart.size() + song->eventPart.size(), out);
    }
    ++next;
  }
  if (failures != 0) {
    err.print("MIDI2ZUM: %d of %zu files failed; no data file was written\n", failures,
              options.files.size());
    return kFailed;
  }
  std::error_code ignored;
  std::filesystem::create_directories(options.outputDir, ignored);
  std::string error;
  if (!writer.writeTo(options.outputDir, error)) {
    err.print("MIDI2ZUM: %s\n", error.c_str());
    return kFailed;
  }
  if (!options.quiet) {
    out.print("Packed %zu song%s (numbers %u to %u, %zu bytes) into %s", options.files.size(),
              options.files.size() == 1 ? "" : "s", lowest, highest, totalBytes,
              options.outputDir.c_str());
    if (options.add) out.print(", keeping %zu existing song%s", kept, kept == 1 ? "" : "s");
    out.print("\n");
  }
  return kPacked;
}

}  // namespace
}  // namespace zum

int main(int argc, char** argv) {
  zum::Options options;
  CLI::App app{
      "Packs Standard MIDI Files (format 0 or 1) with their lyrics into karaoke archive data\n"
      "files QENMUS00.KBX onward, numbering the songs from 1 in the order given.\n",
      "MIDI2ZUM"};
  app.footer(
      "Mapping: times become archive ticks (27 per quarter note at 458,752 microseconds per\n"
      "quarter note) through the file's tempo map, rounded without drift. A note becomes one\n"
      "record with its duration (at most 255 ticks: longer notes are clamped and reported).\n"
      "Gaps above 255 ticks are bridged with empty system records, which ZUM2MIDI turns into\n"
      "no event. Control change, program change, channel pressure and pitch bend are copied;\n"
      "sysex messages become system records (ZUM2MIDI does not play them back). Key pressure\n"
      "and meta events other than tempo and lyrics are dropped and counted. Lyrics come from\n"
      "lyric events, or from the text events of a karaoke file (\"/\" new line, \"\\\" new\n"
      "paragraph, \"@\" headers; @T is the title), one record per character, each line ended\n"
      "by a line break; characters without an archive code are reported and left out.\n"
      "\n"
      "Exit status: 0 all files packed and written; 1 a file could not be read or packed, or\n"
      "the archive could not be written (no data file is then written or changed); 2 usage.");
  app.set_version_flag("--version", std::string("MIDI2ZUM ") + ZUM_VERSION);
  app.add_option("FILE.mid", options.files, "Standard MIDI Files, one song each")
      ->required()
      ->type_name("");
  app.add_option("-o,--output-dir", options.outputDir,
                 "Write the data files into DIR (default: the current directory)")
      ->type_name("DIR");
  app.add_option("--first", options.first, "Number the songs from N (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1, 65536));
  app.add_flag("--add", options.add,
               "Add the songs to the archive already in the output directory, at the first free\n"
               "numbers (from --first on); the songs already there are kept byte for byte");
  app.add_option("--lyrics-encoding", options.lyricsEncoding,
                 "Lyric text encoding: auto (default: UTF-8 when valid, else VNI or Latin-1 by\n"
                 "the letters they give), utf-8, vni or latin-1")
      ->type_name("ENC");
  app.add_flag("-q,--quiet", options.quiet, "Print nothing but errors");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  zum::StreamConsole out(stdout);
  zum::StreamConsole err(stderr);
  return zum::run(options, out, err);
}
