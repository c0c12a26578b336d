// The whole conversion in one process on damaged songs: whatever the bytes,
// the run ends with a defined status, writes a well-formed file or none, and
// (under the sanitizers) touches no memory it should not.
#include "driver/conversion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "archive/archive_writer.h"
#include "process.h"

namespace zum {
namespace {

namespace fs = std::filesystem;

// Checks the structure a Standard MIDI File reader relies on: the header, the
// chunk lengths, and inside every track variable-length deltas of at most
// four bytes, a status byte on every event (the converter never uses running
// status), data bytes below 0x80 and a final end of track.
::testing::AssertionResult isWellFormedMidi(const Bytes& file) {
  auto fail = [](const std::string& why) { return ::testing::AssertionFailure() << why; };
  if (file.size() < 14 || std::string(file.begin(), file.begin() + 4) != "MThd") {
    return fail("no header chunk");
  }
  const std::size_t tracks = std::size_t{file[10]} << 8 | file[11];
  std::size_t at = 14;
  for (std::size_t t = 0; t < tracks; ++t) {
    if (file.size() - at < 8 || std::string(file.begin() + static_cast<long>(at),
                                            file.begin() + static_cast<long>(at) + 4) != "MTrk") {
      return fail("track chunk " + std::to_string(t) + " missing");
    }
    const std::size_t length = loadBe32(file.data() + at + 4);
    at += 8;
    if (file.size() - at < length) return fail("track chunk runs past the file");
    const std::size_t end = at + length;
    bool ended = false;
    while (at < end && !ended) {
      int deltaBytes = 0;
      while (at < end && (file[at] & 0x80) != 0) {
        ++at;
        ++deltaBytes;
      }
      if (at >= end || ++deltaBytes > 4) return fail("bad delta");
      ++at;
      if (at >= end || file[at] < 0x80) return fail("event without status byte");
      const std::uint8_t status = file[at++];
      std::size_t dataBytes = 0;
      if (status == 0xFF) {
        if (end - at < 2) return fail("short meta event");
        ended = file[at] == 0x2F;
        dataBytes = 1 + std::size_t{1} + file[at + 1];
      } else if ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) {
        dataBytes = 1;
      } else if (status >= 0xF0) {
        return fail("unexpected system event");
      } else {
        dataBytes = 2;
      }
      if (end - at < dataBytes) return fail("event runs past its track");
      if (status != 0xFF) {
        for (std::size_t i = 0; i < dataBytes; ++i) {
          if (file[at + i] >= 0x80) return fail("data byte above 127");
        }
      }
      at += dataBytes;
    }
    if (!ended || at != end) return fail("track does not close with its end of track");
  }
  if (at != file.size()) return fail("bytes after the last track");
  return ::testing::AssertionSuccess();
}

Bytes sampleSong() {
  Bytes lyrics;
  for (int i = 0; i < 120; ++i) {
    const auto time = static_cast<std::uint16_t>(i * 7 % 400);
    lyrics.insert(lyrics.end(), {static_cast<std::uint8_t>(0x41 + i % 200), 0,
                                 static_cast<std::uint8_t>(time), static_cast<std::uint8_t>(time >> 8)});
  }
  Bytes events;
  for (int i = 0; i < 150; ++i) {
    const auto kind = static_cast<std::uint8_t>(i % 7 == 0 ? 0xB0 : (i % 11 == 0 ? 0xE0 : 0x00));
    events.insert(events.end(), {static_cast<std::uint8_t>(i % 5), static_cast<std::uint8_t>(i % 40),
                                 static_cast<std::uint8_t>(kind | (i % 3)),
                                 static_cast<std::uint8_t>(40 + i % 50), 90});
  }
  events.insert(events.end(), {0, 0, 0xF0, 0x43, 0x10, 0x4C, 0xF7});
  return makeSongBlob(lyrics, events);
}

TEST(DamagedSongTest, EveryDamagedSongEndsCleanly) {
  const testing::TempDir temp;
  const fs::path& directory = temp.path();
  const Bytes original = sampleSong();
  std::mt19937 random(20261218);
  int converted = 0;
  int damaged = 0;
  int failed = 0;
  for (int round = 0; round < 1500; ++round) {
    Bytes blob = original;
    const int damage = static_cast<int>(random() % 4);
    const int flips = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < flips; ++i) {
      const std::size_t where =
          damage == 0 ? random() % 24 /* the headers and the first codes */ : random() % blob.size();
      blob[where] = static_cast<std::uint8_t>(random());
    }
    if (damage == 1) blob.resize(random() % blob.size());

    ArchiveWriter writer;
    // Even rounds: an ordinary entry, odd rounds: the last of a block, whose
    // size comes from its (possibly damaged) headers.
    const std::uint32_t number = round % 2 == 0 ? 1 : 256;
    writer.addSong(number, blob);
    if (damage == 3) writer.overrideBlockEntry(0, 1, static_cast<std::uint32_t>(random() % 4096));
    MemoryFileOpener opener;
    writer.installInto(opener);

    NullConsole console;
    ConversionContext context{console, opener, directory.string()};
    const std::string text = std::to_string(number);
    const char* arguments[] = {"ZUM2MIDI", text.c_str()};
    const ExitStatus status = runConversion(2, arguments, context);

    const fs::path output = directory / (text + ".mid");
    SCOPED_TRACE("round " + std::to_string(round));
    switch (status) {
      case ExitStatus::kConverted:
      case ExitStatus::kDamaged: {
        (status == ExitStatus::kConverted ? converted : damaged)++;
        std::ifstream in(output, std::ios::binary);
        const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(isWellFormedMidi(file));
        fs::remove(output);
        break;
      }
      case ExitStatus::kFailed:
        ++failed;
        break;
      case ExitStatus::kUsage:
        ADD_FAILURE() << "usage status with an argument";
        break;
    }
    EXPECT_TRUE(fs::is_empty(directory)) << "a file was left behind";
    if (::testing::Test::HasFailure()) break;
  }
  // The damage must reach every outcome, or the test proves little.
  EXPECT_GT(converted, 0);
  EXPECT_GT(damaged, 100);
  EXPECT_GT(failed, 100);
}

}  // namespace
}  // namespace zum
