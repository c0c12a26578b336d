// MIDI2ZUM: packs Standard MIDI Files into archive data files.
//   MIDI2ZUM [options] FILE.mid|FOLDER...
// Exit status (common/exit_status.h): 0 all packed and written; 1 a file
// could not be read or packed, or the archive could not be written (then no
// data file is written or changed); 2 usage; 3 written, with the files that
// --keep-going skipped left out; 128 + the signal's number when SIGINT,
// SIGTERM or SIGHUP stopped the run.
#include <CLI/CLI.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/song_index.h"
#include "common/console.h"
#include "common/exit_status.h"
#include "common/interrupt.h"
#include "common/quoting.h"
#include "common/utf8.h"
#include "common/version.h"
#include "packer/existing_archive.h"
#include "packer/midi_packer.h"
#include "packer/pack_inputs.h"

namespace zum {
namespace {

// A text from a file or an argument, safe to print.
std::string shown(const std::string& text) { return escapedControls(text); }

// Only a count of 1 takes the singular, so 0 reads as "0 notes".
std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Lists what the packed song has that differs from its MIDI file, joined with "; ". An empty
// result means nothing to tell, and printReport then leaves the line out.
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
  // File names and titles come from outside and may hold control characters, so they go through
  // shown before they reach the terminal.
  const std::string name = shown(std::filesystem::path(path).filename().string());
  const std::string title = shown(r.title);
  // The quotes around the title are arguments too, so that a song without a title prints neither
  // them nor the space before them. A song whose lyric source is "none" shows "-" in place of an
  // encoding.
  out.print("Song %u: %s%s%s%s: %zu notes, %zu other events, %zu lyric characters in %zu %s (%s, %s); "
            "%zu bytes, %zu unpacked\n",
            number, name.c_str(), title.empty() ? "" : " \"", title.c_str(),
            title.empty() ? "" : "\"", r.notes, r.channelEvents, r.lyricRecords, r.lyricLines,
            r.lyricLines == 1 ? "line" : "lines", r.lyricSource.c_str(),
            r.lyricSource == "none" ? "-" : shown(lyricSourceEncodingName(r.lyricEncoding)).c_str(), compressed,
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
  if (!r.unplacedWords.empty()) {
    std::string words;
    for (const std::string& word : r.unplacedWords) words += (words.empty() ? "" : " ") + word;
    // quoted is written with its namespace because a std::string argument would otherwise let the
    // compiler find std::quoted as well.
    out.print("  %s after the archive's last lyric time (tick 65535) left out: %s\n",
              plural(r.unplacedWords.size(), "word", "words").c_str(), zum::quoted(words).c_str());
  }
  if (!r.unsungTexts.empty()) {
    // Limits the length of the line: with 11 texts, eight are shown, followed by " and 3 more".
    constexpr std::size_t kShown = 8;
    std::string texts;
    for (std::size_t i = 0; i < r.unsungTexts.size() && i < kShown; ++i) {
      texts += (texts.empty() ? "" : ", ") + zum::quoted(r.unsungTexts[i]);
    }
    if (r.unsungTexts.size() > kShown) {
      texts += " and " + std::to_string(r.unsungTexts.size() - kShown) + " more";
    }
    out.print("  not sung: %s outside the track of the sung syllables: %s\n",
              plural(r.unsungTexts.size(), "text", "texts").c_str(), texts.c_str());
  }
  if (!r.missingCharacters.empty()) {
    std::string missing;
    for (const auto& [character, count] : r.missingCharacters) {
      missing += (missing.empty() ? "" : ", ") + shown(encodeUtf8(character)) + " (" +
                 codePointNames(character) + ") x" + std::to_string(count);
    }
    out.print("  no archive code for: %s\n", missing.c_str());
  }
  for (const std::string& warning : r.warnings) out.print("  warning: %s\n", shown(warning).c_str());
}

// The command line parser writes straight into these fields, and the values here hold for options
// not given. The parser also keeps first within 1 to 65536 and jobs within 1 to 256; nothing later
// checks them again.
struct Options {
  std::vector<std::string> files;
  std::string filesFrom;
  std::string outputDir = ".";
  std::uint32_t first = 1;
  bool add = false;
  bool replace = false;
  bool keepGoing = false;
  unsigned jobs = 1;
  bool quiet = false;
  std::string lyricsEncoding = "auto";
};

// One input's outcome, made by a worker.
struct Packed {
  // Tells the consumer in packAll that a slot holds a result. It is set only by worker threads;
  // the serial paths hand the result over directly and leave it false.
  bool done = false;
  std::string error;  // empty when packed
  Bytes blob;
  PackReport report;
  // The size of the lyric and event parts together, before makeSongBlob.
  std::size_t unpacked = 0;
};

// Failures are returned as text and not printed, because this may run on a worker thread; the
// consumer prints them in input order.
Packed packOne(const std::string& path, const PackOptions& packOptions) {
  Packed result;
  std::string error;
  const std::optional<Bytes> bytes = readInputFile(path, kMaxSongSize, error);
  if (!bytes) {
    result.error = "cannot read: " + error;
    return result;
  }
  std::optional<PackedSong> song = packMidiFile(*bytes, packOptions, error);
  if (!song) {
    // The reason may quote text from the MIDI file, so it is escaped here; the callback in run
    // prints it as it is.
    result.error = shown(error);
    return result;
  }
  result.blob = makeSongBlob(song->lyricPart, song->eventPart);
  result.unpacked = song->lyricPart.size() + song->eventPart.size();
  result.report = std::move(song->report);
  return result;
}

// Packs the inputs on jobs threads; consume(i, packed) is called on the
// calling thread for every input in input order. Stops early when consume
// returns false or an interruption is asked for.
template <typename Consume>
void packAll(const std::vector<std::string>& inputs, const PackOptions& packOptions,
             unsigned jobs, const Consume& consume) {
  // With one job or one input each song is packed just before it is consumed, and an interruption
  // is noticed between two songs.
  if (jobs <= 1 || inputs.size() <= 1) {
    for (std::size_t i = 0; i < inputs.size() && !interruptRequested(); ++i) {
      if (!consume(i, packOne(inputs[i], packOptions))) return;
    }
    return;
  }
  // A window of results ahead of the consumer bounds the memory held.
  const std::size_t window = std::size_t{jobs} * 16;
  std::vector<Packed> slots(window);
  // Guards slots, nextToTake, consumed and stop. Workers wait on room for a free slot; the
  // consumer waits on ready for the next result in order.
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  std::size_t nextToTake = 0;
  std::size_t consumed = 0;
  bool stop = false;
  const auto work = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex);
        // Keeps two inputs from sharing a slot. With a window of 64 and 10 results consumed,
        // inputs up to 73 may start; input 74 would land in slot 10, which input 10 still needs.
        room.wait(lock, [&] { return stop || nextToTake < consumed + window; });
        if (stop || nextToTake >= inputs.size()) return;
        index = nextToTake++;
      }
      // Done without the lock, so that the workers really run side by side.
      Packed packed = packOne(inputs[index], packOptions);
      packed.done = true;
      {
        std::lock_guard lock(mutex);
        slots[index % window] = std::move(packed);
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> workers;
  try {
    for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones that started do the work.
  }
  // Not one thread could be started, so the calling thread packs everything itself, as in the
  // serial case.
  if (workers.empty()) {
    stop = true;
    for (std::size_t i = 0; i < inputs.size() && !interruptRequested(); ++i) {
      if (!consume(i, packOne(inputs[i], packOptions))) return;
    }
    return;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Packed packed;
    {
      std::unique_lock lock(mutex);
      // Waits for exactly input i: if input 5 is finished before input 4, it stays in its slot
      // until 4 has been consumed.
      ready.wait(lock, [&] { return slots[i % window].done; });
      packed = std::move(slots[i % window]);
      // Moving from the slot leaves done true, so it has to be cleared before consumed lets
      // another input use the slot. Otherwise the wait for input i + window would end at once with
      // an empty result.
      slots[i % window] = Packed{};
      ++consumed;
    }
    room.notify_all();
    // An interruption drops the result just taken. Leaving the loop, and not the function, makes
    // sure the threads are still stopped and joined.
    if (interruptRequested() || !consume(i, std::move(packed))) break;
  }
  {
    std::lock_guard lock(mutex);
    // Set under the lock, so that a worker which has just tested the condition and is about to
    // sleep cannot miss the wake-up.
    stop = true;
  }
  room.notify_all();
  // The workers use this function's local variables by reference, so none may outlive it. Each one
  // first finishes the song it is packing.
  for (std::thread& worker : workers) worker.join();
}

// The packed songs of a run, kept in large buffers of their own until the
// archive is built: tens of thousands of long-lived song buffers among the
// short-lived ones of each song's packing would split the heap into
// fragments that every later allocation has to search.
class SongStore {
 public:
  // Where one song lies: always whole within a single chunk, as size bytes from offset.
  struct Place {
    std::uint32_t number;
    std::size_t chunk;
    std::size_t offset;
    std::size_t size;
  };

  void add(std::uint32_t number, ByteSpan blob) {
    // A chunk is filled only within the capacity it reserved, so its bytes are never moved by
    // growth. What is left at its end stays unused when the next song does not fit, and a song
    // larger than kChunkSize gets a chunk of its own size.
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < blob.size()) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::max(kChunkSize, blob.size()));
    }
    Bytes& chunk = chunks_.back();
    // Recorded before the insert, while the chunk's size is still the offset at which this song
    // will start.
    places_.push_back({number, chunks_.size() - 1, chunk.size(), blob.size()});
    chunk.insert(chunk.end(), blob.begin(), blob.end());
  }

  // Hands every song to writer, freeing each buffer once its songs are out.
  void moveInto(ArchiveWriter& writer) {
    for (std::size_t i = 0; i < places_.size(); ++i) {
      const Place& place = places_[i];
      const Bytes& chunk = chunks_[place.chunk];
      writer.addSong(place.number, Bytes(chunk.begin() + static_cast<std::ptrdiff_t>(place.offset),
                                         chunk.begin() + static_cast<std::ptrdiff_t>(place.offset + place.size)));
      // Songs are added chunk after chunk, so a chunk is finished when the next place names
      // another one or there is no next place.
      if (i + 1 == places_.size() || places_[i + 1].chunk != place.chunk) {
        // Swapping with an empty buffer gives the memory back, which clear() would not do. The
        // songs are thus held twice for about one chunk at a time, not for the whole run.
        Bytes().swap(chunks_[place.chunk]);
      }
    }
    places_.clear();
    chunks_.clear();
  }

 private:
  // 64 MiB. This is above the mmap threshold set in main, so glibc maps each chunk separately and
  // returns it to the system as soon as it is freed.
  static constexpr std::size_t kChunkSize = std::size_t{64} << 20;
  std::vector<Bytes> chunks_;
  std::vector<Place> places_;
};

// The inputs the arguments and the list name, folders expanded; false after
// a message when one cannot be listed.
bool collectInputs(const Options& options, std::vector<std::string>& inputs, Console& err) {
  // The order decides the song numbers: arguments first, then the lines of the list, with each
  // folder's files put in where the folder was named. An argument given twice is packed twice.
  std::vector<std::string> arguments = options.files;
  if (!options.filesFrom.empty()) {
    if (options.filesFrom == "-") {
      for (std::string& path : readFileList(std::cin)) arguments.push_back(std::move(path));
    } else {
      std::ifstream list(options.filesFrom);
      if (!list) {
        err.print("MIDI2ZUM: %s: cannot read the list of files: %s\n",
                  shown(options.filesFrom).c_str(), std::strerror(errno));
        return false;
      }
      for (std::string& path : readFileList(list)) arguments.push_back(std::move(path));
    }
  }
  for (const std::string& argument : arguments) {
    struct stat status {};
    // A path that cannot be examined is not an error yet. It goes on as a file, fails in packOne
    // with its reason, and can then be skipped with --keep-going like any other.
    if (::stat(argument.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      std::string error;
      const auto found = songFilesIn(argument, error);
      if (!found) {
        err.print("MIDI2ZUM: %s: cannot list the folder: %s\n", shown(argument).c_str(),
                  error.c_str());
        return false;
      }
      inputs.insert(inputs.end(), found->begin(), found->end());
    } else {
      inputs.push_back(argument);
    }
  }
  return true;
}

// SIGINT (2) gives 130 and SIGTERM (15) gives 143. It has a meaning only once interruptRequested
// is true.
int interruptedStatus() { return 128 + interruptSignal(); }

int run(const Options& options, Console& out, Console& err) {
  PackOptions packOptions;
  const auto encoding = parseLyricSourceEncoding(options.lyricsEncoding);
  if (encoding) packOptions.lyricEncoding = *encoding;
  if (!encoding) {
    err.print("MIDI2ZUM: unknown lyrics encoding %s (auto, or any encoding iconv knows, such as "
              "UTF-8, VNI, CP1258, VISCII, TCVN or LATIN1)\n",
              zum::quoted(options.lyricsEncoding).c_str());
    // The encoding is checked before the output folder and the inputs are looked at, so a mistyped
    // name costs no work.
    return static_cast<int>(ExitStatus::kUsage);
  }
  const std::string& folder = options.outputDir;
  const std::map<int, std::string> existingNames = findArchiveFiles(folder);
  // Refused before any input is read. at(0) is valid in the message because findArchiveFiles gives
  // an empty map when there is no file with index 0.
  if (!existingNames.empty() && !options.add && !options.replace) {
    err.print("MIDI2ZUM: %s already holds an archive (%s); use --add to add the songs to it or "
              "--replace to replace it\n",
              shown(folder).c_str(), shown(existingNames.at(0)).c_str());
    return static_cast<int>(ExitStatus::kFailed);
  }
  std::vector<std::string> inputs;
  if (!collectInputs(options, inputs, err)) return static_cast<int>(ExitStatus::kFailed);
  if (inputs.empty()) {
    err.print("MIDI2ZUM: no MIDI file to pack\n");
    return static_cast<int>(ExitStatus::kFailed);
  }

  ArchiveWriter writer;
  std::size_t kept = 0;
  std::optional<ExistingArchive> existing;
  if (!existingNames.empty()) {
    std::string error;
    existing = readExistingArchive(folder, existingNames, error);
    // Only --add needs the old songs. With --replace an unreadable archive does not stop the run;
    // the writer then just gets no layout hints from it.
    if (!existing && options.add) {
      err.print("MIDI2ZUM: %s/%s: cannot add to this archive: %s\n", shown(folder).c_str(),
                shown(existingNames.at(0)).c_str(), shown(error).c_str());
      return static_cast<int>(ExitStatus::kFailed);
    }
    if (existing) {
      // Needed for --replace as well as --add, since the old index stays in use until the new one
      // is in place.
      keepUntilCommitted(*existing, writer);
      if (options.add) {
        kept = existing->songs.size();
        // The old songs are moved into the writer and not copied, and they go in before the
        // numbers in use are gathered below.
        for (auto& [number, blob] : existing->songs) writer.addSong(number, std::move(blob));
      }
      // With --replace this drops the old songs, which are not wanted; with --add only moved-from
      // entries are left. Either way they take no room during the packing.
      existing->songs.clear();
    }
  }

  // Indexed by song number, with one extra entry because numbers start at 1. With --replace the
  // writer holds no song yet, so every number is free.
  std::vector<bool> taken(std::size_t{kMaxSongNumber} + 1, false);
  for (std::uint32_t number = 1; number <= kMaxSongNumber; ++number) taken[number] = writer.hasSong(number);
  SongStore store;
  // Only ever grows, so free numbers below --first stay unused. With --first 5 and songs 5 and 6
  // in the archive, the first new song gets 7.
  std::uint32_t next = options.first;
  // 0 means that no song has been packed yet, as it is not a valid song number.
  std::uint32_t lowest = 0;
  std::uint32_t highest = 0;
  std::size_t packed = 0;
  std::size_t failures = 0;
  std::size_t totalBytes = 0;
  // packAll calls this on the calling thread and in input order, so the counters need no lock and
  // the same inputs get the same numbers for any --jobs.
  packAll(inputs, packOptions, options.jobs, [&](std::size_t i, Packed song) {
    const std::string& path = inputs[i];
    const auto fail = [&](const std::string& why) {
      if (options.keepGoing) {
        err.print("MIDI2ZUM: %s: skipped: %s\n", shown(path).c_str(), why.c_str());
      } else {
        err.print("MIDI2ZUM: %s: %s\n", shown(path).c_str(), why.c_str());
      }
      ++failures;
      // True keeps packAll going even without --keep-going, so that one run names every file that
      // fails. Whether anything is written is decided after the loop.
      return true;
    };
    if (!song.error.empty()) return fail(song.error);
    while (next <= kMaxSongNumber && taken[next]) ++next;
    const std::size_t compressed = song.blob.size();
    if (next > kMaxSongNumber) return fail("no free song number left (the archive holds songs 1 to 65536)");
    // Checked again on the finished blob, since the limit given to readInputFile concerned the
    // MIDI file. A song refused here uses up no number, because next moves on only after a
    // success.
    if (compressed > kMaxSongSize) {
      return fail("the song has " + std::to_string(compressed) +
                  " bytes; with its block table a song must fit in one data file (at most " +
                  std::to_string(kMaxSongSize) + " bytes)");
    }
    store.add(next, song.blob);
    taken[next] = true;
    totalBytes += compressed;
    if (lowest == 0) lowest = next;
    highest = next;
    ++packed;
    if (!options.quiet) printReport(next, path, song.report, compressed, song.unpacked, out);
    ++next;
    return true;
  });
  // Tested before the failures, because after an interruption the counts cover only part of the
  // inputs.
  if (interruptRequested()) {
    err.print("MIDI2ZUM: interrupted; no data file was written or changed\n");
    return interruptedStatus();
  }
  // --keep-going excuses failures only if at least one song was packed; otherwise the archive
  // would be written with nothing new in it.
  if (failures != 0 && (!options.keepGoing || packed == 0)) {
    err.print("MIDI2ZUM: %zu of %zu files failed; no data file was written\n", failures,
              inputs.size());
    return static_cast<int>(ExitStatus::kFailed);
  }
  // The writer gets the new songs only now, when it is certain that a commit will be tried.
  store.moveInto(writer);
  std::error_code ignored;
  // An error is not reported at this point; the outcome of the run depends on what commitTo
  // returns.
  std::filesystem::create_directories(folder, ignored);
  ArchiveCommit commit;
  commit.existingNames = existingNames;
  const char* crashAfter = std::getenv("ZUM_TEST_CRASH_AFTER_COMMITTED_FILES");
  // Called by commitTo with the number of files replaced so far. Returning false asks it to stop,
  // which comes back as kStopped below.
  commit.proceed = [crashAfter](int replaced) {
    // A test hook: the run dies here as if the machine had stopped.
    if (crashAfter != nullptr && std::atoi(crashAfter) == replaced) std::raise(SIGKILL);
    return !interruptRequested();
  };
  std::string error;
  const CommitResult result = writer.commitTo(folder, commit, error);
  if (result == CommitResult::kStopped) {
    err.print("MIDI2ZUM: interrupted; the archive in %s is still the old one\n", shown(folder).c_str());
    return interruptedStatus();
  }
  if (result == CommitResult::kFailed) {
    err.print("MIDI2ZUM: %s; no data file was changed\n", shown(error).c_str());
    return static_cast<int>(ExitStatus::kFailed);
  }
  if (!options.quiet) {
    // The range may have gaps under --add: with song 3 in the archive and --first 2, two new songs
    // get 2 and 4 and are shown as "numbers 2 to 4".
    out.print("Packed %zu song%s (numbers %u to %u, %zu bytes) into %s", packed,
              packed == 1 ? "" : "s", lowest, highest, totalBytes, shown(folder).c_str());
    if (options.add) out.print(", keeping %zu existing song%s", kept, kept == 1 ? "" : "s");
    if (failures != 0) out.print("; %zu file%s skipped", failures, failures == 1 ? "" : "s");
    out.print("\n");
  }
  // A signal that came too late to stop the commit still sets the exit status, but the message
  // says that the new archive is in place.
  if (interruptRequested()) {
    err.print("MIDI2ZUM: interrupted after the archive was written\n");
    return interruptedStatus();
  }
  // kDamaged here means that --keep-going skipped files; any other failure has already returned
  // above.
  return static_cast<int>(failures != 0 ? ExitStatus::kDamaged : ExitStatus::kConverted);
}

}  // namespace
}  // namespace zum

int main(int argc, char** argv) {
  zum::Options options;
  CLI::App app{
      "Packs Standard MIDI Files (format 0 or 1) with their lyrics into karaoke archive data\n"
      "files QENMUS00.KBX onward, numbering the songs from 1 in the order given. A folder\n"
      "stands for its .mid, .midi, .kar and .rmi files in name order.\n",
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
      "paragraph, \"@\" headers; @T is the title) in the track that holds the sung syllables,\n"
      "one record per character, each line ended by a line break; characters without an\n"
      "archive code are reported and left out.\n"
      "\n"
      "An archive already in the output folder (QENMUS00.KBX in any letter case) is changed\n"
      "only with --add or --replace. The data files are replaced one by one, QENMUS00.KBX\n"
      "last, so that a crash at any moment leaves the old archive or the new one.\n"
      "\n"
      "Exit status: 0 all files packed and written; 1 a file could not be read or packed, or\n"
      "the archive could not be written (no data file is then written or changed); 2 usage;\n"
      "3 written without the files --keep-going skipped; 128 + the signal's number when\n"
      "SIGINT, SIGTERM or SIGHUP stopped the run (nothing is then changed).");
  app.set_version_flag("--version", std::string("MIDI2ZUM ") + zum::kVersion);
  app.add_option("FILE.mid", options.files, "Standard MIDI Files, one song each, or folders of them")
      ->type_name("");
  app.add_option("--files-from", options.filesFrom,
                 "Also pack the files named in FILE, one a line (- for standard input)")
      ->type_name("FILE");
  app.add_option("-o,--output-dir", options.outputDir,
                 "Write the data files into DIR (default: the current directory)")
      ->type_name("DIR");
  // The upper bound matches the highest song number an archive holds. Zero must be refused,
  // because run uses 0 for "none packed".
  app.add_option("--first", options.first, "Number the songs from N (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1, 65536));
  auto* add = app.add_flag(
      "--add", options.add,
      "Add the songs to the archive already in the output directory (found in any letter\n"
      "case), at the first free numbers (from --first on); the songs already there are kept\n"
      "byte for byte");
  // Giving it together with --add is a parse error and ends with the usage status, so run never
  // sees both set.
  app.add_flag("--replace", options.replace,
               "Replace the archive already in the output directory with the new songs")
      ->excludes(add);
  app.add_flag("-k,--keep-going", options.keepGoing,
               "Pack the files that can be packed, naming each one skipped");
  app.add_option("-j,--jobs", options.jobs, "Read and pack N files at once (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1, 256));
  app.add_option("--lyrics-encoding", options.lyricsEncoding,
                 "Lyric text encoding: auto (default: UTF-8, VNI, CP1258, VISCII or TCVN by the\n"
                 "Vietnamese letters they give, else Latin-1), or any encoding iconv knows")
      ->type_name("ENC");
  app.add_flag("-q,--quiet", options.quiet, "Print nothing but errors");
  try {
    app.parse(argc, argv);
    // Neither source of inputs is required on its own, so the parser cannot check this. Thrown
    // inside the try, it is reported like any other usage error.
    if (options.files.empty() && options.filesFrom.empty()) {
      throw CLI::RequiredError("FILE.mid or --files-from");
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Printed here and not through app.exit, so that every usage error has the documented status 2
    // and not one of CLI11's own codes. The message may repeat an argument, hence the escaping.
    std::fprintf(stderr, "MIDI2ZUM: %s\nRun with --help for more information.\n",
                 zum::escapedControls(e.what()).c_str());
    return static_cast<int>(zum::ExitStatus::kUsage);
  }
  // A run packs many songs of similar sizes: freed memory is kept for the
  // next one instead of being handed back and faulted in again each time.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Comes before run, which starts the threads and asks interruptRequested between songs and
  // during the commit.
  zum::watchInterrupts();
  zum::StreamConsole out(stdout);
  zum::StreamConsole err(stderr);
  return zum::run(options, out, err);
}
