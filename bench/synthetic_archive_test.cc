#include "bench/synthetic_archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "archive/archive_writer.h"
#include "common/console.h"
#include "driver/song_conversion.h"
#include "process.h"

namespace zum::bench {
namespace {

Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The streamed archive is byte for byte what ArchiveWriter writes for the
// same songs, across several blocks and with a partial last block.
TEST(SyntheticArchive, MatchesTheArchiveWriter) {
  constexpr std::uint32_t kCount = 700;
  zum::testing::TempDir streamed;
  zum::testing::TempDir written;
  SyntheticArchiveReport report;
  ASSERT_TRUE(writeSyntheticArchive(streamed.path().string(), kCount, 5, 3, true, report));
  ArchiveWriter writer;
  for (std::uint32_t number = 1; number <= kCount; ++number) {
    writer.addSong(number, syntheticSong(number, 5));
  }
  ASSERT_TRUE(writer.writeTo(written.path().string()));
  const Bytes expected = fileBytes(written.path().string() + "/QENMUS00.KBX");
  ASSERT_GT(expected.size(), 1'000'000u);
  EXPECT_EQ(fileBytes(streamed.path().string() + "/QENMUS00.KBX"), expected);
  EXPECT_EQ(report.dataBytes, expected.size());

  // Every song converts cleanly, and the sizes recorded are its image's.
  ASSERT_EQ(report.midiSizes.size(), kCount);
  NullConsole console;
  for (const std::uint32_t number : {1U, 256U, 257U, 700U}) {
    const SongConversion song = convertSong(syntheticSong(number, 5), console);
    EXPECT_EQ(song.outcome, SongOutcome::kConverted) << number;
    EXPECT_EQ(report.midiSizes[number - 1], song.midiFile.size()) << number;
  }
}

}  // namespace
}  // namespace zum::bench
