/*
 * Runs the plain command for one song: title, argument check, extraction, conversion, then output
 * files. convertSongNumber does everything after the title, so the option command line can share
 * it.
 */
#include "driver/conversion.h"

#include "common/quoting.h"
#include "driver/song_number.h"
#include "driver/song_outputs.h"

namespace zum {

namespace {

constexpr const char* kTitle = "ZUM (QEN Karaoke File Format) to MIDI Converter, version 1.0.0\n\n";

}  // namespace

void printTitle(Console& console) { console.print("%s", kTitle); }

// result starts as failed, so each early return reports failure; only the end sets another status.
SingleSongResult convertSongNumber(const std::string& songNumberText, ConversionContext& context) {
  Console& console = context.console;
  SingleSongResult result;
  SongBlob blob;
  {
    ArchiveFileSet files(context.archiveOpener);
    const std::optional<std::uint32_t> songNumber = parseSongNumber(songNumberText, console);
    // The number is tested first, so extractSong never sees an invalid one. Its result 0 means
    // failure.
    if (!songNumber ||
        extractSong(files, *songNumber, console, blob, context.options.maxSongSize) == 0) {
      result.reason = "Unable to extract song " + escapedControls(songNumberText);
      console.print("%s\n", result.reason.c_str());
      return result;
    }
  }
  SongConversion conversion = convertSong(blob, console, context.options);
  // Frees the extracted bytes before the files are written; nothing below reads blob.
  blob = SongBlob();
  result.reason = conversion.reason;
  if (conversion.outcome == SongOutcome::kFailed) return result;

  const SongOutputsWritten written = writeSongOutputs(
      context.outputDirectory, songOutputs(songNumberText, conversion, context.options.lyrics),
      console);
  if (!written.written) {
    // Replaces any damage reason, since the failed write now decides the result.
    result.reason = written.reason;
    return result;
  }
  result.status = exitStatusFor(conversion.outcome);
  return result;
}

ExitStatus runConversion(int argumentCount, const char* const* arguments,
                         ConversionContext& context) {
  printTitle(context.console);
  if (argumentCount < 2 || arguments[1] == nullptr) {
    context.console.print("Usage: ZUM2MIDI songNumber\n");
    return ExitStatus::kUsage;
  }
  return convertSongNumber(arguments[1], context).status;
}

}  // namespace zum
