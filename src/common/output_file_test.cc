/*
 * Writes real files into a scratch directory and then looks at what names and contents are left
 * there. The parameterized tests run twice, with unnamed temporaries allowed and refused; the
 * fixture sets that switch before each run and sets it back to true afterwards. The signal tests
 * set it in a forked child instead, which starts a very long write while the parent watches for
 * its temporary file, sends the signal and waits for the child's end before checking the
 * directory.
 */
#include "common/output_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/interrupt.h"
#include "unnamed_file_switch.h"

namespace zum {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory from construction to destruction, when it goes with everything in it.
// Pass it by reference: a copy going out of scope would delete the directory under the original.
struct ScratchDirectory {
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "zum2midi-output-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string and is the real
    // path only after success.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchDirectory() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(path)) out.push_back(entry.path().filename());
    // A directory is listed in no fixed order, so the names are sorted to compare with literal
    // vectors. Names starting with a dot are listed too, which is how a forgotten temporary would
    // show up.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path path;
};

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ByteSpan text(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class OutputFile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { allowUnnamedTemporaries(GetParam()); }
  void TearDown() override { allowUnnamedTemporaries(true); }
  ScratchDirectory dir;
};

// Both ways of writing (unnamed file linked into place, named temporary).
INSTANTIATE_TEST_SUITE_P(Ways, OutputFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& way) {
                           // The suffix ends up in the test's name, as in
                           // Ways/OutputFile.AFailedRenameKeepsWhatWasThere/Named, so a failure
                           // shows which way broke.
                           return way.param ? "Unnamed" : "Named";
                         });

TEST_P(OutputFile, ReplacesTheFileWholeAndLeavesNothingElse) {
  // The unnamed stream object is destroyed, and so flushed and closed, at the end of this
  // statement, before the replacing write begins.
  std::ofstream(dir.path / "a.mid") << "old";
  ASSERT_TRUE(writeFileAtomically(dir.path.string(), "a.mid", text("new contents")).written());
  EXPECT_EQ(contents(dir.path / "a.mid"), "new contents");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.mid"});
}

// A directory under the final name lets the write itself succeed and makes the rename fail with
// EISDIR, the last step at which a temporary could be left behind.
TEST_P(OutputFile, AFailedRenameKeepsWhatWasThere) {
  fs::create_directory(dir.path / "a.mid");
  const OutputFileResult result = writeFileAtomically(dir.path.string(), "a.mid", text("x"));
  EXPECT_EQ(result.status, OutputFileResult::Status::kFailed);
  EXPECT_STREQ(result.action, "rename");
  EXPECT_EQ(result.error, EISDIR);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.mid"});
}

TEST_P(OutputFile, AMissingDirectoryCannotBeCreatedIn) {
  const OutputFileResult result =
      writeFileAtomically((dir.path / "missing").string(), "a.mid", text("x"));
  EXPECT_EQ(result.status, OutputFileResult::Status::kCannotCreate);
  EXPECT_EQ(result.error, ENOENT);
}

// A set of files appears whole or not at all: whichever file fails, the
// others are not left, and files that were there keep their contents.
TEST_P(OutputFile, ASetLeavesNoneOfItsFilesWhenOneFails) {
  struct Case {
    const char* name;
    bool oldFirst;  // a.mid is there before
  };
  for (const Case c : {Case{"first new", false}, Case{"first replaces", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases use the same file names, so each gets a directory of its own.
    ScratchDirectory scratch;
    if (c.oldFirst) std::ofstream(scratch.path / "a.mid") << "old";
    fs::create_directory(scratch.path / "a.lrc");  // cannot be replaced by a file
    OutputFileSet set(scratch.path.string());
    ASSERT_TRUE(set.add("a.mid", text("midi")).written());
    // Succeeds although a directory holds this name: add() does not touch final names, so the
    // clash comes out in commit().
    ASSERT_TRUE(set.add("a.lrc", text("words")).written());
    const OutputFileResult result = set.commit();
    EXPECT_EQ(result.status, OutputFileResult::Status::kFailed);
    EXPECT_STREQ(result.action, "rename");
    EXPECT_EQ(set.failedFileName(), "a.lrc");
    // The a.lrc expected here is the directory made above, not an output. The new a.mid must be
    // gone in the first case, and the old one must be back or untouched in the second.
    const std::vector<std::string> left =
        c.oldFirst ? std::vector<std::string>{"a.lrc", "a.mid"} : std::vector<std::string>{"a.lrc"};
    EXPECT_EQ(scratch.names(), left);
    if (c.oldFirst) {
      EXPECT_EQ(contents(scratch.path / "a.mid"), "old");
    }
  }
  // Dropped without a commit: nothing.
  {
    OutputFileSet set(dir.path.string());
    ASSERT_TRUE(set.add("b.mid", text("midi")).written());
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
  // Committed: every file, in full.
  OutputFileSet set(dir.path.string());
  ASSERT_TRUE(set.add("c.mid", text("midi")).written());
  ASSERT_TRUE(set.add("c.lrc", text("words")).written());
  ASSERT_TRUE(set.commit().written());
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"c.lrc", "c.mid"}));
  EXPECT_EQ(contents(dir.path / "c.lrc"), "words");
}

// Sixteen threads share four names, so writers also race for one final name. Threads 1, 5, 9 and
// 13 all write 1.mid with the same 1001 bytes, so the result does not depend on which rename comes
// last.
TEST_P(OutputFile, ThreadsWritingAtOnceEachGetTheirFile) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      const std::string name = std::to_string(i % 4) + ".mid";
      const std::string body(1000 + static_cast<std::size_t>(i % 4), 'a');
      EXPECT_TRUE(writeFileAtomically(dir.path.string(), name, text(body)).written());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"0.mid", "1.mid", "2.mid", "3.mid"}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(contents(dir.path / (std::to_string(i) + ".mid")),
              std::string(1000 + static_cast<std::size_t>(i), 'a'));
  }
}

// A child process writes 4 GiB of zeros (pages never touched, so they cost no
// memory) and is sent the signal as soon as its write has begun: through a
// named temporary once that name appears, through an unnamed file once the
// child holds it open. Afterwards the directory is as it was.
void interruptLongWrite(bool unnamed, int signalNumber, const ScratchDirectory& dir) {
  std::ofstream(dir.path / "big.mid") << "old";
  // The cast comes before the shift: 4 << 30 does not fit in a 32-bit int.
  constexpr std::size_t kSize = std::size_t{4} << 30;
  void* zeros = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const pid_t pid = fork();
  if (pid == 0) {
    allowUnnamedTemporaries(unnamed);
    endOnInterrupts();
    writeFileAtomically(dir.path.string(), "big.mid",
                        {static_cast<const std::uint8_t*>(zeros), kSize});
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which would
    // otherwise run or be printed a second time.
    _exit(0);
  }
  // Unmaps the parent's view; the child has its own copy of the mapping and goes on reading it.
  munmap(zeros, kSize);
  ASSERT_GT(pid, 0);
  const auto started = [&] {
    if (!unnamed) {
      for (const auto& entry : fs::directory_iterator(dir.path)) {
        if (entry.path().filename().string().rfind(".big.mid.", 0) == 0) return true;
      }
      return false;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      // The descriptor link of an unnamed file reads as a path inside its directory, so the prefix
      // identifies it. Errors are ignored because the child may close descriptors or end during
      // the scan.
      const std::string target = fs::read_symlink(entry.path(), error).string();
      if (target.rfind(dir.path.string() + "/", 0) == 0) return true;
    }
    return false;
  };
  bool sent = false;
  // Waits at least 4 seconds in all (20000 sleeps of 200 microseconds) before giving up.
  for (int i = 0; i < 20000 && !sent; ++i) {
    if (started()) {
      kill(pid, signalNumber);
      sent = true;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  int status = 0;
  // The child is reaped before the other assertions can return from here, so none is left running
  // or as a zombie.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(sent) << "the write was never seen";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before the signal";
  // The child must die of the very signal sent, so a handler that cleans up and then exits
  // normally would fail here.
  EXPECT_EQ(WTERMSIG(status), signalNumber);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"big.mid"});
  EXPECT_EQ(contents(dir.path / "big.mid"), "old");
}

TEST(OutputFileSignals, SigtermRemovesTheNamedTemporary) {
  ScratchDirectory dir;
  interruptLongWrite(false, SIGTERM, dir);
}

TEST(OutputFileSignals, SigintRemovesTheNamedTemporary) {
  ScratchDirectory dir;
  interruptLongWrite(false, SIGINT, dir);
}

// SIGKILL cannot be caught, so no handler helps here: the kernel frees the nameless file when its
// last descriptor closes.
TEST(OutputFileSignals, SigkillLeavesNothingOfAnUnnamedFile) {
  ScratchDirectory dir;
  interruptLongWrite(true, SIGKILL, dir);
}

}  // namespace
}  // namespace zum
