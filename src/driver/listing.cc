/*
 * Lists songs in parallel and prints one row for each, in order. Workers turn a song number into a
 * ListRow, reading the song under a share of one memory budget. A second callback formats the
 * finished row as text, TSV or JSON, writes it and folds its outcome into the exit status. A song
 * that fails still gets a row with its reason, and the listing goes on.
 */
#include "driver/listing.h"

#include <atomic>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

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

// Fills the row of one song, stopping early with a reason when the index calls the song broken or
// its bytes cannot be read. It may throw when memory runs out; runListing's worker catches that.
ListRow listOne(const ArchiveIndex& index, std::uint32_t songNumber,
                const ConversionOptions& options, MemoryBudget& budget) {
  ListRow row;
  row.song = songNumber;
  row.entry = index.entry(songNumber);
  if (row.entry.state == SongState::kBroken) {
    row.reason = index.problem(songNumber);
    row.entry.length = 0;  // its entries give no length; the reason says why
    return row;
  }
  SongBlob blob;
  // Must live until the summary is done, because the share covers the conversion too. It goes back
  // to the budget on return or when an exception passes, so a finished row waiting to be printed
  // holds no share.
  MemoryBudget::Hold hold;
  if (!readSongInBudget(index, songNumber, budget, options.maxPartSize, blob, hold, row.reason)) {
    return row;
  }
  SongSummary summary = summarizeSong(blob, options);
  row.outcome = summary.outcome;
  row.reason = std::move(summary.reason);
  row.stats = std::move(summary.stats);
  return row;
}

double durationSeconds(const SongStats& stats) {
  return static_cast<double>(stats.durationTicks) * kSecondsPerTick;
}

// Tabs and line breaks would break a TSV row.
std::string tsvField(std::string text) {
  // Each character becomes one space, so the length stays the same: "a\r\nb" gets two spaces.
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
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

// Writes 14 fields in the order of the heading in runListing, so a change to one needs the same
// change in the other. Failed songs keep all the columns, and the offset is decimal here but
// hexadecimal in textRow.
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
  // The best status, made worse by the rows as they come; an empty selection therefore returns it
  // unchanged.
  ExitStatus status = ExitStatus::kConverted;
  std::size_t listed = 0;
  bool cutShort = false;
  std::atomic<bool> cancelled{false};
  MemoryBudget budget(settings.memoryBudget != 0 ? settings.memoryBudget
                                                 : defaultMemoryBudget(settings.jobs));
  runOrdered<ListRow>(
      songs.size(), settings.jobs,
      [&](std::size_t i) {
        // The row of a song that cannot get its memory must not need any.
        try {
          return listOne(index, songs[i], settings.conversion, budget);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        // By now the failed attempt has released its song and its share. Only the flag is set, and
        // the printing callback adds the reason text.
        ListRow row;
        row.song = songs[i];
        row.entry = index.entry(songs[i]);
        row.outOfMemory = true;
        return row;
      },
      [&](std::size_t, ListRow& row) {
        // Drops rows that were already under way when the output failed. This callback changes
        // status, listed and cutShort without a lock, so it relies on being called for one row at
        // a time.
        if (cutShort) return;
        if (row.outOfMemory) row.reason = kOutOfMemory;
        status = worstStatus(status, exitStatusFor(row.outcome));
        switch (settings.format) {
          case ListFormat::kText:
            out.write(textRow(row));
            break;
          case ListFormat::kTsv:
            out.write(tsvRow(row));
            break;
          case ListFormat::kJson:
            // The separator goes before a row because JSON allows no comma after the last one. Two
            // songs give "[", a line break, the first row, a comma and line break, the second row,
            // then the closing bracket on its own line.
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
  // Printed after an interruption too, so the array is closed even when songs are left out.
  if (settings.format == ListFormat::kJson) out.print(listed == 0 ? "]\n" : "\n]\n");
  // A signal that arrives after the last row changes nothing: with 10 of 10 songs listed the run
  // counts as complete.
  const bool interrupted = interruptRequested() && !cutShort && listed < songs.size();
  if (settings.format == ListFormat::kText) {
    out.print("%zu songs listed", listed);
    if (selection.absent > 0) out.print(", %zu numbers without a song", selection.absent);
    if (interrupted) out.print(" (interrupted: %zu of %zu songs)", listed, songs.size());
    out.print("\n");
  }
  // Output that could not be written outranks whatever the songs themselves gave.
  if (cutShort) return ExitStatus::kFailed;
  if (interrupted) return ExitStatus::kInterrupted;
  return status;
}

}  // namespace zum
