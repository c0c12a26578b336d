/*
 * Converts a selection of songs in parallel and reports on them. runBatch prepares the output
 * directory, picks the songs and hands runOrdered three callbacks: one converts a song through
 * convertOne, one takes its BatchResult into the counters, lists and messages, and one moves the
 * progress bar. Workers share a BatchContext holding the index, the settings, the memory budget
 * and two atomics. A failure of the directory itself sets the stop flag, after which songs not yet
 * begun come back as not attempted. The summary and exit status are worked out once runOrdered has
 * returned.
 */
#include "driver/batch.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <stdexcept>

#include "archive/index_reader.h"
#include "common/interrupt.h"
#include "common/output_file.h"
#include "common/quoting.h"
#include "driver/memory_budget.h"
#include "driver/ordered_pool.h"
#include "driver/progress_bar.h"
#include "driver/song_outputs.h"
#include "driver/song_selection.h"

namespace zum {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// lstat does not follow a symbolic link, so even a dangling link counts as present. Any lstat
// error counts as absent, which leads to converting the song rather than skipping it.
bool fileExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// "out" and "out/" both give "out/7.mid" for the name "7.mid"; an empty directory leaves the bare
// name, relative to the current directory.
std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The values index the counts array in runBatch, which has to grow with any enumerator added here.
enum class BatchOutcome { kConverted, kDamaged, kFailed, kSkipped, kNotAttempted };

struct BatchResult {
  // Starting as failed lets an early return in convertOne set just the reason.
  BatchOutcome outcome = BatchOutcome::kFailed;
  std::string reason;
  std::string trace;  // with verbose
  std::uint64_t bytesWritten = 0;
  bool outOfMemory = false;  // reason left empty: nothing could be allocated for it
  bool directoryFailed = false;  // the output directory itself cannot take files
  bool interrupted = false;  // stopped by an interruption before it was done: not handled
};

constexpr const char* kOutOfMemory = "Not enough memory to convert the song";

// A failure that every later song would meet too: no file can be created in
// the directory at all, or its file system is full or read-only.
bool isDirectoryFailure(const OutputFileResult& failure) {
  // Running out of descriptors or memory may pass, and a name too long concerns one song, so those
  // four fail the song alone. Any other creation error, EACCES for example, ends the batch.
  if (failure.status == OutputFileResult::Status::kCannotCreate) {
    return failure.error != EMFILE && failure.error != ENFILE && failure.error != ENAMETOOLONG &&
           failure.error != ENOMEM;
  }
  // Here a file could be created but not completed. An error outside these three, such as EIO, is
  // charged to the one song.
  return failure.error == ENOSPC || failure.error == EDQUOT || failure.error == EROFS;
}

// Holds references to locals and arguments of runBatch, so it must not be used after runBatch
// returns.
struct BatchContext {
  const ArchiveIndex& index;
  const BatchSettings& settings;
  MemoryBudget& budget;
  std::atomic<bool>& stopped;  // the output directory failed
  // The share done of the videos being made, in thousandths of a song.
  std::atomic<long>& underWay;
};

// Runs on a worker, with the cheap tests first: the stop flag, existing files, the index entry and
// the size limit all come before the song is read. Exceptions for lack of memory are left to the
// caller.
BatchResult convertOne(BatchContext& context, std::uint32_t songNumber) {
  const BatchSettings& settings = context.settings;
  const ArchiveIndex& index = context.index;
  BatchResult result;
  if (context.stopped.load()) {
    result.outcome = BatchOutcome::kNotAttempted;
    return result;
  }
  const LyricOptions& lyrics = settings.conversion.lyrics;
  const std::string stem = std::to_string(songNumber);
  const SingAlongOptions& singAlong = settings.conversion.singAlong;
  // Every file the options ask for; those of the words only when the song
  // has words.
  const auto allExist = [&](bool withLyrics) {
    for (const std::string& name : songOutputNames(stem, lyrics, singAlong, withLyrics)) {
      if (!fileExists(joinPath(settings.outputDirectory, name))) return false;
    }
    return settings.video == nullptr || fileExists(joinPath(settings.outputDirectory, stem + ".mp4"));
  };
  // Whether the song has words is unknown before conversion, so this asks for the full set of
  // files. A song without words fails this test and gets a second one after conversion.
  if (settings.skipExisting && allExist(true)) {
    result.outcome = BatchOutcome::kSkipped;
    return result;
  }
  const SongEntry& entry = index.entry(songNumber);
  if (entry.state == SongState::kBroken) {
    result.reason = index.problem(songNumber);
    return result;
  }
  // Tested before the read, so an oversized song takes no share of the budget.
  if (entry.length > settings.conversion.maxSongSize) {
    result.reason = aboveLimitText(songNumber, entry.length, settings.conversion.maxSongSize);
    return result;
  }
  SongBlob blob;
  // Scoped to the whole function, so it outlasts the blob and also spans rendering and writing.
  MemoryBudget::Hold hold;
  if (!readSongInBudget(index, songNumber, context.budget, settings.conversion.maxPartSize, blob,
                        hold, result.reason)) {
    return result;
  }

  // The trace is collected per song and written out by the reporting callback, so the traces of
  // songs converted at the same time do not mix.
  StringConsole trace;
  NullConsole silent;
  Console& console = settings.verbose ? static_cast<Console&>(trace) : silent;
  console.print("Song %05d, Offset:0x%08X, Length:0x%08X\n", static_cast<int>(songNumber),
                entry.offset, entry.length);
  // A copy, because the settings are shared by all workers and a video needs the timeline whatever
  // the caller asked for.
  ConversionOptions options = settings.conversion;
  if (settings.video != nullptr) options.timeline = true;
  SongConversion conversion = convertSong(blob, console, options);
  // Gives up the song's raw bytes before the memory-hungry rendering; nothing below may use the
  // blob.
  blob = SongBlob();
  if (conversion.outcome == SongOutcome::kFailed) {
    result.reason = std::move(conversion.reason);
    result.trace = trace.text();
    return result;
  }
  // With a timeline requested, words are judged by it, since the LRC text may not have been asked
  // for.
  const bool hasLyrics =
      options.timeline ? !conversion.timeline.empty() : !conversion.lrc.empty();
  if (settings.skipExisting && !hasLyrics && allExist(false)) {
    result.outcome = BatchOutcome::kSkipped;
    return result;
  }
  SongOutputs outputs = songOutputs(stem, conversion, lyrics);
  // The outcome is still the initial kFailed at every call, so filling in the reason and the trace
  // is enough.
  const auto failWith = [&](std::string reason) {
    result.reason = std::move(reason);
    console.print("%s\n", result.reason.c_str());
    result.trace = trace.text();
    return result;
  };
  // The video's sound and the audio files come from one render: the video
  // is made first and hands its sound on as the audio file.
  std::optional<Bytes> videoFile;
  std::optional<Bytes> renderedAudio;
  if (settings.video != nullptr) {
    const bool withAudio = singAlong.needsAudio();
    console.print("Making the karaoke video... ");
    long reported = 0;
    MadeVideo video = settings.video->make(
        conversion.midiFile, conversion.timeline,
        [&](double done) {
          // Only the change since the last call is added, as other workers add to the same total.
          // Progress of 0.25 and then 0.5 adds 250 twice, making 500 thousandths.
          const auto now = static_cast<long>(done * 1000);
          context.underWay += now - reported;
          reported = now;
          return !interruptRequested();
        },
        withAudio ? std::optional<AudioFormat>(singAlong.audioFormat()) : std::nullopt);
    // Takes back this song's whole share when making ends, whether it worked or not; otherwise the
    // finished song would be counted twice in the progress.
    context.underWay -= reported;
    if (!video.mp4) {
      // Marks the song as unhandled rather than failed, so the reporting callback drops it and a
      // resumed run takes it up again.
      result.interrupted = video.stopped;
      return failWith(video.stopped ? "Interrupted before its video was finished"
                                    : "Cannot make the video " + stem + ".mp4: " + video.error);
    }
    if (withAudio && !video.audio) return failWith("Cannot render the audio: " + video.audioError);
    console.print("Done\n");
    videoFile = std::move(video.mp4);
    renderedAudio = std::move(video.audio);
  }
  if (singAlong.any()) {
    // False when the video already supplied the sound, so the trace does not announce a second
    // render.
    const bool rendering = singAlong.needsAudio() && !renderedAudio;
    if (rendering) console.print("Rendering the audio... ");
    std::string error;
    if (!addSingAlongOutputs(outputs, settings.outputDirectory, conversion, singAlong, error,
                             renderedAudio ? &*renderedAudio : nullptr)) {
      return failWith(error);
    }
    if (rendering) console.print("Done\n");
  }
  if (videoFile) {
    addOwnedOutput(outputs, stem + ".mp4", std::move(*videoFile), "Writing the karaoke video... ");
  }
  const SongOutputsWritten written = writeSongOutputs(settings.outputDirectory, outputs, console);
  result.trace = trace.text();
  if (!written.written) {
    result.reason = written.reason;
    result.directoryFailed = isDirectoryFailure(written.failure);
    // Read at the top of convertOne and also passed to runOrdered; songs already past that test
    // carry on and may report the same failure.
    if (result.directoryFailed) context.stopped.store(true);
    return result;
  }
  result.bytesWritten = written.bytes;
  result.outcome =
      conversion.outcome == SongOutcome::kDamaged ? BatchOutcome::kDamaged : BatchOutcome::kConverted;
  result.reason = std::move(conversion.reason);
  return result;
}

std::string megabytes(std::uint64_t bytes) {
  return formatText("%.1f MB", static_cast<double>(bytes) / 1e6);
}

}  // namespace

ExitStatus runBatch(const ArchiveIndex& index, const BatchSettings& settings, BatchReport report) {
  std::string error;
  if (!prepareOutputDirectory(settings.outputDirectory, /*create=*/true, error)) {
    report.errors.print("ZUM2MIDI: %s\n", error.c_str());
    return ExitStatus::kFailed;
  }
  const SongSelection selection = selectSongs(index, settings.all, settings.songs);
  const std::vector<std::uint32_t>& songs = selection.songs;
  const std::string where = settings.outputDirectory.empty()
                                ? std::string("the current directory")
                                : escapedControls(settings.outputDirectory);

  ProgressBar progress(settings.progress && !settings.quiet ? report.progressStream : nullptr,
                       songs.size());
  MemoryBudget budget(settings.memoryBudget != 0 ? settings.memoryBudget
                                                 : defaultMemoryBudget(settings.jobs));
  std::atomic<bool> stopped{false};
  std::atomic<long> underWay{0};
  BatchContext context{index, settings, budget, stopped, underWay};
  const auto start = Clock::now();
  // One slot for each BatchOutcome. These counters and the lists below are plain variables, so
  // calls of the reporting callback must not overlap.
  std::size_t counts[5] = {};
  std::size_t handled = 0;
  std::uint64_t bytes = 0;
  std::vector<std::pair<std::uint32_t, std::string>> failures;
  std::vector<std::pair<std::uint32_t, std::string>> damaged;
  std::string directoryFailure;  // the one message when the output directory failed
  ExitStatus status = ExitStatus::kConverted;

  runOrdered<BatchResult>(
      songs.size(), settings.jobs,
      [&](std::size_t i) {
        // One song that cannot get its memory fails alone; the others go on.
        // Its result must not need memory either.
        try {
          return convertOne(context, songs[i]);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        // Needs no heap: its strings are empty, and the reporting callback fills in the text
        // later. The default outcome makes it count as a failed song.
        BatchResult result;
        result.outOfMemory = true;
        return result;
      },
      [&](std::size_t i, BatchResult& result) {
        const std::uint32_t song = songs[i];
        // Returning before the count keeps handled below the number of songs, which the summary
        // and the interruption test rely on.
        if (result.outcome == BatchOutcome::kNotAttempted) return;
        if (result.interrupted) return;  // left for the run that resumes
        if (result.outOfMemory) result.reason = kOutOfMemory;
        ++handled;
        ++counts[static_cast<int>(result.outcome)];
        bytes += result.bytesWritten;
        if (!result.trace.empty()) {
          progress.clear();
          report.out.write(result.trace);
        }
        switch (result.outcome) {
          case BatchOutcome::kFailed:
            status = worstStatus(status, ExitStatus::kFailed);
            // If three songs under way all meet a full disk, Failed shows 3, but one message is
            // printed and one song is listed.
            if (result.directoryFailed) {
              // Once, for the directory; the songs under way meet it too.
              if (!directoryFailure.empty()) break;
              // Copied, not moved: the reason is still needed for the message and the failure
              // list.
              directoryFailure = result.reason;
              progress.clear();
              report.errors.print("ZUM2MIDI: %s: %s; stopped at song %u\n", where.c_str(),
                                  escapedControls(result.reason).c_str(), song);
            } else {
              progress.clear();
              report.errors.print("ZUM2MIDI: song %u: %s\n", song,
                                  escapedControls(result.reason).c_str());
            }
            failures.emplace_back(song, std::move(result.reason));
            break;
          case BatchOutcome::kDamaged:
            damaged.emplace_back(song, std::move(result.reason));
            status = worstStatus(status, ExitStatus::kDamaged);
            break;
          case BatchOutcome::kConverted:
          case BatchOutcome::kSkipped:
          case BatchOutcome::kNotAttempted:
            break;
        }
      },
      [&](std::size_t done) {
        // Turns thousandths back into songs: 750 under way adds 0.75 to those done.
        progress.update(done, static_cast<double>(underWay.load()) / 1000);
      },
      &stopped);
  progress.clear();
  const double seconds = secondsSince(start);
  // A signal that comes after the last song was handled does not count as an interruption, and a
  // directory failure takes precedence over one.
  const bool interrupted = interruptRequested() && handled < songs.size() && directoryFailure.empty();

  if (!settings.quiet) {
    Console& out = report.out;
    if (interrupted) {
      out.print("Interrupted after %zu of %zu songs; run again with --skip-existing to resume.\n",
                handled, songs.size());
    }
    if (!directoryFailure.empty()) {
      out.print("Stopped after %zu of %zu songs: the output directory cannot take files.\n",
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
    // 500 songs and 20,000,000 bytes in 4 s show as 125 songs/s and 5.0 MB/s; zero elapsed time
    // shows zero rates instead of dividing by it.
    out.print("Time:       %.2f s (%.0f songs/s, %.1f MB/s)\n", seconds,
              seconds > 0 ? static_cast<double>(handled) / seconds : 0.0,
              seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    if (!failures.empty()) {
      out.print("Failed songs:\n");
      for (const auto& [song, reason] : failures) {
        out.print("  %5u  %s\n", song, escapedControls(reason).c_str());
      }
    }
    if (!damaged.empty()) {
      out.print("Damaged songs (converted as far as they go):\n");
      for (const auto& [song, reason] : damaged) {
        out.print("  %5u  %s\n", song, escapedControls(reason).c_str());
      }
    }
  }
  // An interruption outranks failed or damaged songs in the exit status; those were still reported
  // above.
  return interrupted ? ExitStatus::kInterrupted : status;
}

}  // namespace zum
