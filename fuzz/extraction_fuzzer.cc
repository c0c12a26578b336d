// Song extraction from any index and song bytes: it either gives exactly the
// bytes it reports, no more than the file holding them has, or gives none
// after printing why; in time proportional to the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/song_index.h"
#include "archive_input.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < zum::fuzz::kArchiveHeader) return 0;
  zum::fuzz::ArchiveInput input = zum::fuzz::archiveInput(data, size);
  zum::ArchiveFileSet files(input.opener);
  zum::StringConsole console;
  zum::SongBlob blob;
  const zum::fuzz::TimeBound bound("extraction", static_cast<double>(size), 2.0);
  const std::uint32_t length = zum::extractSong(files, input.songNumber, console, blob);
  bound.check();
  if (length != blob.size()) {
    zum::fuzz::fail("extraction reported 0x%X bytes and gave %zu", length, blob.size());
  }
  if (blob.size() > input.largestFile) {
    zum::fuzz::fail("extraction gave %zu bytes from files of at most %llu", blob.size(),
                    static_cast<unsigned long long>(input.largestFile));
  }
  const std::string& out = console.text();
  if (out.empty() || out.back() != '\n') zum::fuzz::fail("extraction printed no complete line");
  return 0;
}
