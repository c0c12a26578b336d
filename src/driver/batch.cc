#include "driver/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/interrupt.h"
#include "common/output_file.h"
#include "driver/song_summary.h"

namespace zum {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}


// Runs work(i) for i in [0, count) on `jobs` threads and hands every result
// to emit(i, result) on the calling thread, in order of i; tick(finished) is
// called after each batch of results and at least every 100 ms. Workers run
// at most a window of items ahead of the last one emitted, so a slow reader
// of the results holds the run back instead of letting results pile up in
// memory. The calling thread is woken only when half a window is waiting
// (or every 100 ms), not once per item: a wake-up per song would cost a
// context switch per song. Once an interruption is requested workers take no
// new items; the items under way are finished and emitted.
template <typename Result>
void runOrdered(std::size_t count, unsigned jobs, const std::function<Result(std::size_t)>& work,
                const std::function<void(std::size_t, Result&)>& emit,
                const std::function<void(std::size_t)>& tick) {
  const unsigned workerCount = std::max(1u, jobs);
  const std::size_t window = 512 * std::size_t{workerCount};
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  std::vector<std::optional<Result>> results(count);
  std::mutex mutex;
  std::condition_variable ready;  // half a window waiting, or a worker gone
  std::condition_variable room;   // the window moved
  std::size_t next = 0;
  std::size_t emitted = 0;
  std::size_t finished = 0;
  unsigned running = workerCount;

  // Enough results to emit that waking the calling thread is worth it.
  const auto halfWindowReady = [&] {
    return finished - emitted >= window / 2 && emitted < count && results[emitted];
  };

  std::vector<std::thread> workers;
  for (unsigned w = 0; w < workerCount; ++w) {
    workers.emplace_back([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        while (!interruptRequested() && next < count && next >= emitted + window) {
          ready.notify_one();
          room.wait_for(lock, kPeriod);
        }
        if (interruptRequested() || next >= count) break;
        const std::size_t i = next++;
        lock.unlock();
        Result result = work(i);
        lock.lock();
        results[i] = std::move(result);
        ++finished;
        if (halfWindowReady()) ready.notify_one();
      }
      --running;
      ready.notify_one();
    });
  }

  std::unique_lock lock(mutex);
  const auto emitAt = [&](std::size_t i) {
    Result result = std::move(*results[i]);
    results[i].reset();
    lock.unlock();
    emit(i, result);
    lock.lock();
  };
  for (;;) {
    ready.wait_for(lock, kPeriod, [&] { return running == 0 || halfWindowReady(); });
    const std::size_t before = emitted;
    while (emitted < count && results[emitted]) {
      emitAt(emitted);
      ++emitted;
    }
    if (emitted != before) room.notify_all();
    if (running == 0) break;
    const std::size_t done = finished;
    lock.unlock();
    tick(done);
    lock.lock();
  }
  // After an interruption: whatever was finished, in order.
  for (; emitted < count; ++emitted) {
    if (results[emitted]) emitAt(emitted);
  }
  const std::size_t done = finished;
  lock.unlock();
  tick(done);
  for (auto& worker : workers) worker.join();
}

// "1:23" or "1:02:03".
std::string clockText(double seconds) {
  const auto total = static_cast<long long>(seconds + 0.5);
  if (total >= 3600) return formatText("%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return formatText("%lld:%02lld", total / 60, total % 60);
}

// A one-line progress bar, repainted in place on a terminal.
class ProgressBar {
 public:
  ProgressBar(std::FILE* stream, std::size_t total) : stream_(stream), total_(total) {}

  void update(std::size_t done) {
    if (stream_ == nullptr) return;
    const auto now = Clock::now();
    if (done < total_ && now - lastPaint_ < std::chrono::milliseconds(100)) return;
    lastPaint_ = now;
    const double elapsed = secondsSince(start_);
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    constexpr int kWidth = 30;
    const int filled =
        total_ == 0 ? kWidth : static_cast<int>(kWidth * static_cast<double>(done) / static_cast<double>(total_));
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::string left = "--:--";
    if (rate > 0) left = clockText(static_cast<double>(total_ - done) / rate);
    std::fprintf(stream_, "\r\033[K[%s] %zu/%zu songs  %.0f songs/s  %s left", bar.c_str(), done,
                 total_, rate, left.c_str());
    std::fflush(stream_);
    shown_ = true;
  }

  // Clears the bar so that a line can be printed in its place.
  void clear() {
    if (stream_ == nullptr || !shown_) return;
    std::fprintf(stream_, "\r\033[K");
    std::fflush(stream_);
    shown_ = false;
    lastPaint_ = {};
  }

 private:
  std::FILE* stream_;
  std::size_t total_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastPaint_{};
  bool shown_ = false;
};

// The songs a run covers: every song the index knows of (with all), or the
// songs named.
struct SongSelection {
  std::vector<std::uint32_t> songs;  // to be worked on, ascending
  std::size_t absent = 0;            // numbers skipped because they are absent
  std::vector<std::uint32_t> absentNamed;  // absent songs the user named
};

SongSelection selectSongs(const ArchiveIndex& index, bool all,
                          const std::vector<std::uint32_t>& named) {
  SongSelection selection;
  if (all) {
    for (std::uint32_t n = 1; n <= kMaxSongNumber; ++n) {
      if (index.entry(n).state == SongState::kAbsent) {
        ++selection.absent;
      } else {
        selection.songs.push_back(n);
      }
    }
    return selection;
  }
  for (const std::uint32_t n : named) {
    if (index.entry(n).state == SongState::kAbsent) {
      ++selection.absent;
      selection.absentNamed.push_back(n);
    } else {
      selection.songs.push_back(n);
    }
  }
  return selection;
}

// "5, 9-12, 40"
std::string rangesText(const std::vector<std::uint32_t>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(numbers[i]);
    if (j > i) text += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return text;
}

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// ---- batch conversion ----

enum class BatchOutcome { kConverted, kDamaged, kFailed, kSkipped };

struct BatchResult {
  BatchOutcome outcome = BatchOutcome::kFailed;
  std::string reason;
  std::string trace;  // with verbose
  std::uint64_t bytesWritten = 0;
};

BatchResult convertOne(const ArchiveIndex& index, std::uint32_t songNumber,
                       const BatchSettings& settings) {
  BatchResult result;
  const LyricOptions& lyrics = settings.conversion.lyrics;
  const std::string stem = std::to_string(songNumber);
  const std::string name = stem + (lyrics.kar ? ".kar" : ".mid");
  if (settings.skipExisting && fileExists(joinPath(settings.outputDirectory, name))) {
    result.outcome = BatchOutcome::kSkipped;
    return result;
  }
  const SongEntry& entry = index.entry(songNumber);
  if (entry.state == SongState::kBroken) {
    result.reason = index.problem(songNumber);
    return result;
  }
  if (entry.length > settings.conversion.maxSongSize) {
    result.reason = formatText("Song %05u is 0x%08X bytes long, above the limit of %llu bytes",
                           songNumber, entry.length,
                           static_cast<unsigned long long>(settings.conversion.maxSongSize));
    return result;
  }
  SongBlob blob;
  if (!index.readSong(songNumber, blob, result.reason)) return result;

  StringConsole trace;
  NullConsole silent;
  Console& console = settings.verbose ? static_cast<Console&>(trace) : silent;
  console.print("Song %05d, Offset:0x%08X, Length:0x%08X\n", static_cast<int>(songNumber),
                entry.offset, entry.length);
  SongConversion conversion = convertSong(blob, console, settings.conversion);
  blob = SongBlob();
  if (conversion.outcome == SongOutcome::kFailed) {
    result.reason = std::move(conversion.reason);
    result.trace = trace.text();
    return result;
  }
  // Writes one output file; false, with the reason kept and shown, on failure.
  const auto writeOutput = [&](const std::string& fileName, ByteSpan bytes) {
    const OutputFileResult written = writeFileAtomically(settings.outputDirectory, fileName, bytes);
    if (written.written()) return true;
    result.reason = describeFailure(written, fileName);
    console.print("%s\n", result.reason.c_str());
    result.trace = trace.text();
    return false;
  };
  console.print("Writing the MIDI buffer to the file... ");
  if (!writeOutput(name, conversion.midiFile)) return result;
  console.print("Done\n");
  result.bytesWritten = conversion.midiFile.size();
  if (lyrics.lrc != LrcMode::kNone) {
    console.print("Writing the LRC file... ");
    const ByteSpan text(reinterpret_cast<const std::uint8_t*>(conversion.lrc.data()),
                        conversion.lrc.size());
    if (!writeOutput(stem + ".lrc", text)) return result;
    console.print("Done\n");
    result.bytesWritten += conversion.lrc.size();
  }
  result.outcome =
      conversion.outcome == SongOutcome::kDamaged ? BatchOutcome::kDamaged : BatchOutcome::kConverted;
  result.reason = std::move(conversion.reason);
  result.trace = trace.text();
  return result;
}

// Creates the directory and its parents when missing; false with error set.
bool makeDirectory(const std::string& directory, std::string& error) {
  if (directory.empty()) return true;
  std::error_code code;
  std::filesystem::create_directories(directory, code);
  if (code) {
    error = "Cannot create output directory " + directory + ": " + code.message();
    return false;
  }
  if (!std::filesystem::is_directory(directory, code)) {
    error = "Output directory " + directory + " is not a directory";
    return false;
  }
  return true;
}

std::string megabytes(std::uint64_t bytes) {
  return formatText("%.1f MB", static_cast<double>(bytes) / 1e6);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> parseSongList(std::string_view text,
                                                        std::string& error) {
  std::vector<std::uint32_t> songs;
  const auto number = [&](std::string_view digits, std::uint32_t& value) {
    if (digits.empty() || digits.size() > 6) return false;
    std::uint32_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v < 1 || v > kMaxSongNumber) return false;
    value = v;
    return true;
  };
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(begin, end - begin);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const std::size_t dash = item.find('-');
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    const bool ok = dash == std::string_view::npos
                        ? number(item, first) && number(item, last)
                        : number(item.substr(0, dash), first) &&
                              number(item.substr(dash + 1), last) && first <= last;
    if (!ok) {
      error = "invalid song list item \"" + std::string(item) +
              "\" (expected numbers 1 to 65536 or ranges such as 1-500, separated by commas)";
      return std::nullopt;
    }
    for (std::uint32_t n = first; n <= last; ++n) songs.push_back(n);
    begin = end + 1;
  }
  std::sort(songs.begin(), songs.end());
  songs.erase(std::unique(songs.begin(), songs.end()), songs.end());
  return songs;
}

ExitStatus runBatch(const ArchiveIndex& index, const BatchSettings& settings, BatchReport report) {
  std::string error;
  if (!makeDirectory(settings.outputDirectory, error)) {
    report.errors.print("ZUM2MIDI: %s\n", error.c_str());
    return ExitStatus::kFailed;
  }
  const SongSelection selection = selectSongs(index, settings.all, settings.songs);
  const std::vector<std::uint32_t>& songs = selection.songs;

  ProgressBar progress(settings.progress && !settings.quiet ? report.progressStream : nullptr,
                       songs.size());
  const auto start = Clock::now();
  std::size_t counts[4] = {};
  std::size_t handled = 0;
  std::uint64_t bytes = 0;
  std::vector<std::pair<std::uint32_t, std::string>> failures;
  std::vector<std::pair<std::uint32_t, std::string>> damaged;
  ExitStatus status = ExitStatus::kConverted;

  runOrdered<BatchResult>(
      songs.size(), settings.jobs,
      [&](std::size_t i) {
        // One song that cannot get its memory fails alone; the others go on.
        try {
          return convertOne(index, songs[i], settings);
        } catch (const std::bad_alloc&) {
          BatchResult result;
          result.reason = "Not enough memory to convert the song";
          return result;
        }
      },
      [&](std::size_t i, BatchResult& result) {
        const std::uint32_t song = songs[i];
        ++handled;
        ++counts[static_cast<int>(result.outcome)];
        bytes += result.bytesWritten;
        if (!result.trace.empty()) {
          progress.clear();
          report.out.write(result.trace);
        }
        switch (result.outcome) {
          case BatchOutcome::kFailed:
            progress.clear();
            report.errors.print("ZUM2MIDI: song %u: %s\n", song, result.reason.c_str());
            failures.emplace_back(song, std::move(result.reason));
            status = worstStatus(status, ExitStatus::kFailed);
            break;
          case BatchOutcome::kDamaged:
            damaged.emplace_back(song, std::move(result.reason));
            status = worstStatus(status, ExitStatus::kDamaged);
            break;
          case BatchOutcome::kConverted:
          case BatchOutcome::kSkipped:
            break;
        }
      },
      [&](std::size_t done) { progress.update(done); });
  progress.clear();
  const double seconds = secondsSince(start);
  const bool interrupted = interruptRequested() && handled < songs.size();

  if (!settings.quiet) {
    Console& out = report.out;
    const std::string where =
        settings.outputDirectory.empty() ? std::string("the current directory")
                                         : settings.outputDirectory;
    if (interrupted) {
      out.print("Interrupted after %zu of %zu songs; run again with --skip-existing to resume.\n",
                handled, songs.size());
    }
    out.print("Songs:      %zu\n", handled);
    out.print("Converted:  %zu\n", counts[static_cast<int>(BatchOutcome::kConverted)]);
    out.print("Damaged:    %zu\n", counts[static_cast<int>(BatchOutcome::kDamaged)]);
    out.print("Failed:     %zu\n", counts[static_cast<int>(BatchOutcome::kFailed)]);
    if (settings.skipExisting) {
      out.print("Skipped:    %zu (output already there)\n",
                counts[static_cast<int>(BatchOutcome::kSkipped)]);
    }
    if (settings.all) {
      out.print("Absent:     %zu (numbers without a song)\n", selection.absent);
    } else if (!selection.absentNamed.empty()) {
      out.print("Absent:     %zu (%s)\n", selection.absentNamed.size(),
                rangesText(selection.absentNamed).c_str());
    }
    out.print("Output:     %s (%s)\n", where.c_str(), megabytes(bytes).c_str());
    out.print("Time:       %.2f s (%.0f songs/s, %.1f MB/s)\n", seconds,
              seconds > 0 ? static_cast<double>(handled) / seconds : 0.0,
              seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    if (!failures.empty()) {
      out.print("Failed songs:\n");
      for (const auto& [song, reason] : failures) out.print("  %5u  %s\n", song, reason.c_str());
    }
    if (!damaged.empty()) {
      out.print("Damaged songs (converted as far as they go):\n");
      for (const auto& [song, reason] : damaged) out.print("  %5u  %s\n", song, reason.c_str());
    }
  }
  return interrupted ? ExitStatus::kInterrupted : status;
}

namespace {

// ---- listing ----

struct ListRow {
  std::uint32_t song = 0;
  SongEntry entry;
  SongOutcome outcome = SongOutcome::kFailed;
  std::string reason;
  SongStats stats;
};

ListRow listOne(const ArchiveIndex& index, std::uint32_t songNumber,
                const ConversionOptions& options) {
  ListRow row;
  row.song = songNumber;
  row.entry = index.entry(songNumber);
  if (row.entry.state == SongState::kBroken) {
    row.reason = index.problem(songNumber);
    row.entry.length = 0;  // its entries give no length; the reason says why
    return row;
  }
  SongBlob blob;
  if (!index.readSong(songNumber, blob, row.reason)) return row;
  SongSummary summary = summarizeSong(blob, options);
  row.outcome = summary.outcome;
  row.reason = std::move(summary.reason);
  row.stats = std::move(summary.stats);
  return row;
}

const char* outcomeName(SongOutcome outcome) {
  switch (outcome) {
    case SongOutcome::kConverted:
      return "ok";
    case SongOutcome::kDamaged:
      return "damaged";
    case SongOutcome::kFailed:
      break;
  }
  return "failed";
}

double durationSeconds(const SongStats& stats) {
  return static_cast<double>(stats.durationTicks) * kSecondsPerTick;
}

// Tabs and line breaks would break a TSV row.
std::string tsvField(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string textRow(const ListRow& row) {
  const SongStats& s = row.stats;
  const std::string file = archiveFileName(row.entry.fileIndex);
  if (row.outcome == SongOutcome::kFailed) {
    return formatText("%5u  %s  0x%08X  %8u  failed: %s\n", row.song, file.c_str(), row.entry.offset,
                  row.entry.length, row.reason.c_str());
  }
  return formatText("%5u  %s  0x%08X  %8u  %7d/%-8d  %7d/%-8d  %5u  %6u  %7s  %s%s\n", row.song,
                file.c_str(), row.entry.offset, row.entry.length, s.lyricCompressed,
                s.lyricUncompressed, s.eventCompressed, s.eventUncompressed, s.lyricCharacters,
                s.events, clockText(durationSeconds(s)).c_str(),
                row.outcome == SongOutcome::kDamaged ? "(damaged) " : "", s.firstLyricLine.c_str());
}

std::string tsvRow(const ListRow& row) {
  const SongStats& s = row.stats;
  return formatText("%u\t%s\t%u\t%u\t%d\t%d\t%d\t%d\t%u\t%u\t%.2f\t%s\t%s\t%s\n", row.song,
                archiveFileName(row.entry.fileIndex).c_str(), row.entry.offset, row.entry.length,
                s.lyricCompressed, s.lyricUncompressed, s.eventCompressed, s.eventUncompressed,
                s.lyricCharacters, s.events, durationSeconds(s), outcomeName(row.outcome),
                tsvField(row.reason).c_str(), tsvField(s.firstLyricLine).c_str());
}

std::string jsonRow(const ListRow& row) {
  const SongStats& s = row.stats;
  nlohmann::ordered_json object = {
      {"song", row.song},
      {"file", archiveFileName(row.entry.fileIndex)},
      {"offset", row.entry.offset},
      {"length", row.entry.length},
      {"lyric_compressed", s.lyricCompressed},
      {"lyric_uncompressed", s.lyricUncompressed},
      {"midi_compressed", s.eventCompressed},
      {"midi_uncompressed", s.eventUncompressed},
      {"lyric_characters", s.lyricCharacters},
      {"events", s.events},
      {"duration_seconds", std::round(durationSeconds(s) * 100) / 100},
      {"status", outcomeName(row.outcome)},
      {"reason", row.reason},
      {"first_lyric_line", s.firstLyricLine},
  };
  // Invalid UTF-8 (a damaged song) is replaced rather than refused.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ExitStatus runListing(const ArchiveIndex& index, const ListSettings& settings, BatchReport report) {
  const SongSelection selection = selectSongs(index, settings.all, settings.songs);
  const std::vector<std::uint32_t>& songs = selection.songs;
  Console& out = report.out;
  switch (settings.format) {
    case ListFormat::kText:
      out.print("%5s  %-12s  %-10s  %8s  %16s  %16s  %5s  %6s  %7s  %s\n", "Song", "File",
                "Offset", "Length", "Lyric CL/UL", "MIDI CL/UL", "Chars", "Events", "Time",
                "First lyric line");
      break;
    case ListFormat::kTsv:
      out.print(
          "song\tfile\toffset\tlength\tlyric_compressed\tlyric_uncompressed\tmidi_compressed\t"
          "midi_uncompressed\tlyric_characters\tevents\tduration_seconds\tstatus\treason\t"
          "first_lyric_line\n");
      break;
    case ListFormat::kJson:
      out.print("[");
      break;
  }
  ExitStatus status = ExitStatus::kConverted;
  std::size_t listed = 0;
  runOrdered<ListRow>(
      songs.size(), settings.jobs,
      [&](std::size_t i) {
        try {
          return listOne(index, songs[i], settings.conversion);
        } catch (const std::bad_alloc&) {
          ListRow row;
          row.song = songs[i];
          row.entry = index.entry(songs[i]);
          row.reason = "Not enough memory to convert the song";
          return row;
        }
      },
      [&](std::size_t, ListRow& row) {
        status = worstStatus(status, exitStatusFor(row.outcome));
        switch (settings.format) {
          case ListFormat::kText:
            out.write(textRow(row));
            break;
          case ListFormat::kTsv:
            out.write(tsvRow(row));
            break;
          case ListFormat::kJson:
            out.write(listed == 0 ? "\n" : ",\n");
            out.write(jsonRow(row));
            break;
        }
        ++listed;
      },
      [](std::size_t) {});
  if (settings.format == ListFormat::kJson) out.print(listed == 0 ? "]\n" : "\n]\n");
  if (settings.format == ListFormat::kText) {
    out.print("%zu songs listed", listed);
    if (selection.absent > 0) out.print(", %zu numbers without a song", selection.absent);
    out.print("\n");
  }
  if (interruptRequested() && listed < songs.size()) return ExitStatus::kInterrupted;
  return status;
}

}  // namespace zum
