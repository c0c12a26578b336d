// The whole-archive conversion over an arbitrary archive of several songs
// (the input layout of archive_input.h; its song number is not used). Whatever
// the bytes: a documented status, every file written well-formed and equal to
// what the single-song conversion gives for that song's bytes, a file for
// every song that converted and none for the others, no temporary file left,
// and time proportional to the input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "archive/archive_index.h"
#include "archive_input.h"
#include "driver/batch.h"
#include "driver/song_conversion.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// As for a single conversion: every input byte may stand for thousands of
// decoded bytes; and the index walk over 65,536 entries is a fixed cost.
constexpr double kMicrosecondsPerInputByte = 400.0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < zum::fuzz::kArchiveHeader) return 0;
  zum::fuzz::ArchiveInput input = zum::fuzz::archiveInput(data, size);
  const zum::fuzz::TimeBound bound("batch", static_cast<double>(size), kMicrosecondsPerInputByte);

  std::string error;
  const auto index = zum::ArchiveIndex::read(input.opener, error);
  if (!index) {
    if (error.empty()) zum::fuzz::fail("the index could not be read and no reason was given");
    return 0;
  }
  const std::string& directory = zum::fuzz::scratchDirectory();
  zum::BatchSettings settings;
  settings.outputDirectory = directory;
  settings.all = true;
  settings.jobs = 2;
  settings.quiet = true;
  settings.conversion = zum::fuzz::fuzzConversionOptions();
  zum::NullConsole out;
  zum::StringConsole errors;
  const zum::ExitStatus status = zum::runBatch(*index, settings, {out, errors, nullptr});
  bound.check();

  bool anyFailed = false;
  bool anyDamaged = false;
  for (std::uint32_t n = 1; n <= zum::kMaxSongNumber; ++n) {
    const zum::SongEntry& entry = index->entry(n);
    if (entry.state == zum::SongState::kAbsent) continue;
    const fs::path path = fs::path(directory) / (std::to_string(n) + ".mid");
    const bool written = fs::exists(path);
    zum::SongBlob blob;
    std::string readError;
    if (entry.state == zum::SongState::kBroken || entry.length > settings.conversion.maxSongSize ||
        !index->readSong(n, blob, readError)) {
      if (written) zum::fuzz::fail("song %u could not be read, yet a file was written", n);
      anyFailed = true;
      continue;
    }
    zum::NullConsole silent;
    const zum::SongConversion single = zum::convertSong(blob, silent, settings.conversion);
    if (single.outcome == zum::SongOutcome::kFailed) {
      if (written) zum::fuzz::fail("song %u failed, yet a file was written", n);
      anyFailed = true;
      continue;
    }
    anyDamaged = anyDamaged || single.outcome == zum::SongOutcome::kDamaged;
    if (!written) zum::fuzz::fail("song %u converted, but no file was written", n);
    const zum::Bytes file = zum::fuzz::readWholeFile(path.string());
    if (file != single.midiFile) zum::fuzz::fail("song %u: the batch wrote other bytes", n);
    zum::fuzz::requireWellFormedMidi(file, "batch output");
  }
  const zum::ExitStatus expected = anyFailed    ? zum::ExitStatus::kFailed
                                   : anyDamaged ? zum::ExitStatus::kDamaged
                                                : zum::ExitStatus::kConverted;
  if (status != expected) {
    zum::fuzz::fail("the batch ended with status %d, its songs call for %d", static_cast<int>(status),
                    static_cast<int>(expected));
  }
  for (const auto& item : fs::directory_iterator(directory)) {
    const std::string name = item.path().filename().string();
    if (name.front() == '.') zum::fuzz::fail("temporary file %s left behind", name.c_str());
    fs::remove(item.path());
  }
  return 0;
}
