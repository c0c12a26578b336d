#include "driver/listing.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/interrupt.h"
#include "common/quoting.h"
#include "driver/memory_budget.h"
#include "driver/ordered_pool.h"
#include "driver/progress_bar.h"
#include "driver/song_selection.h"
#include "driver/song_summary.h"

namespace zum {

namespace {

// What a worker hands to the printing callback. The outcome starts as kFailed, so a row returned
// early counts as failed without further ado.
struct ListRow {
  std::uint32_t song = 0;
  SongEntry entry;
  SongOutcome outcome = SongOutcome::kFailed;
  std::string reason;
  SongStats stats;
  bool outOfMemory = false;  // reason left empty: nothing could be allocated for it
};

constexpr const char* kOutOfMemory = "Not enough memory to convert the song";

// The bytes of songs that lie one after another in one data file, read at
// once (one read instead of one per song), under one share of the budget
// that covers the conversion of any one of them beside all their bytes.
struct SongRun {
  std::size_t begin = 0;  // the items of the run
  std::size_t end = 0;
  // The bytes, not cleared before they are read over.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t capacity = 0;
  std::vector<std::size_t> starts;  // each song's first byte in buffer, and the end
  MemoryBudget::Hold hold;
  // Items before this are read song by song (a run read there failed or
  // found no room).
  std::size_t songBySongUntil = 0;

  bool holds(std::size_t item) const { return item >= begin && item < end; }
  ByteSpan song(std::size_t item) const {
    const std::size_t k = item - begin;
    return ByteSpan(buffer.get() + starts[k], starts[k + 1] - starts[k]);
  }
  // The last song of the run is done; the buffer is kept for the next run.
  void finish() {
    begin = end;
    hold.release();
  }
  // Gives up the run: the songs from here on up to its end are read one by one.
  void drop(std::size_t item) {
    songBySongUntil = std::max(songBySongUntil, end);
    begin = end = item;
    buffer.reset();
    capacity = 0;
    hold.release();
  }
};

// The most bytes read at once for a run of songs.
constexpr std::uint64_t kMostRunBytes = std::uint64_t{256} << 10;

// Reads the songs of items [item, chunkEnd) that lie one after another in the
// data file of the first (present songs only; at most kMostRunBytes, and no
// more than the largest song accepted) into run. False, run empty, when there
// are fewer than two such songs, the read fails or the run's share does not
// fit beside the others now.
bool readRun(const ArchiveIndex& index, const std::vector<std::uint32_t>& songs, std::size_t item,
             std::size_t chunkEnd, const ConversionOptions& options, MemoryBudget& budget,
             SongRun& run) {
  const std::uint64_t mostBytes = std::min(kMostRunBytes, options.maxSongSize);
  run.finish();
  run.songBySongUntil = std::max(run.songBySongUntil, item + 1);
  const SongEntry& first = index.entry(songs[item]);
  if (first.state != SongState::kPresent) return false;
  std::uint64_t bytes = first.length;
  std::uint64_t after = std::uint64_t{first.offset} + first.length;
  // Each song's start in the bytes, and their end.
  run.starts.assign({0, static_cast<std::size_t>(bytes)});
  std::size_t end = item + 1;
  for (; end < chunkEnd; ++end) {
    const SongEntry& next = index.entry(songs[end]);
    if (next.state != SongState::kPresent || next.fileIndex != first.fileIndex ||
        next.offset != after || bytes + next.length > mostBytes) {
      break;
    }
    bytes += next.length;
    after += next.length;
    run.starts.push_back(static_cast<std::size_t>(bytes));
  }
  run.songBySongUntil = end;
  if (end - item < 2 || bytes > mostBytes) return false;
  run.hold = budget.acquire(readingShare(bytes));
  if (bytes > run.capacity) {
    run.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    run.capacity = bytes;
  }
  if (!index.readBytes(first.fileIndex, first.offset, MutableByteSpan(run.buffer.get(), bytes))) {
    run.drop(item);
    return false;
  }
  run.begin = item;
  run.end = end;
  // What converting the most demanding song takes beyond its bytes.
  std::uint64_t most = 0;
  for (std::size_t k = item; k < end; ++k) {
    const ByteSpan song = run.song(k);
    most = std::max(most, conversionShare(song, options.maxPartSize) - readingShare(song.size()));
  }
  if (!run.hold.resize(readingShare(bytes) + most)) {
    run.drop(item);
    return false;
  }
  run.songBySongUntil = item;
  return true;
}

// The row of item `item` (songs[item]); chunkEnd is the end of the items this
// thread goes on with, over which a run read at once may reach.
ListRow listOne(const ArchiveIndex& index, const std::vector<std::uint32_t>& songs,
                std::size_t item, std::size_t chunkEnd, const ConversionOptions& options,
                MemoryBudget& budget, SongRun& run) {
  const std::uint32_t songNumber = songs[item];
  ListRow row;
  row.song = songNumber;
  row.entry = index.entry(songNumber);
  if (row.entry.state == SongState::kBroken) {
    row.reason = index.problem(songNumber);
    row.entry.length = 0;  // its entries give no length; the reason says why
    return row;
  }
  const auto summarize = [&](ByteSpan bytes) {
    SongSummary summary = summarizeSong(bytes, options);
    row.outcome = summary.outcome;
    row.reason = std::move(summary.reason);
    row.stats = std::move(summary.stats);
  };
  if (!run.holds(item) && item >= run.songBySongUntil) {
    // Memory that a run cannot get is no reason to fail its songs.
    try {
      readRun(index, songs, item, chunkEnd, options, budget, run);
    } catch (const std::bad_alloc&) {
      run.drop(item);
    }
  }
  if (run.holds(item)) {
    summarize(run.song(item));
    if (item + 1 == run.end) run.finish();
    return row;
  }
  SongBlob blob;
  MemoryBudget::Hold hold;
  if (!readSongInBudget(index, songNumber, budget, options.maxPartSize, blob, hold, row.reason)) {
    return row;
  }
  summarize(blob);
  return row;
}

double durationSeconds(const SongStats& stats) {
  return static_cast<double>(stats.durationTicks) * kSecondsPerTick;
}

// A failed song shows its reason in place of the counts. The widths must match the heading in
// runListing: "%7d/%-8d" fills 7 + 1 + 8 = 16 columns under a "%16s" title.
std::string textRow(const ListRow& row) {
  const SongStats& s = row.stats;
  const std::string file = archiveFileName(row.entry.fileIndex);
  if (row.outcome == SongOutcome::kFailed) {
    return formatText("%5u  %s  0x%08X  %8u  failed: %s\n", row.song, file.c_str(), row.entry.offset,
                  row.entry.length, escapedControls(row.reason).c_str());
  }
  return formatText("%5u  %s  0x%08X  %8u  %7d/%-8d  %7d/%-8d  %5u  %6u  %7s  %s%s\n", row.song,
                file.c_str(), row.entry.offset, row.entry.length, s.lyricCompressed,
                s.lyricUncompressed, s.eventCompressed, s.eventUncompressed, s.lyricCharacters,
                s.events, clockText(durationSeconds(s)).c_str(),
                row.outcome == SongOutcome::kDamaged ? "(damaged) " : "",
                escapedControls(s.firstLyricLine).c_str());
}

// Builds TSV rows in one buffer kept from row to row, the numbers written
// with to_chars: the same text as printf's %u, %d and %.2f, without a pass
// over a format for every row.
class TsvWriter {
 public:
  const std::string& row(const ListRow& row) {
    const SongStats& s = row.stats;
    text_.clear();
    number(row.song);
    text_ += '\t';
    text_ += fileName(row.entry.fileIndex);
    for (const std::uint32_t value : {row.entry.offset, row.entry.length}) {
      text_ += '\t';
      number(value);
    }
    for (const std::int32_t value :
         {s.lyricCompressed, s.lyricUncompressed, s.eventCompressed, s.eventUncompressed}) {
      text_ += '\t';
      number(value);
    }
    for (const std::uint32_t value : {s.lyricCharacters, s.events}) {
      text_ += '\t';
      number(value);
    }
    text_ += '\t';
    hundredths(durationSeconds(s));
    text_ += '\t';
    text_ += outcomeName(row.outcome);
    text_ += '\t';
    field(row.reason);
    text_ += '\t';
    field(s.firstLyricLine);
    text_ += '\n';
    return text_;
  }

 private:
  template <typename Number>
  void number(Number value) {
    char digits[16];
    text_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }
  void hundredths(double value) {
    char digits[64];
    const std::to_chars_result done =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
    if (done.ec == std::errc()) {
      text_.append(digits, done.ptr);
    } else {
      text_ += formatText("%.2f", value);
    }
  }
  // Up to a NUL, as %s takes it; tabs and line breaks would break a TSV row.
  void field(const std::string& text) {
    const std::size_t at = text_.size();
    text_ += text.c_str();
    for (std::size_t k = at; k < text_.size(); ++k) {
      char& c = text_[k];
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
  }
  const std::string& fileName(std::uint8_t fileIndex) {
    if (!name_ || nameIndex_ != fileIndex) {
      name_ = archiveFileName(fileIndex);
      nameIndex_ = fileIndex;
    }
    return *name_;
  }

  std::string text_;
  std::optional<std::string> name_;
  std::uint8_t nameIndex_ = 0;
};

std::string jsonRow(const ListRow& row) {
  const SongStats& s = row.stats;
  // The ordered type keeps the keys as listed here, where the plain one would sort them. Durations
  // are rounded to hundredths: 12.3456 becomes 1235 / 100 = 12.35.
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
  bool cutShort = false;
  std::atomic<bool> cancelled{false};
  TsvWriter tsv;
  MemoryBudget budget(settings.memoryBudget != 0 ? settings.memoryBudget
                                                 : defaultMemoryBudget(settings.jobs));
  // The row of a song that cannot get its memory must not need any.
  const auto outOfMemoryRow = [&](std::size_t i) {
    ListRow row;
    row.song = songs[i];
    row.entry = index.entry(songs[i]);
    row.outOfMemory = true;
    return row;
  };
  runOrderedChunks<ListRow>(
      songs.size(), settings.jobs,
      [&](std::size_t begin, std::size_t end, ChunkOutput<ListRow>& output) {
        SongRun run;
        for (std::size_t i = begin; i < end && output.more(); ++i) {
          std::optional<ListRow> row;
          try {
            row = listOne(index, songs, i, end, settings.conversion, budget, run);
          } catch (const std::bad_alloc&) {
          } catch (const std::length_error&) {
          }
          if (!row) {
            run.drop(i);
            row = outOfMemoryRow(i);
          }
          output.put(std::move(*row));
        }
      },
      [&](std::size_t, ListRow& row) {
        if (cutShort) return;
        if (row.outOfMemory) row.reason = kOutOfMemory;
        status = worstStatus(status, exitStatusFor(row.outcome));
        switch (settings.format) {
          case ListFormat::kText:
            out.write(textRow(row));
            break;
          case ListFormat::kTsv:
            out.write(tsv.row(row));
            break;
          case ListFormat::kJson:
            out.write(listed == 0 ? "\n" : ",\n");
            out.write(jsonRow(row));
            break;
        }
        ++listed;
        // Nothing more is listed once the output fails; the caller says so.
        if (out.failure() != 0) {
          cutShort = true;
          cancelled.store(true);
        }
      },
      [](std::size_t) {}, &cancelled);
  if (settings.format == ListFormat::kJson) out.print(listed == 0 ? "]\n" : "\n]\n");
  const bool interrupted = interruptRequested() && !cutShort && listed < songs.size();
  if (settings.format == ListFormat::kText) {
    out.print("%zu songs listed", listed);
    if (selection.absent > 0) out.print(", %zu numbers without a song", selection.absent);
    if (interrupted) out.print(" (interrupted: %zu of %zu songs)", listed, songs.size());
    out.print("\n");
  }
  if (cutShort) return ExitStatus::kFailed;
  if (interrupted) return ExitStatus::kInterrupted;
  return status;
}

}  // namespace zum
