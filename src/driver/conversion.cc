#include "driver/conversion.h"

#include "common/output_file.h"
#include "common/quoting.h"
#include "midi/midi_file.h"

namespace zum {

namespace {

constexpr const char* kTitle = "ZUM (QEN Karaoke File Format) to MIDI Converter, version 1.0.0\n\n";

std::optional<SongBlob> extract(const std::string& songNumberText, ConversionContext& context) {
  ArchiveFileSet files(context.archiveOpener);
  SongBlob blob;
  if (extractSong(files, songNumberText, context.console, blob, context.options.maxSongSize) == 0) {
    context.console.print("Unable to extract song %s\n", escapedControls(songNumberText).c_str());
    return std::nullopt;
  }
  return blob;
}

}  // namespace

std::optional<RunStart> startRun(int argumentCount, const char* const* arguments,
                                 ConversionContext& context, ExitStatus& status) {
  Console& console = context.console;
  console.print("%s", kTitle);
  if (argumentCount < 2 || arguments[1] == nullptr) {
    console.print("Usage: ZUM2MIDI songNumber\n");
    status = ExitStatus::kUsage;
    return std::nullopt;
  }
  RunStart start;
  start.songNumberText = arguments[1];
  auto blob = extract(start.songNumberText, context);
  if (!blob) {
    status = ExitStatus::kFailed;
    return std::nullopt;
  }
  start.blob = std::move(*blob);
  return start;
}

namespace {

ExitStatus convertAndWrite(const std::string& songNumberText, SongBlob blob,
                           ConversionContext& context) {
  Console& console = context.console;
  SongConversion conversion = convertSong(blob, console, context.options);
  blob = SongBlob();
  if (conversion.outcome == SongOutcome::kFailed) return ExitStatus::kFailed;

  console.print("Writing the MIDI buffer to the file... ");
  const LyricOptions& lyrics = context.options.lyrics;
  if (writeMidiImage(songNumberText, conversion.midiFile, console, context.outputDirectory,
                     lyrics.kar ? ".kar" : ".mid") == MidiWriteResult::kFailed) {
    return ExitStatus::kFailed;
  }
  console.print("Done\n");
  if (lyrics.lrc != LrcMode::kNone && !conversion.lrc.empty()) {
    // The name passed the checks of the MIDI file's name.
    const std::string fileName = songNumberText + ".lrc";
    console.print("Writing the LRC file... ");
    const ByteSpan text(reinterpret_cast<const std::uint8_t*>(conversion.lrc.data()),
                        conversion.lrc.size());
    const OutputFileResult written = writeFileAtomically(context.outputDirectory, fileName, text);
    if (!written.written()) {
      const std::string shownName = escapedControls(fileName);
      if (written.status == OutputFileResult::Status::kCannotCreate) {
        console.print("Cannot open output file %s\n", shownName.c_str());
        console.printError("%s: %s\n", shownName.c_str(), errorText(written.error).c_str());
      } else {
        console.print("Cannot %s output file %s: %s\n", written.action, shownName.c_str(),
                      errorText(written.error).c_str());
      }
      return ExitStatus::kFailed;
    }
    console.print("Done\n");
  }
  const SingAlongOptions& singAlong = context.options.singAlong;
  if (singAlong.any()) {
    // The name passed the checks of the MIDI file's name.
    std::vector<OutputFile> files;
    std::string error;
    if (singAlong.needsAudio()) console.print("Rendering the audio... ");
    if (!makeSingAlongFiles(songNumberText, conversion.midiFile, conversion.timeline, singAlong,
                            files, error)) {
      console.print("Cannot render the audio: %s\n", error.c_str());
      console.printError("%s: cannot render the audio: %s\n", songNumberText.c_str(), error.c_str());
      return ExitStatus::kFailed;
    }
    if (singAlong.needsAudio()) console.print("Done\n");
    for (const OutputFile& file : files) {
      console.print("Writing %s... ", escapedControls(file.name).c_str());
      if (const auto failure = writeSingAlongFile(context.outputDirectory, file)) {
        console.print("%s\n", escapedControls(*failure).c_str());
        console.printError("%s\n", escapedControls(*failure).c_str());
        return ExitStatus::kFailed;
      }
      console.print("Done\n");
    }
  }
  return exitStatusFor(conversion.outcome);
}

}  // namespace

ExitStatus runConversion(int argumentCount, const char* const* arguments,
                         ConversionContext& context) {
  ExitStatus status = ExitStatus::kConverted;
  std::optional<RunStart> start = startRun(argumentCount, arguments, context, status);
  if (!start) return status;
  return convertAndWrite(start->songNumberText, std::move(start->blob), context);
}

ExitStatus convertSongNumber(const std::string& songNumberText, ConversionContext& context) {
  auto blob = extract(songNumberText, context);
  if (!blob) return ExitStatus::kFailed;
  return convertAndWrite(songNumberText, std::move(*blob), context);
}

}  // namespace zum
