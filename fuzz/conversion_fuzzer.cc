// A whole conversion of an arbitrary song: the input is the song's bytes,
// stored as the last song of block 0 (so its size comes from its own
// headers) or as an ordinary entry. Whatever the bytes, the run ends with a
// defined status, and a written file is well-formed.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "archive/archive_writer.h"
#include "driver/conversion.h"
#include "midi_check.h"

namespace {

// A scratch directory for the output files, removed when the process ends.
struct ScratchDirectory {
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zum2midi-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const std::string& outputDirectory() {
  static const ScratchDirectory directory;
  return directory.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool lastOfBlock = (data[0] & 1) != 0;
  const std::uint32_t number = lastOfBlock ? 256 : 1;
  zum::ArchiveWriter writer;
  writer.addSong(number, zum::Bytes(data + 1, data + size));
  zum::MemoryFileOpener opener;
  writer.installInto(opener);

  zum::NullConsole console;
  zum::ConversionContext context{console, opener, outputDirectory()};
  const std::string text = std::to_string(number);
  const char* arguments[] = {"ZUM2MIDI", text.c_str()};
  const zum::ExitStatus status = zum::runConversion(2, arguments, context);

  const std::filesystem::path output = std::filesystem::path(outputDirectory()) / (text + ".mid");
  const bool written = std::filesystem::exists(output);
  switch (status) {
    case zum::ExitStatus::kConverted:
    case zum::ExitStatus::kDamaged: {
      std::ifstream in(output, std::ios::binary);
      const zum::Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const std::string error = zum::testing::midiStructureError(file);
      if (!error.empty()) {
        std::fprintf(stderr, "malformed output: %s\n", error.c_str());
        std::abort();
      }
      std::filesystem::remove(output);
      break;
    }
    case zum::ExitStatus::kFailed:
      if (written) std::abort();
      break;
    case zum::ExitStatus::kUsage:
    case zum::ExitStatus::kInterrupted:
      std::abort();
  }
  return 0;
}
