// `ZUM2MIDI --serve` refuses what it cannot serve before it listens.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_writer.h"
#include "child_process.h"
#include "process.h"

namespace zum {
namespace {

// Runs the real program once per case and checks its exit status and the start of its error text.
// Status 2 stands for bad options, status 1 for an archive directory without an archive.
TEST(ServeCommand, RefusesBadOptionsAndMissingArchives) {
  const testing::TempDir empty;
  const std::string program = testing::pathSetting("ZUM2MIDI_EXE", ZUM2MIDI_EXE);
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  } cases[] = {
      {{"--serve", "--listen", "localhost"},
       2,
       "ZUM2MIDI: --listen: \"localhost\" is not an IPv4 or IPv6 address (such as 127.0.0.1 or "
       "0.0.0.0)\nTry 'ZUM2MIDI --help' for more information.\n"},
      {{"--serve", "--listen", "127.0.0.1:80"}, 2, "ZUM2MIDI: --listen: \"127.0.0.1:80\""},
      {{"--port", "9000", "7"}, 2, "ZUM2MIDI: --port requires --serve\n"},
      {{"--serve", "7"}, 2, "ZUM2MIDI: --serve serves the whole archive; it takes no songs"},
      {{"--serve", "--all"}, 2, "ZUM2MIDI: --serve serves the whole archive; it takes no songs"},
      {{"--serve", "--port", "65536"}, 2, "ZUM2MIDI: --port: Value 65536 not in range"},
      {{"--serve", "--archive", empty.path().string()}, 1, "ZUM2MIDI: " + empty.path().string() + ": "},
  };
  for (const auto& c : cases) {
    // The empty directory is passed for the options cases too, so they find no archive there by
    // chance.
    const testing::ProcessResult result = testing::runProgram(program, c.arguments, empty.path());
    std::string line;
    // The joined arguments label a failure, since the checks share one loop.
    for (const std::string& argument : c.arguments) line += argument + " ";
    EXPECT_EQ(result.exitStatus, c.status) << line;
    // Compared as a prefix, so a case may stop before wording it does not want to pin down, such
    // as the reason after the directory's path.
    EXPECT_EQ(result.errors.substr(0, c.error.size()), c.error) << line << "\n" << result.errors;
    // The server prints this address once it serves, so its absence shows that the refusal came
    // first.
    EXPECT_EQ(result.output.find("Open http"), std::string::npos) << line;
  }
}

// Started from a shell in the background, a program inherits SIGINT ignored;
// Ctrl-C (SIGINT) and SIGTERM must stop the server all the same, with the
// status of the signal.
TEST(ServeCommand, StopsOnSigintOrSigtermEvenWhenStartedWithThemIgnored) {
  const testing::TempDir archive;
  // An archive with one song is written first, because a directory without one is refused, as the
  // test above shows.
  ArchiveWriter writer;
  const Bytes lyric = {'a', 0, 10, 0, 0x0D, 0, 20, 0};
  const Bytes notes = {0, 27, 0x00, 60, 90};
  writer.addSong(1, makeSongBlob(lyric, notes));
  std::string error;
  ASSERT_TRUE(writer.writeTo(archive.path().string(), error)) << error;
  const std::string program = testing::pathSetting("ZUM2MIDI_EXE", ZUM2MIDI_EXE);
  for (const int signal : {SIGINT, SIGTERM}) {
    testing::ChildOptions options;
    options.timeoutSeconds = 60;
    const auto start = std::chrono::steady_clock::now();
    options.whileRunning = [&](pid_t pid) {
      // Gives the server two seconds to start before the signal goes out. A steady clock is used,
      // so a change of the system time cannot shorten the wait.
      if (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) return true;
      ::kill(pid, signal);
      return false;
    };
    // An ignored signal stays ignored across fork and exec, so setting it in the test process
    // hands it to the child. The former handling is kept in before and put back after the run, so
    // later tests are not affected.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ::sigaction(SIGINT, &ignore, &before);
    // Port 0 takes any free port, so the test cannot clash with a server already running.
    const testing::ChildResult result =
        testing::runChild(program, {"--serve", "--port", "0", "--archive", archive.path().string()},
                          archive.path(), options);
    ::sigaction(SIGINT, &before, nullptr);
    EXPECT_FALSE(result.timedOut) << signal;
    // 128 plus the signal number, as shells report it: 130 for SIGINT and 143 for SIGTERM.
    EXPECT_EQ(result.exitStatus, 128 + signal) << result.errors;
    // Shows that the server was up when the signal came, not still starting.
    EXPECT_NE(result.output.find("Open http://127.0.0.1:"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("ZUM2MIDI: stopped; 0 requests served\n"), std::string::npos)
        << result.output;
  }
}

}  // namespace
}  // namespace zum
