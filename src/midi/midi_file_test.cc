#include "midi/midi_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "process.h"

namespace zum {
namespace {

namespace fs = std::filesystem;

const Bytes kLead = {0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,
                     0x00, 0xFF, 0x51, 0x03, 0x07, 0x00, 0x00};
const Bytes kEnd = {0x00, 0xFF, 0x2F, 0x00};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes header(std::uint8_t format, std::uint8_t countHigh, std::uint8_t countLow) {
  return {'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06,  //
          0x00, format, countHigh, countLow, 0x00, 0x1B};
}

void fill(TrackTable& table, int slot, const Bytes& data) {
  for (const auto byte : data) ASSERT_TRUE(appendToTrack(table, slot, byte, false));
}

TEST(BuildMidiFile, OneSlotGivesAFormatZeroFileWithTheFramedChunk) {
  TrackTable table;
  const Bytes events = {0x00, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x64, 0x0A, 0xC0, 0x05};
  fill(table, 1, events);

  const Bytes expected =
      concat({header(0x00, 0x00, 0x01), {'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, 0x1E}, kLead,
              events, kEnd});
  EXPECT_EQ(buildMidiFile(table), expected);
  EXPECT_FALSE(table.slots[1]) << "the buffer is released with its chunk";
}

TEST(BuildMidiFile, ChunksFollowSlotOrderAndSkipEmptySlots) {
  TrackTable table;
  fill(table, 2, {0x00, 0xC0, 0x01});
  fill(table, 0, {0x00, 0xFF, 0x05, 0x01, 0x41});

  const Bytes expected = concat({header(0x01, 0x00, 0x02),
                                 {'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, 0x18}, kLead,
                                 {0x00, 0xFF, 0x05, 0x01, 0x41}, kEnd,
                                 {'M', 'T', 'r', 'k', 0x00, 0x00, 0x00, 0x16}, kLead,
                                 {0x00, 0xC0, 0x01}, kEnd});
  EXPECT_EQ(buildMidiFile(table), expected);
  for (const auto& slot : table.slots) EXPECT_FALSE(slot);
}

TEST(BuildMidiFile, HeaderTakesTheLowSixteenBitsOfTheTrackCount) {
  const struct {
    std::int32_t trackCount;
    Bytes header;
  } cases[] = {
      {1, header(0x00, 0x00, 0x01)},       {2, header(0x01, 0x00, 0x02)},
      {0x1234, header(0x01, 0x12, 0x34)},  {0x10001, header(0x00, 0x00, 0x01)},
      {0x10000, header(0x00, 0x00, 0x00)},
  };
  for (const auto& c : cases) {
    TrackTable table;  // no filled slot: the count alone makes the header
    table.trackCount = c.trackCount;
    EXPECT_EQ(buildMidiFile(table), c.header) << "trackCount " << c.trackCount;
  }
  TrackTable empty;
  EXPECT_TRUE(buildMidiFile(empty).empty());
}

class WriteMidiFileTest : public ::testing::Test {
 protected:
  // A table with slots 0 and 1 filled, and the image it gives.
  static Bytes fillSong(TrackTable& table) {
    fill(table, 0, {0x0A, 0xFF, 0x05, 0x01, 0x41});
    fill(table, 1, {0x00, 0x90, 0x3C, 0x64, 0x1E, 0x80, 0x3C, 0x64});
    TrackTable copy = table;
    return buildMidiFile(copy);
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  static Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
  StringConsole console_;
};

TEST_F(WriteMidiFileTest, WritesTheImageUnderItsNameAndLeavesNothingElse) {
  TrackTable table;
  const Bytes image = fillSong(table);

  EXPECT_EQ(writeMidiFile("12", table, console_, dir_.string()), MidiWriteResult::kWritten);
  EXPECT_EQ(console_.text(), "");
  EXPECT_EQ(entries(), std::set<std::string>{"12.mid"});
  EXPECT_EQ(readFile(dir_ / "12.mid"), image);
  for (const auto& slot : table.slots) EXPECT_FALSE(slot);

  const mode_t mask = umask(0);
  umask(mask);
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "12.mid").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(WriteMidiFileTest, ReplacesAnExistingFile) {
  writeText(dir_ / "12.mid", "an older file that is longer than the new image will be ...........");
  TrackTable table;
  const Bytes image = fillSong(table);

  EXPECT_EQ(writeMidiFile("12", table, console_, dir_.string()), MidiWriteResult::kWritten);
  EXPECT_EQ(readFile(dir_ / "12.mid"), image);
  EXPECT_EQ(entries(), std::set<std::string>{"12.mid"});
}

TEST_F(WriteMidiFileTest, NothingToDoWithoutTracks) {
  TrackTable table;
  EXPECT_EQ(writeMidiFile("12", table, console_, dir_.string()), MidiWriteResult::kNothingToDo);
  EXPECT_EQ(console_.text(), "");
  EXPECT_TRUE(entries().empty());
}

TEST_F(WriteMidiFileTest, DirectoryThatCannotTakeTheFile) {
  TrackTable table;
  fillSong(table);
  EXPECT_EQ(writeMidiFile("12", table, console_, (dir_ / "missing").string()),
            MidiWriteResult::kFailed);
  EXPECT_EQ(console_.text(), "Cannot open output file 12.mid\n");
  EXPECT_TRUE(entries().empty());
}

TEST_F(WriteMidiFileTest, LongestTextIsWrittenOneMoreIsRefused) {
  const std::string longest(251, '7');
  TrackTable table;
  const Bytes image = fillSong(table);
  EXPECT_EQ(writeMidiFile(longest, table, console_, dir_.string()), MidiWriteResult::kWritten);
  EXPECT_EQ(console_.text(), "");
  EXPECT_EQ(readFile(dir_ / (longest + ".mid")), image);
  EXPECT_EQ(entries(), std::set<std::string>{longest + ".mid"});

  fs::remove(dir_ / (longest + ".mid"));
  TrackTable again;
  fillSong(again);
  EXPECT_EQ(writeMidiFile(longest + "7", again, console_, dir_.string()),
            MidiWriteResult::kFailed);
  EXPECT_NE(console_.text(), "");
  EXPECT_TRUE(entries().empty());
}

TEST_F(WriteMidiFileTest, RefusesTextThatIsNotAPlainName) {
  fs::create_directory(dir_ / "sub");
  const std::string texts[] = {"sub/12", "../12", "/12", std::string("1\0" "2", 3)};
  for (const auto& text : texts) {
    TrackTable table;
    fillSong(table);
    console_.clear();
    EXPECT_EQ(writeMidiFile(text, table, console_, (dir_ / "sub").string()),
              MidiWriteResult::kFailed);
    EXPECT_NE(console_.text(), "") << text;
  }
  EXPECT_EQ(entries(), std::set<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
}

TEST_F(WriteMidiFileTest, FailedRenameKeepsWhatHoldsTheNameAndRemovesTheTemporary) {
  fs::create_directory(dir_ / "12.mid");
  writeText(dir_ / "12.mid" / "keep", "x");
  TrackTable table;
  fillSong(table);

  EXPECT_EQ(writeMidiFile("12", table, console_, dir_.string()), MidiWriteResult::kFailed);
  EXPECT_EQ(console_.text().rfind("Cannot rename output file 12.mid: ", 0), 0u) << console_.text();
  EXPECT_EQ(entries(), std::set<std::string>{"12.mid"});
  EXPECT_TRUE(fs::exists(dir_ / "12.mid" / "keep"));
}

// Lowers the file-size limit so that writes past it fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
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

TEST_F(WriteMidiFileTest, WriteErrorKeepsTheExistingFileAndRemovesTheTemporary) {
  writeText(dir_ / "12.mid", "old");
  TrackTable table;
  const Bytes image = fillSong(table);
  ASSERT_GT(image.size(), 40u);

  MidiWriteResult result{};
  {
    FileSizeLimit limit(40);
    ASSERT_TRUE(limit.active());
    result = writeMidiFile("12", table, console_, dir_.string());
  }
  EXPECT_EQ(result, MidiWriteResult::kFailed);
  EXPECT_EQ(console_.text(),
            std::string("Cannot write output file 12.mid: ") + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(entries(), std::set<std::string>{"12.mid"});
  EXPECT_EQ(readFile(dir_ / "12.mid"), (Bytes{'o', 'l', 'd'}));
}

}  // namespace
}  // namespace zum
