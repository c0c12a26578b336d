// Hostile output conditions through the real executable, `ZUM2MIDI 1` in a
// directory of its own that already holds an earlier "1.mid": the file must
// survive every failure, a failure must say why (the system's reason on
// standard error when the file cannot be created), and no temporary file may
// be left, not even when a signal ends the run in the middle of the write.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_fixture.h"

namespace zum::testing {
namespace {

namespace fs = std::filesystem;

struct OutputCase {
  const char* name;
  std::function<void(const fs::path&)> prepare;  // after the archive and 1.mid are there
  std::vector<std::pair<int, rlim_t>> limits;
  bool asUnprivilegedUser;
  const char* song;
  int status;
  std::string ending;  // the console text ends with this
  std::string errors;  // standard error, exactly
  // What is on disk afterwards, besides the archive.
  std::function<void(const fs::path&)> check;
};

const char* kWriting = "Writing the MIDI buffer to the file... ";

std::function<void(const fs::path&)> keeps(const std::string& name,
                                           std::vector<std::string> alsoThere = {}) {
  return [name, alsoThere](const fs::path& d) { expectOutputState(d, name, false, alsoThere); };
}
std::function<void(const fs::path&)> writes(const std::string& name,
                                            std::vector<std::string> alsoThere = {}) {
  return [name, alsoThere](const fs::path& d) { expectOutputState(d, name, true, alsoThere); };
}

const std::vector<OutputCase>& outputCases() {
  static const std::vector<OutputCase> cases = {
      {"directory not writable", [](const fs::path& d) { fs::permissions(d, fs::perms(0555)); }, {},
       true, "1", 1, std::string(kWriting) + "Cannot open output file 1.mid\n",
       "1.mid: Permission denied\n", keeps("1.mid")},
      {"control characters in the name are escaped",
       [](const fs::path& d) {
         writeText(d / "1\x1B[2J.mid", kOldContents);
         fs::remove(d / "1.mid");
         fs::permissions(d, fs::perms(0555));
       },
       {}, true, "1\x1B[2J", 1, std::string(kWriting) + "Cannot open output file 1\\x1B[2J.mid\n",
       "1\\x1B[2J.mid: Permission denied\n", keeps("1\x1B[2J.mid")},
      // The file is about 140 bytes long.
      {"file size limit", nullptr, {{RLIMIT_FSIZE, 100}}, false, "1", 1,
       std::string(kWriting) + "Cannot write output file 1.mid: File too large\n", "",
       keeps("1.mid")},
      {"output name is a directory",
       [](const fs::path& d) {
         fs::remove(d / "1.mid");
         fs::create_directory(d / "1.mid");
         writeText(d / "1.mid" / "inside", kOldContents);
       },
       {}, false, "1", 1, std::string(kWriting) + "Cannot rename output file 1.mid: Is a directory\n",
       "",
       [](const fs::path& d) {
         EXPECT_EQ(namesBesidesArchive(d), std::vector<std::string>{"1.mid"});
         EXPECT_EQ(readFileBytes(d / "1.mid" / "inside"), kOldContents);
       }},
      // The link itself is replaced; the file it pointed to is left alone.
      {"output name is a symbolic link",
       [](const fs::path& d) {
         fs::remove(d / "1.mid");
         writeText(d / "target", kOldContents);
         fs::create_symlink("target", d / "1.mid");
       },
       {}, false, "1", 0, std::string(kWriting) + "Done\n", "",
       [](const fs::path& d) {
         expectOutputState(d, "1.mid", true, {"target"});
         EXPECT_EQ(readFileBytes(d / "target"), kOldContents);
       }},
      {"output name is a FIFO",
       [](const fs::path& d) {
         fs::remove(d / "1.mid");
         ASSERT_EQ(mkfifo((d / "1.mid").c_str(), 0644), 0);
       },
       {}, false, "1", 0, std::string(kWriting) + "Done\n", "", writes("1.mid")},
      // Another process's leftover of the temporary name pattern is neither
      // in the way nor removed.
      {"leftover temporary files",
       [](const fs::path& d) {
         writeText(d / ".1.mid.1.0", kOldContents);
         writeText(d / (".1.mid." + std::to_string(getpid() + 1) + ".0"), kOldContents);
       },
       {}, false, "1", 0, std::string(kWriting) + "Done\n", "", [](const fs::path& d) {
         const std::string other = ".1.mid." + std::to_string(getpid() + 1) + ".0";
         expectOutputState(d, "1.mid", true, {".1.mid.1.0", other});
       }},
  };
  return cases;
}

class HostileOutputCli : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileOutputCli, FailsCleanlyOrWrites) {
  const OutputCase& c = outputCases()[GetParam()];
  SCOPED_TRACE(c.name);
  TempDir dir;
  ArchiveWriter writer;
  writer.addSong(1, sampleSong());
  ASSERT_TRUE(writer.writeTo(dir.path().string()));
  writeText(dir.path() / "1.mid", kOldContents);
  if (c.prepare) c.prepare(dir.path());
  ChildOptions options;
  options.limits = c.limits;
  options.asUnprivilegedUser = c.asUnprivilegedUser;
  const ChildResult result = runChild(converterPath(), {c.song}, dir.path(), options);
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitStatus, c.status);
  const std::string& out = result.output;
  EXPECT_TRUE(out.size() >= c.ending.size() &&
              out.compare(out.size() - c.ending.size(), c.ending.size(), c.ending) == 0)
      << out;
  EXPECT_EQ(result.errors, c.errors);
  c.check(dir.path());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileOutputCli,
                         ::testing::Range(std::size_t{0}, outputCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           std::string name;
                           for (const char c : std::string(outputCases()[param.param].name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// A small file system of its own (tmpfs), for a full disk and for no inodes
// left; root only, skipped elsewhere.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directory(at);
    mounted_ = runningAsRoot() && ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A song whose file is about 200 KB: 40,000 lyric records.
Bytes largeSong() {
  return makeSongBlob(repeated(lyricRecords({{'a', 0}}), 40000), sampleEvents());
}

TEST(HostileOutput, FullDiskFailsWithTheReasonAndKeepsTheEarlierFile) {
  TempDir dir;
  const fs::path disk = dir.path() / "disk";
  SmallFileSystem small(disk, "size=128k");
  if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  ArchiveWriter writer;
  writer.addSong(1, largeSong());
  ASSERT_TRUE(writer.writeTo(disk.string()));
  writeText(disk / "1.mid", kOldContents);
  const ChildResult result = runChild(converterPath(), {"1"}, disk);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.output.find(std::string(kWriting) +
                               "Cannot write output file 1.mid: No space left on device\n"),
            std::string::npos)
      << result.output;
  expectOutputState(disk, "1.mid", false);
}

TEST(HostileOutput, NoInodesLeftFailsWithTheReasonAndKeepsTheEarlierFile) {
  TempDir dir;
  const fs::path disk = dir.path() / "disk";
  // The root directory, the data file and the earlier output file.
  SmallFileSystem small(disk, "nr_inodes=3");
  if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  ArchiveWriter writer;
  writer.addSong(1, sampleSong());
  ASSERT_TRUE(writer.writeTo(disk.string()));
  writeText(disk / "1.mid", kOldContents);
  const ChildResult result = runChild(converterPath(), {"1"}, disk);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.output.find(std::string(kWriting) + "Cannot open output file 1.mid\n"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.errors, "1.mid: No space left on device\n");
  expectOutputState(disk, "1.mid", false);
}

// A signal while the file is being written ends the run by that signal, and
// neither a temporary file nor a partial output is left; the earlier file is
// unchanged. The signal goes out once the child holds an output file open.
TEST(HostileOutput, SignalDuringTheWriteLeavesNoTemporaryFile) {
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    TempDir dir;
    // About 60 MB of output: lyric records that the part's length claims
    // beyond its short stream read as zeros.
    ArchiveWriter writer;
    const Bytes stream(0x8000, 0);
    writer.addSong(1, concat(makeSection(0x8000, 48 << 20, stream), makeSection(0, 0, {})));
    ASSERT_TRUE(writer.writeTo(dir.path().string()));
    writeText(dir.path() / "1.mid", kOldContents);
    const std::string directory = dir.path().string();
    bool sent = false;
    ChildOptions options;
    options.whileRunning = [&](pid_t pid) {
      for (const std::string& target : openFileTargets(pid)) {
        if (target.rfind(directory + "/", 0) == 0 && target.find("QENMUS") == std::string::npos) {
          kill(pid, signalNumber);
          sent = true;
          return false;
        }
      }
      return true;
    };
    const ChildResult result = runChild(converterPath(), {"1"}, dir.path(), options);
    ASSERT_TRUE(sent) << "the write was never seen";
    EXPECT_EQ(result.signal, signalNumber);
    expectOutputState(dir.path(), "1.mid", false);
  }
}

TEST(HostileOutput, SeveralRunsOnTheSameSongAtOnce) {
  TempDir dir;
  ArchiveWriter writer;
  writer.addSong(1, largeSong());
  ASSERT_TRUE(writer.writeTo(dir.path().string()));
  const ChildResult reference = runChild(converterPath(), {"1"}, dir.path());
  ASSERT_EQ(reference.exitStatus, 0);
  const std::string expected = readFileBytes(dir.path() / "1.mid");
  std::vector<std::thread> runs;
  std::vector<ChildResult> results(8);
  for (auto& result : results) {
    runs.emplace_back([&] { result = runChild(converterPath(), {"1"}, dir.path()); });
  }
  for (auto& run : runs) run.join();
  for (const auto& result : results) EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(namesBesidesArchive(dir.path()), std::vector<std::string>{"1.mid"});
  EXPECT_EQ(readFileBytes(dir.path() / "1.mid"), expected);
}

// Memory running out after the first allocations (the decoded part fits,
// the track that grows from it does not) ends with a message and status 1.
TEST(HostileOutput, AllocationFailureEndsWithStatus1) {
#ifdef ZUM_SANITIZED
  GTEST_SKIP() << "a memory limit cannot apply under AddressSanitizer";
#else
  TempDir dir;
  ArchiveWriter writer;
  const Bytes stream(0x8000, 0);
  writer.addSong(1, concat(makeSection(0x8000, 60 << 20, stream), makeSection(0, 0, {})));
  ASSERT_TRUE(writer.writeTo(dir.path().string()));
  writeText(dir.path() / "1.mid", kOldContents);
  ChildOptions options;
  options.limits = {{RLIMIT_AS, rlim_t{200} << 20}};
  const ChildResult result = runChild(converterPath(), {"1"}, dir.path(), options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.output.find("Not enough memory"), std::string::npos) << result.output;
  expectOutputState(dir.path(), "1.mid", false);
#endif
}

// In a batch the song that runs out of memory fails alone.
TEST(HostileOutput, AllocationFailureInABatchFailsThatSongOnly) {
#ifdef ZUM_SANITIZED
  GTEST_SKIP() << "a memory limit cannot apply under AddressSanitizer";
#else
  TempDir dir;
  ArchiveWriter writer;
  const Bytes stream(0x8000, 0);
  writer.addSong(1, concat(makeSection(0x8000, 60 << 20, stream), makeSection(0, 0, {})));
  const Bytes lyric = {0x41, 0, 1, 0};
  const Bytes events = {0x00, 0x05, 0x00, 0x3C, 0x64};
  writer.addSong(2, makeSongBlob(lyric, events));
  ASSERT_TRUE(writer.writeTo(dir.path().string()));
  ChildOptions options;
  options.limits = {{RLIMIT_AS, rlim_t{200} << 20}};
  const ChildResult result =
      runChild(converterPath(), {"--all", "-j", "1", "-q", "--output-dir", "out"}, dir.path(), options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.errors.find("ZUM2MIDI: song 1: Not enough memory"), std::string::npos)
      << result.errors;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "2.mid"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "1.mid"));
#endif
}

}  // namespace
}  // namespace zum::testing
