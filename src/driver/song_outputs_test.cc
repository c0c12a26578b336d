#include "driver/song_outputs.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace zum {
namespace {

namespace fs = std::filesystem;

class SongOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zum-outputs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string contents(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  SongOutputs twoFiles(const std::string& stem) {
    SongOutputs outputs;
    outputs.stem = stem;
    outputs.files.push_back({stem + ".mid", midi_, "Writing the MIDI buffer to the file... "});
    addOwnedOutput(outputs, stem + ".lrc", Bytes{'[', '0', ']'}, "Writing the LRC file... ");
    return outputs;
  }

  fs::path dir_;
  const Bytes midi_{'M', 'T', 'h', 'd'};
};

TEST_F(SongOutputsTest, WritesEveryFileWithItsProgressLines) {
  StringConsole console;
  const SongOutputsWritten written = writeSongOutputs(dir_.string(), twoFiles("7"), console);
  EXPECT_TRUE(written.written);
  EXPECT_EQ(written.bytes, 7u);
  EXPECT_EQ(console.text(), "Writing the MIDI buffer to the file... Done\nWriting the LRC file... Done\n");
  EXPECT_EQ(contents("7.mid"), "MThd");
  EXPECT_EQ(contents("7.lrc"), "[0]");
}

// Each failure in the words the single-song command has always used, and
// nothing left behind.
TEST_F(SongOutputsTest, AFailureIsDescribedOnceAndLeavesNothing) {
  struct Case {
    const char* name;
    std::string directory;
    std::string stem;
    std::string text;
    std::string errors;
    std::string reason;
  };
  const Case cases[] = {
      {"missing directory", (dir_ / "missing").string(), "7",
       "Writing the MIDI buffer to the file... Cannot open output file 7.mid\n", "7.mid: No such file or directory\n",
       "Cannot open output file 7.mid: No such file or directory"},
      {"second file over a directory", dir_.string(), "8",
       "Writing the MIDI buffer to the file... Done\nWriting the LRC file... "
       "Cannot rename output file 8.lrc: Is a directory\n",
       "", "Cannot rename output file 8.lrc: Is a directory"},
      {"stem with a slash", dir_.string(), "a/b",
       "Writing the MIDI buffer to the file... Song number text is not a plain file name\n", "",
       "Song number text is not a plain file name"},
  };
  fs::create_directory(dir_ / "8.lrc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringConsole console;
    const SongOutputsWritten written = writeSongOutputs(c.directory, twoFiles(c.stem), console);
    EXPECT_FALSE(written.written);
    EXPECT_EQ(console.text(), c.text);
    EXPECT_EQ(console.errors(), c.errors);
    EXPECT_EQ(written.reason, c.reason);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"8.lrc"});
}

}  // namespace
}  // namespace zum
