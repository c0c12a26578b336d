/*
 * Exercises writeSongOutputs against real files, in a temporary directory made for each test and
 * removed after it. The tests build small SongOutputs by hand, write them, then compare the
 * console text and what is on disk with what they expect. Failures are provoked through the file
 * system itself: a missing directory, a directory holding the target name, a lowered file-size
 * limit. Those tests also check that no partial or temporary file stays behind.
 */
#include "driver/song_outputs.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <set>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace zum {
namespace {

namespace fs = std::filesystem;

// The byte members back spans in the outputs built from them, so those outputs must not outlive
// the fixture.
class SongOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zum-outputs-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string contents(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Covers both kinds of ownership: the first entry points at midi_, the second keeps its own
  // bytes.
  SongOutputs twoFiles(const std::string& stem) {
    SongOutputs outputs;
    outputs.stem = stem;
    outputs.files.push_back({stem + ".mid", midi_, "Writing the MIDI buffer to the file... "});
    addOwnedOutput(outputs, stem + ".lrc", Bytes{'[', '0', ']'}, "Writing the LRC file... ");
    return outputs;
  }

  // The MIDI file alone, with no progress line, as the plain command writes it.
  static SongOutputs midiOnly(const std::string& stem, ByteSpan image) {
    return {stem, {{stem + ".mid", image, ""}}};
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
  const Bytes midi_{'M', 'T', 'h', 'd'};
  // Parentheses give 64 bytes of 'M'; braces would give a list of two bytes.
  const Bytes image_ = Bytes(64, 0x4D);
};

TEST_F(SongOutputsTest, WritesEveryFileWithItsProgressLines) {
  StringConsole console;
  const SongOutputsWritten written = writeSongOutputs(dir_.string(), twoFiles("7"), console);
  EXPECT_TRUE(written.written);
  // 4 bytes of "MThd" plus 3 of "[0]".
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
  // The first case fails before any "Done". In the second, the .mid file is already reported done
  // when the rename of 8.lrc fails, yet the check at the end must find no 8.mid. The third is
  // refused at the first file that has bytes, after its progress line.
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
  // A file cannot be renamed onto a directory, so this makes the commit for stem 8 fail.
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

TEST_F(SongOutputsTest, WritesTheImageUnderItsNameWithTheUsualModeAndLeavesNothingElse) {
  StringConsole console;
  EXPECT_TRUE(writeSongOutputs(dir_.string(), midiOnly("12", image_), console).written);
  EXPECT_EQ(console.text(), "Done\n");
  EXPECT_EQ(entries(), std::set<std::string>{"12.mid"});
  EXPECT_EQ(contents("12.mid"), std::string(64, 'M'));

  // The mask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
  // would give mode 0644 below.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "12.mid").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // Again over the file that is there now, longer than the new one.
  std::ofstream(dir_ / "12.mid", std::ios::binary) << std::string(200, 'o');
  EXPECT_TRUE(writeSongOutputs(dir_.string(), midiOnly("12", image_), console).written);
  EXPECT_EQ(contents("12.mid"), std::string(64, 'M'));
  EXPECT_EQ(entries(), std::set<std::string>{"12.mid"});
}

TEST_F(SongOutputsTest, AnEmptyImageWritesNothing) {
  StringConsole console;
  EXPECT_TRUE(writeSongOutputs(dir_.string(), midiOnly("12", {}), console).written);
  EXPECT_EQ(console.text(), "Done\n");
  EXPECT_TRUE(entries().empty());
}

// 251 characters and ".mid" make a name of 255 bytes; one more digit is refused by the length
// check.
TEST_F(SongOutputsTest, LongestTextIsWrittenOneMoreIsRefused) {
  const std::string longest(251, '7');
  StringConsole console;
  EXPECT_TRUE(writeSongOutputs(dir_.string(), midiOnly(longest, image_), console).written);
  EXPECT_EQ(console.text(), "Done\n");
  EXPECT_EQ(entries(), std::set<std::string>{longest + ".mid"});
  // Removed so that the last check sees only what the refused call left.
  fs::remove(dir_ / (longest + ".mid"));

  console.clear();
  EXPECT_FALSE(writeSongOutputs(dir_.string(), midiOnly(longest + "7", image_), console).written);
  EXPECT_EQ(console.text(), "Song number text too long for a file name (252 characters, at most 251)\n");
  EXPECT_TRUE(entries().empty());
}

TEST_F(SongOutputsTest, RefusesTextThatIsNotAPlainName) {
  fs::create_directory(dir_ / "sub");
  // The last literal is split so that the 2 is not read as part of the octal escape, and the
  // length 3 keeps the zero byte in the string.
  for (const std::string& text : {std::string("sub/12"), std::string("../12"), std::string("/12"),
                                  std::string("1\0" "2", 3)}) {
    StringConsole console;
    EXPECT_FALSE(writeSongOutputs((dir_ / "sub").string(), midiOnly(text, image_), console).written);
    EXPECT_EQ(console.text(), "Song number text is not a plain file name\n") << text;
  }
  // Looks in the parent too, because "../12" would have landed there.
  EXPECT_EQ(entries(), std::set<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
}

TEST_F(SongOutputsTest, FailedRenameKeepsWhatHoldsTheName) {
  fs::create_directory(dir_ / "12.mid");
  std::ofstream(dir_ / "12.mid" / "keep") << "x";
  StringConsole console;
  EXPECT_FALSE(writeSongOutputs(dir_.string(), midiOnly("12", image_), console).written);
  // rfind with position 0 tests for a prefix; the reason that follows it is left open.
  EXPECT_EQ(console.text().rfind("Cannot rename output file 12.mid: ", 0), 0u) << console.text();
  EXPECT_EQ(entries(), std::set<std::string>{"12.mid"});
  EXPECT_TRUE(fs::exists(dir_ / "12.mid" / "keep"));
}

// Lowers the file-size limit so that writes past it fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns
    // an error that the test can observe.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    // Only the soft limit is lowered, so the destructor can raise it again without privileges.
    lowered.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    // The limit goes back first, while the signal is still ignored.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool active() const { return active_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
  bool active_ = false;
};

TEST_F(SongOutputsTest, WriteErrorKeepsTheExistingFile) {
  std::ofstream(dir_ / "12.mid", std::ios::binary) << "old";
  StringConsole console;
  SongOutputsWritten written;
  {
    // 40 bytes is less than the 64 of image_, so the write cannot complete. The block ends the
    // limit before the results are checked.
    FileSizeLimit limit(40);
    ASSERT_TRUE(limit.active());
    written = writeSongOutputs(dir_.string(), midiOnly("12", image_), console);
  }
  EXPECT_FALSE(written.written);
  EXPECT_EQ(console.text(), std::string("Cannot write output file 12.mid: ") + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(entries(), std::set<std::string>{"12.mid"});
  EXPECT_EQ(contents("12.mid"), "old");
}

}  // namespace
}  // namespace zum
