// Shared by the tables of malformed archives and hostile output conditions:
// songs to put in archives, and what must hold on disk after a run.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_writer.h"
#include "damaged_archive_writer.h"
#include "child_process.h"
#include "cli_fixture.h"
#include "midi_check.h"

namespace zum::testing {

inline Bytes repeated(const Bytes& unit, std::size_t times) {
  Bytes out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

inline Bytes eventRecord(std::uint8_t delta, std::uint8_t duration, std::uint8_t status,
                         std::uint8_t data1, std::uint8_t data2) {
  return {delta, duration, status, data1, data2};
}

// Two lines of lyrics and a few notes, controls and a system record.
inline Bytes sampleLyrics() {
  return lyricRecords({{'L', 10}, {'a', 20}, {0x0D, 0}, {'l', 40}, {'a', 50}, {0x0D, 0}});
}
inline Bytes sampleEvents() {
  return concat(concat(eventRecord(0, 0, 0xC0, 5, 0), eventRecord(10, 20, 0x00, 60, 90)),
                concat(Bytes{0, 0, 0xF0, 0x7E, 0x01, 0xF7}, eventRecord(12, 10, 0x01, 62, 90)));
}
inline Bytes sampleSong() { return makeSongBlob(sampleLyrics(), sampleEvents()); }

// A song with the sample lyrics and the given event part.
inline Bytes songWithEvents(const Bytes& events) { return makeSongBlob(sampleLyrics(), events); }

inline constexpr const char* kOldContents = "an earlier output file\n";

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a directory other than the archive's data files.
inline std::vector<std::string> namesBesidesArchive(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("QENMUS", 0) != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// After a failed run the earlier output file is there, unchanged; after a
// written one it is a complete, well-formed MIDI file. Either way nothing
// else was left (no temporary file).
inline void expectOutputState(const std::filesystem::path& directory, const std::string& name,
                              bool written, const std::vector<std::string>& alsoThere = {}) {
  std::vector<std::string> expected = alsoThere;
  expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesBesidesArchive(directory), expected);
  const std::string contents = readFileBytes(directory / name);
  if (written) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(directory / name)));
    EXPECT_EQ(midiStructureError(Bytes(contents.begin(), contents.end())), "");
  } else {
    EXPECT_EQ(contents, kOldContents) << "the earlier output file did not survive";
  }
}

inline bool runningAsRoot() { return geteuid() == 0; }

}  // namespace zum::testing
