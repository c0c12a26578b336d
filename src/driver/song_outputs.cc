/*
 * Turns a converted song into a list of named byte spans and writes that list to disk as one set.
 * songOutputs starts the list with the MIDI image and the LRC text, addSingAlongOutputs appends to
 * it, and writeSongOutputs hands each entry that has bytes to an OutputFileSet, committed on the
 * last one. songOutputNames derives file names from the options alone, with no conversion at hand,
 * so its conditions have to stay in step with the functions that build the list. The stem stays
 * unchecked until writeSongOutputs.
 */
#include "driver/song_outputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/output_file.h"
#include "common/quoting.h"

namespace zum {

namespace {

// The name "<text>.mid" must fit a 256-byte buffer with its terminating zero.
constexpr std::size_t kMaxSongNumberText = 251;

// True when "<songNumberText>.mid" (or another extension of at most four
// characters) is a plain file name of at most 255 bytes; otherwise prints why
// not and returns false.
bool isPlainSongFileStem(std::string_view songNumberText, Console& console) {
  // 251 characters plus ".mid" make 255, and the terminating zero fills the 256th byte; 252
  // characters are refused.
  if (songNumberText.size() > kMaxSongNumberText) {
    console.print("Song number text too long for a file name (%zu characters, at most %zu)\n",
                  songNumberText.size(), kMaxSongNumberText);
    return false;
  }
  // The file always goes into the output directory; a slash would put it
  // elsewhere, and a zero byte would cut the name short.
  if (songNumberText.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    console.print("Song number text is not a plain file name\n");
    return false;
  }
  return true;
}

// Shared by songOutputNames and songOutputs, so the predicted name and the written one cannot
// differ.
const char* midiExtension(const LyricOptions& lyrics) { return lyrics.kar ? ".kar" : ".mid"; }

// Views the text without copying it: the string must outlive the span and stay unmodified, so
// never pass a temporary.
ByteSpan textBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::string> songOutputNames(const std::string& stem, const LyricOptions& lyrics,
                                         const SingAlongOptions& singAlong, bool withLyrics) {
  std::vector<std::string> names{stem + midiExtension(lyrics)};
  if (withLyrics && lyrics.lrc != LrcMode::kNone) names.push_back(stem + ".lrc");
  for (std::string& name : singAlongFileNames(stem, singAlong, withLyrics)) {
    names.push_back(std::move(name));
  }
  return names;
}

// Needs outputs.stem set beforehand. Entries are appended one by one, so a false return from the
// folder step can leave earlier ones in outputs.
bool addSingAlongOutputs(SongOutputs& outputs, const std::string& directory,
                         const SongConversion& conversion, const SingAlongOptions& singAlong,
                         std::string& error, const Bytes* renderedAudio) {
  std::vector<OutputFile> files;
  if (!makeSingAlongFiles(outputs.stem, conversion.midiFile, conversion.timeline, singAlong, files,
                          error, renderedAudio)) {
    error = "Cannot render the audio: " + error;
    return false;
  }
  for (OutputFile& file : files) {
    const std::string folder = folderOf(file.name);
    const char* progress = "Writing the audio file... ";
    // The size test comes first because size() - 4 would wrap around for a shorter name.
    if (file.name.size() > 4 && file.name.compare(file.name.size() - 4, 4, ".ass") == 0) {
      progress = "Writing the subtitle file... ";
    } else if (!folder.empty()) {
      const bool text = file.name.compare(file.name.size() - 4, 4, ".txt") == 0;
      progress = text ? "Writing the UltraStar song file... " : "Writing the UltraStar audio file... ";
      // The stem is checked to be a plain name when the files are written;
      // no folder is made for one that is not.
      const std::string path = directory.empty()       ? folder
                               : directory.back() == '/' ? directory + folder
                                                         : directory + "/" + folder;
      // EEXIST counts as success: an earlier run, or an earlier file of this loop, may have made
      // the folder. mkdir makes one level only, so directory itself must already exist.
      if (folder.find('/') == std::string::npos && ::mkdir(path.c_str(), 0777) != 0 &&
          errno != EEXIST) {
        error = "Cannot create output folder " + escapedControls(folder) + ": " + errorText(errno);
        return false;
      }
    }
    addOwnedOutput(outputs, std::move(file.name), std::move(file.bytes), progress);
  }
  return true;
}

SongOutputs songOutputs(const std::string& stem, const SongConversion& conversion,
                        const LyricOptions& lyrics) {
  SongOutputs outputs;
  outputs.stem = stem;
  outputs.files.push_back(
      {stem + midiExtension(lyrics), conversion.midiFile, "Writing the MIDI buffer to the file... "});
  if (lyrics.lrc != LrcMode::kNone && !conversion.lrc.empty()) {
    outputs.files.push_back({stem + ".lrc", textBytes(conversion.lrc), "Writing the LRC file... "});
  }
  return outputs;
}

// The span points into the heap block that the shared pointer keeps, so copying or moving the
// SongOutput leaves it valid. progress is kept as a bare pointer and must outlive the outputs;
// string literals do.
void addOwnedOutput(SongOutputs& outputs, std::string fileName, Bytes bytes, const char* progress) {
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  const ByteSpan span(*owned);
  outputs.files.push_back({std::move(fileName), span, progress, std::move(owned)});
}

SongOutputsWritten writeSongOutputs(const std::string& directory, const SongOutputs& outputs,
                                    Console& console) {
  SongOutputsWritten result;
  OutputFileSet set(directory);
  const auto failed = [&](const OutputFileResult& written) {
    const OutputFailureText text = describeOutputFailure(written, escapedControls(set.failedFileName()));
    console.print("%s\n", text.line.c_str());
    if (!text.detail.empty()) console.printError("%s\n", text.detail.c_str());
    result.reason = text.reason;
    result.failure = written;
    return result;
  };
  bool stemChecked = false;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < outputs.files.size(); ++i) {
    const SongOutput& file = outputs.files[i];
    const bool last = i + 1 == outputs.files.size();
    console.print("%s", file.progress);
    if (!file.bytes.empty()) {
      // Checked once, at the first file with bytes and after its progress line. The message is
      // captured first because it goes both to the console and, without its newline, into reason.
      if (!stemChecked) {
        StringConsole message;
        if (!isPlainSongFileStem(outputs.stem, message)) {
          console.write(message.text());
          result.reason = message.text();
          while (!result.reason.empty() && result.reason.back() == '\n') result.reason.pop_back();
          return result;
        }
        stemChecked = true;
      }
      const OutputFileResult added = set.add(file.fileName, file.bytes);
      if (!added.written()) return failed(added);
      bytes += file.bytes.size();
    }
    // Stands outside the test for bytes, so an empty last entry still commits the files before it.
    // Committing before the final "Done" keeps that word from appearing when the commit fails.
    if (last) {
      const OutputFileResult committed = set.commit();
      if (!committed.written()) return failed(committed);
    }
    console.print("Done\n");
  }
  result.written = true;
  result.bytes = bytes;
  return result;
}

bool prepareOutputDirectory(const std::string& directory, bool create, std::string& error) {
  if (directory.empty()) return true;
  const std::string shown = escapedControls(directory);
  std::error_code code;
  // symlink_status looks at the link itself while exists follows it; together they single out a
  // dangling link, which would otherwise pass for a missing directory below.
  const auto status = std::filesystem::symlink_status(directory, code);
  if (std::filesystem::is_symlink(status) && !std::filesystem::exists(directory, code)) {
    error = "Output directory " + shown + " is a symbolic link to nothing (" +
            escapedControls(std::filesystem::read_symlink(directory, code).string()) + ")";
    return false;
  }
  if (create) {
    std::filesystem::create_directories(directory, code);
    // The error code decides, not the return value, which is also false when the directory already
    // exists.
    if (code) {
      error = "Cannot create output directory " + shown + ": " + code.message();
      return false;
    }
  } else if (!std::filesystem::exists(directory, code)) {
    return true;  // the write says what is missing, as the plain command does
  }
  // Follows links, so a link to a real directory is accepted.
  if (!std::filesystem::is_directory(directory, code)) {
    error = "Output directory " + shown + " is not a directory";
    return false;
  }
  return true;
}

}  // namespace zum
