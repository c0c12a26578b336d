// A whole conversion of an arbitrary song. The input is the song's bytes
// after one byte whose low bit chooses where the song is stored: as the last
// song of block 0 (its size then comes from its own headers) or as an
// ordinary entry. The bytes go through convertSong, then through a complete
// run of the single-song command over an in-memory archive that writes a
// real file. Whatever the bytes: a documented outcome and status, a written
// file exactly when the status says so, every written file well-formed and
// equal to the image convertSong gave, and time proportional to the size.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "archive/archive_writer.h"
#include "driver/conversion.h"
#include "driver/song_conversion.h"
#include "fuzz_support.h"
#include "memory_file_opener.h"

namespace {

// Every input byte may stand for up to 2,561 decoded bytes (a twelve-bit
// code spells up to 3,841), and each decoded byte costs the converters a
// fraction of a microsecond, more under the sanitizers.
constexpr double kMicrosecondsPerInputByte = 400.0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const zum::ByteSpan song(data + 1, size - 1);

  // The library function on the bytes themselves.
  zum::NullConsole quiet;
  zum::SongConversion conversion;
  {
    const zum::fuzz::TimeBound bound("convertSong", static_cast<double>(size),
                                     kMicrosecondsPerInputByte);
    conversion = zum::convertSong(song, quiet, zum::fuzz::fuzzConversionOptions());
    bound.check();
  }
  switch (conversion.outcome) {
    case zum::SongOutcome::kConverted:
    case zum::SongOutcome::kDamaged:
      zum::fuzz::requireWellFormedMidi(conversion.midiFile, "convertSong");
      break;
    case zum::SongOutcome::kFailed:
      if (!conversion.midiFile.empty()) zum::fuzz::fail("a failed song came with a file image");
      break;
  }
  if ((conversion.outcome == zum::SongOutcome::kConverted) != conversion.reason.empty()) {
    zum::fuzz::fail("outcome and reason disagree: \"%s\"", conversion.reason.c_str());
  }

  // The whole command on an archive holding the song.
  const bool lastOfBlock = (data[0] & 1) != 0;
  const std::uint32_t number = lastOfBlock ? 256 : 1;
  zum::ArchiveWriter writer;
  writer.addSong(number, zum::Bytes(song.begin(), song.end()));
  zum::MemoryFileOpener opener;
  zum::installInto(writer, opener);
  zum::NullConsole console;
  zum::ConversionContext context{console, opener, zum::fuzz::scratchDirectory(),
                                 zum::fuzz::fuzzConversionOptions()};
  const std::string text = std::to_string(number);
  const char* arguments[] = {"ZUM2MIDI", text.c_str()};
  zum::ExitStatus status;
  {
    const zum::fuzz::TimeBound bound("runConversion", static_cast<double>(size),
                                     kMicrosecondsPerInputByte);
    status = zum::runConversion(2, arguments, context);
    bound.check();
  }

  const std::filesystem::path output =
      std::filesystem::path(zum::fuzz::scratchDirectory()) / (text + ".mid");
  const bool written = std::filesystem::exists(output);
  switch (status) {
    case zum::ExitStatus::kConverted:
    case zum::ExitStatus::kDamaged: {
      if (!written) zum::fuzz::fail("status %d without a file", static_cast<int>(status));
      const zum::Bytes file = zum::fuzz::readWholeFile(output.string());
      zum::fuzz::requireWellFormedMidi(file, "runConversion");
      // An ordinary entry is extracted as exactly the input bytes.
      if (!lastOfBlock && file != conversion.midiFile) {
        zum::fuzz::fail("the written file differs from convertSong's image");
      }
      std::filesystem::remove(output);
      break;
    }
    case zum::ExitStatus::kFailed:
      if (written) zum::fuzz::fail("status 1 with a file left behind");
      break;
    case zum::ExitStatus::kUsage:
    case zum::ExitStatus::kInterrupted:
      zum::fuzz::fail("status %d from a song", static_cast<int>(status));
  }
  if (!lastOfBlock && !song.empty() && status != zum::exitStatusFor(conversion.outcome)) {
    zum::fuzz::fail("status %d, but convertSong's outcome maps to %d", static_cast<int>(status),
                    static_cast<int>(zum::exitStatusFor(conversion.outcome)));
  }
  // Nothing but the output may remain in the directory: no temporary file.
  for (const auto& entry : std::filesystem::directory_iterator(zum::fuzz::scratchDirectory())) {
    zum::fuzz::fail("left in the output directory: %s", entry.path().filename().c_str());
  }
  return 0;
}
