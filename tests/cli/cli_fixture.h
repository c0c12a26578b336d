// End-to-end runs of the real executable on archives written by the archive
// writer into a temporary directory, with output files read back by
// independent MIDI readers (mido, and midicsv | csvmidi).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_writer.h"
#include "common/bytes.h"
#include "damaged_archive_writer.h"
#include "expected_text.h"
#include "lzw/lzw_encoder.h"
#include "process.h"

namespace zum::testing {

inline std::string converterPath() { return pathSetting("ZUM2MIDI_EXE", ZUM2MIDI_EXE); }
inline std::string demoToolPath() { return pathSetting("ZUM_DEMO_EXE", ZUM_DEMO_EXE); }
inline std::string sourceDir() { return pathSetting("ZUM_SOURCE_DIR", ZUM_SOURCE_DIR); }

inline const std::string kTitle =
    "ZUM (QEN Karaoke File Format) to MIDI Converter, version 1.0.0\n\n";

inline Bytes concat(ByteSpan a, ByteSpan b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A stream that spells every byte as its root code, so the codes (and with
// them the decoder's trace) are the bytes themselves.
inline Bytes rootStream(ByteSpan bytes) {
  std::vector<std::uint16_t> codes(bytes.begin(), bytes.end());
  codes.push_back(4095);
  return packCodes(codes);
}

inline Bytes rootSection(ByteSpan part) {
  const Bytes stream = rootStream(part);
  return makeSection(static_cast<std::int32_t>(stream.size()),
                     static_cast<std::int32_t>(part.size()), stream);
}

// The decoder's trace for a root stream: the codes that define entries
// 257..270, i.e. the 2nd to the 15th code.
inline std::string rootTrace(ByteSpan part) {
  std::string trace;
  for (std::size_t i = 1; i < part.size() && i < 15; ++i) {
    char item[8];
    std::snprintf(item, sizeof item, "%02X ", part[i]);
    trace += item;
  }
  return trace;
}

struct LyricRecord {
  std::uint8_t code;
  std::uint16_t time;
};

inline Bytes lyricRecords(const std::vector<LyricRecord>& records) {
  Bytes out;
  for (const auto& r : records) {
    out.insert(out.end(), {r.code, 0, static_cast<std::uint8_t>(r.time & 0xFF),
                           static_cast<std::uint8_t>(r.time >> 8)});
  }
  return out;
}

inline std::string hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

inline std::string songLine(std::uint32_t number, std::uint32_t offset, std::uint32_t length) {
  char text[96];
  std::snprintf(text, sizeof text, "Song %05u, Offset:0x%08X, Length:0x%08X\n", number, offset,
                length);
  return text;
}

// A song whose two parts are root streams, with everything needed to predict
// the console text of its conversion.
struct RootSong {
  Bytes lyricPart;
  Bytes eventPart;

  Bytes lyricSection() const { return rootSection(lyricPart); }
  Bytes eventSection() const { return rootSection(eventPart); }
  Bytes blob() const { return concat(lyricSection(), eventSection()); }

  // The console text from the extraction line to the end, for a run that
  // converts without damage. echo is the lyric text the transcoder prints;
  // eventMessages the lines printed while the events are converted.
  std::string expectedRun(std::uint32_t number, std::uint32_t offset, const std::string& echo,
                          const std::string& eventMessages = {}) const {
    const Bytes lyric = lyricSection();
    const Bytes event = eventSection();
    const auto lyricCl = static_cast<std::uint32_t>(lyric.size() - 12);
    const auto eventCl = static_cast<std::uint32_t>(event.size() - 12);
    return songLine(number, offset, static_cast<std::uint32_t>(lyric.size() + event.size())) +
           "Getting lyric compressed length... 0x" + hex8(lyricCl) + "\n" +
           "Getting lyric uncompressed length... 0x" +
           hex8(static_cast<std::uint32_t>(lyricPart.size())) + "\n" +
           "Decompressing the lyric part... " + rootTrace(lyricPart) + "Done\n" + echo +
           "Getting MIDI compressed length... 0x" + hex8(eventCl) + "\n" +
           "Getting MIDI uncompressed length... 0x" +
           hex8(static_cast<std::uint32_t>(eventPart.size())) + "\n" +
           "Decompressing the MIDI part... " + rootTrace(eventPart) + "Done\n" +
           "Converting the MIDI part to MIDI format..." + eventMessages + "Done\n" +
           "Writing the MIDI buffer to the file... Done\n";
  }
};

// Where the archive writer puts the first song of block 0: its block table
// fills sector 1, the song follows it.
inline constexpr std::uint32_t kFirstSongOffset = 2048 + 1024;

class CliTest : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& arguments) {
    return runProgram(converterPath(), arguments, dir.path());
  }

  void writeArchive(const ArchiveWriter& writer) {
    ASSERT_TRUE(writer.writeTo(dir.path().string()));
  }
  void writeArchive(const DamagedArchiveWriter& writer) {
    ASSERT_TRUE(writer.writeTo(dir.path().string()));
  }

  // Names of the files in the directory that are not archive data files.
  std::vector<std::string> outputFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("QENMUS", 0) != 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // What mido sees in a file (see tests/support/read_midi.py); empty with a
  // test failure when it cannot load it.
  std::string midoDump(const std::string& name) {
    const std::string script = sourceDir() + "/tests/support/read_midi.py";
    const ProcessResult result = runProgram("/usr/bin/python3", {script, name}, dir.path());
    EXPECT_EQ(result.exitStatus, 0) << "mido could not read " << name << ":\n" << result.output;
    return result.exitStatus == 0 ? result.output : std::string();
  }

  // midicsv FILE | csvmidi must give the file back byte for byte. csvmidi -x
  // writes every status byte, as the converter does (it never uses running
  // status); without it csvmidi would compress the repeated ones.
  void expectCsvRoundTrip(const std::string& name) {
    const std::string command = "timeout 30 midicsv '" + name + "' > roundtrip.csv && " +
                                "csvmidi -x roundtrip.csv > roundtrip.bin";
    const ProcessResult result = runProgram("/bin/sh", {"-c", command}, dir.path());
    EXPECT_EQ(result.exitStatus, 0) << "midicsv | csvmidi failed on " << name;
    EXPECT_EQ(readFileBytes(dir.path() / "roundtrip.bin"), readFileBytes(dir.path() / name))
        << "midicsv | csvmidi did not give " << name << " back byte for byte";
    std::filesystem::remove(dir.path() / "roundtrip.csv");
    std::filesystem::remove(dir.path() / "roundtrip.bin");
  }

  TempDir dir;
};

}  // namespace zum::testing
