// The option modes under conditions that used to lose files, abort or hide
// a failure: a song's files written together, resource limits, standard
// output that cannot be written, and the messages of these modes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "cli_fixture.h"
#include "hostile_fixture.h"

namespace zum::testing {
namespace {

namespace fs = std::filesystem;

// Songs 1..count, each with the sample lyrics and a few notes.
ArchiveWriter smallArchive(std::uint32_t count) {
  ArchiveWriter writer;
  for (std::uint32_t n = 1; n <= count; ++n) {
    writer.addSong(n, songWithEvents(concat(eventRecord(0, 0, 0xC0, static_cast<std::uint8_t>(n % 100), 0),
                                            eventRecord(10, 20, 0x00, 60, 90))));
  }
  return writer;
}

class OptionModesCli : public CliTest {
 protected:
  std::vector<std::string> filesIn(const fs::path& directory) const {
    std::vector<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The program run by /bin/sh with `redirect` after its arguments.
  ProcessResult runRedirected(const std::vector<std::string>& arguments, const std::string& prefix,
                              const std::string& redirect) {
    std::vector<std::string> shell = {"-c", prefix + " exec \"$0\" \"$@\" " + redirect,
                                      converterPath()};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return runProgram("/bin/sh", shell, dir.path());
  }
};

// ---- a song's files together ----

TEST_F(OptionModesCli, ASongsFilesAppearTogetherAndAResumeMakesTheMissingOnes) {
  writeArchive(smallArchive(2));
  fs::create_directory(dir.path() / "1.lrc");  // the LRC file cannot be written
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--songs", "1", "--lrc=words"}, {"--lrc=words", "1"}}) {
    const ProcessResult failed = run(arguments);
    SCOPED_TRACE(arguments.front());
    EXPECT_EQ(failed.exitStatus, 1) << failed.output << failed.errors;
    EXPECT_EQ(outputFiles(), std::vector<std::string>{"1.lrc"}) << "1.mid left without its .lrc";
  }
  fs::remove(dir.path() / "1.lrc");

  // Song 2's MIDI file is there from an earlier run without --lrc.
  ASSERT_EQ(run({"2"}).exitStatus, 0);
  const ProcessResult resumed = run({"--songs", "1-2", "--lrc", "--skip-existing"});
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.errors;
  EXPECT_EQ(outputFiles(), (std::vector<std::string>{"1.lrc", "1.mid", "2.lrc", "2.mid"}));
  EXPECT_NE(resumed.output.find("Skipped:    0 (output already there)\n"), std::string::npos)
      << resumed.output;
  const ProcessResult again = run({"--songs", "1-2", "--lrc", "--skip-existing"});
  EXPECT_NE(again.output.find("Skipped:    2 (output already there)\n"), std::string::npos)
      << again.output;
}

TEST_F(OptionModesCli, ASongWithoutLyricsGetsNoLrcFile) {
  ArchiveWriter writer;
  writer.addSong(1, makeSongBlob({}, sampleEvents()));
  writeArchive(writer);
  const ProcessResult result = run({"--songs", "1", "--lrc", "--output-dir", "out"});
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  EXPECT_EQ(filesIn(dir.path() / "out"), std::vector<std::string>{"1.mid"});
}

// ---- resource limits ----

#ifndef ZUM_SANITIZED
// A small address space: more workers asked for than it can hold threads, and
// songs whose parts take tens of megabytes. The run ends with a status, never
// an abort; within the budget every song is converted.
TEST_F(OptionModesCli, ASmallAddressSpaceGivesAStatusNotAnAbort) {
  // 12 MiB of notes in the event part, 7 MB of song.
  Bytes notes;
  for (int i = 0; notes.size() + 5 <= (std::size_t{12} << 20); ++i) {
    const Bytes record = eventRecord(0, static_cast<std::uint8_t>(4 + i % 5), static_cast<std::uint8_t>(i % 4),
                                     static_cast<std::uint8_t>(40 + i % 13), 100);
    notes.insert(notes.end(), record.begin(), record.end());
  }
  const Bytes large = makeSongBlob(lyricRecords({{0x41, 1}}), notes);
  ArchiveWriter writer = smallArchive(100);
  for (const std::uint32_t n : {201u, 202u, 203u}) writer.addSong(n, large);
  writeArchive(writer);

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    rlim_t addressSpace;
    int status;
    std::string errors;  // standard error starts with this
  };
  const Case cases[] = {
      {"more workers than threads fit", {"--songs", "1-100", "-j", "64", "-q", "--output-dir", "a"},
       150'000'000, 0, ""},
      {"listing with more workers than threads fit", {"--list", "--songs", "1-100", "-j", "64"},
       150'000'000, 0, ""},
      {"large songs take turns", {"--songs", "201-203", "-j", "3", "-q", "--output-dir", "b"},
       150'000'000, 0, ""},
      {"large songs listed in turns", {"--list", "--songs", "201-203", "-j", "3"}, 150'000'000, 0, ""},
      {"songs larger than the address space", {"--songs", "201-203", "-j", "3", "-q", "--output-dir", "c"},
       40'000'000, 1, "ZUM2MIDI: song 201: Not enough memory"},
      // The listing holds a song and its decoded parts, not its tracks.
      {"listing songs larger than the address space", {"--list", "--songs", "201-203", "-j", "3"},
       24'000'000, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.limits = {{RLIMIT_AS, c.addressSpace}};
    const ChildResult result = runChild(converterPath(), c.arguments, dir.path(), options);
    EXPECT_EQ(result.signal, 0) << result.errors;
    EXPECT_EQ(result.exitStatus, c.status) << result.errors;
    EXPECT_EQ(result.errors.substr(0, c.errors.size()), c.errors);
  }
  EXPECT_EQ(filesIn(dir.path() / "a").size(), 100u);
  EXPECT_EQ(filesIn(dir.path() / "b"), (std::vector<std::string>{"201.mid", "202.mid", "203.mid"}));
  EXPECT_EQ(filesIn(dir.path() / "c"), std::vector<std::string>{});
}
#endif

// No thread can be made at all (a process limit of the user): the work is
// done on the main thread.
TEST_F(OptionModesCli, ARunWithoutThreadsStillConvertsEverySong) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to run the program as another user with a process limit";
#ifdef ZUM_SANITIZED
  GTEST_SKIP() << "LeakSanitizer needs a thread of its own at exit, which the process limit refuses";
#endif
  writeArchive(smallArchive(20));
  fs::permissions(dir.path(), fs::perms::all);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--all", "-j", "4", "-q", "--output-dir", "out"},
        {"--list", "-j", "4", "--format=tsv"}}) {
    SCOPED_TRACE(arguments.front());
    ChildOptions options;
    options.asUnprivilegedUser = true;
    options.limits = {{RLIMIT_NPROC, 1}};
    const ChildResult result = runChild(converterPath(), arguments, dir.path(), options);
    EXPECT_EQ(result.signal, 0) << result.errors;
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
  }
  EXPECT_EQ(filesIn(dir.path() / "out").size(), 20u);
}

// ---- standard output that cannot be written ----

TEST_F(OptionModesCli, StandardOutputThatCannotBeWrittenIsAFailure) {
  writeArchive(smallArchive(60));
  struct Case {
    const char* name;
    std::string prefix;
    std::string redirect;
    std::string reason;
  };
  const Case cases[] = {
      {"full disk", "", "> /dev/full", "No space left on device"},
      {"closed", "", ">&-", "Bad file descriptor"},
      {"file size limit", "ulimit -f 1;", "> listed.txt", "File too large"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--list"}, {"--list", "--format=json"},
          {"--all", "--verbose", "--output-dir", "out"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + arguments.back());
      const ProcessResult result = runRedirected(arguments, c.prefix, c.redirect);
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(result.errors, "ZUM2MIDI: standard output: " + c.reason + "\n");
    }
  }
  // The plain command keeps its status: its console text is a report, and
  // the MIDI file is written.
  EXPECT_EQ(runRedirected({"1"}, "", "> /dev/full").exitStatus, 0);
}

TEST_F(OptionModesCli, HelpAndVersionThatCannotBeWrittenAreAFailure) {
  for (const char* option : {"--help", "--version"}) {
    for (const auto& [redirect, reason] :
         {std::pair<std::string, std::string>{"> /dev/full", "No space left on device"},
          {">&-", "Bad file descriptor"}}) {
      SCOPED_TRACE(std::string(option) + " " + redirect);
      const ProcessResult result = runRedirected({option}, "", redirect);
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(result.errors, "ZUM2MIDI: standard output: " + reason + "\n");
    }
    EXPECT_EQ(run({option}).exitStatus, 0);
  }
}

// ---- messages ----

TEST_F(OptionModesCli, OptionErrorsAndOutputLinesNameWhatWasGivenEscaped) {
  writeArchive(smallArchive(3));
  fs::create_directory_symlink("nowhere", dir.path() / "dangling");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string errors;  // exactly, unless empty
  };
  const std::string tryHelp = "Try 'ZUM2MIDI --help' for more information.\n";
  const Case cases[] = {
      {{"--lyrics=", "--all"}, 2, "ZUM2MIDI: --lyrics: the value after '=' is empty\n" + tryHelp},
      {{"--all", "--output-dir="}, 2, "ZUM2MIDI: --output-dir: the value after '=' is empty\n" + tryHelp},
      {{"--all", "--output-dir", "dangling"}, 1,
       "ZUM2MIDI: Output directory dangling is a symbolic link to nothing (nowhere)\n"},
      {{"--output-dir", "dangling", "1"}, 1,
       "ZUM2MIDI: Output directory dangling is a symbolic link to nothing (nowhere)\n"},
      {{"--list", "--format=\x1B[2J"}, 2, "ZUM2MIDI: --format: \\x1B[2J not in {text,tsv,json}\n" + tryHelp},
      {{"--songs", "1,\x1B[2J"}, 2,
       "ZUM2MIDI: --songs: invalid song list item \"\\x1B[2J\" (expected numbers 1 to 65536 or "
       "ranges such as 1-500, separated by commas)\n" + tryHelp},
      {{"--archive", "\x1B[2J", "--all"}, 1,
       "ZUM2MIDI: \\x1B[2J: Unable to open file QENMUS00.KBX: No such file or directory\n"},
      {{"--all", "\x1B[2J"}, 2,
       "ZUM2MIDI: \"\\x1B[2J\" is not a song number from 1 to 65536\n" + tryHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    const ProcessResult result = run(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status) << result.errors;
    if (!c.errors.empty()) {
      EXPECT_EQ(result.errors, c.errors);
    }
    EXPECT_EQ(result.errors.find('\x1B'), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("ZUM2MIDI: "), std::string::npos);
  }

  // The summary's "Output:" line names the directory escaped.
  const ProcessResult converted = run({"--songs", "0000002", "--output-dir", "out\x1B[2J"});
  EXPECT_EQ(converted.exitStatus, 0) << converted.errors;
  EXPECT_TRUE(fs::exists(dir.path() / "out\x1B[2J" / "2.mid"));
  EXPECT_NE(converted.output.find("Output:     out\\x1B[2J ("), std::string::npos) << converted.output;
  EXPECT_EQ(converted.output.find('\x1B'), std::string::npos);

  const ProcessResult help = run({"--help"});
  EXPECT_NE(help.output.find("further song numbers without an option are ignored"), std::string::npos);
}

// An output directory that cannot take files stops the batch at once, with
// one message, whatever the number of songs.
TEST_F(OptionModesCli, AnOutputDirectoryThatCannotBeWrittenStopsTheBatchOnce) {
  writeArchive(smallArchive(50));
  fs::create_directory(dir.path() / "locked");
  fs::permissions(dir.path() / "locked", fs::perms(0555));
  ChildOptions options;
  if (runningAsRoot()) {
    options.asUnprivilegedUser = true;
    fs::permissions(dir.path(), fs::perms::all);
  }
  const ChildResult result = runChild(converterPath(), {"--all", "-j", "4", "--output-dir", "locked"},
                                      dir.path(), options);
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
  EXPECT_EQ(result.errors.rfind("ZUM2MIDI: locked: Cannot open output file ", 0), 0u) << result.errors;
  EXPECT_NE(result.errors.find(": Permission denied; stopped at song "), std::string::npos);
  EXPECT_NE(result.output.find("the output directory cannot take files"), std::string::npos);
  EXPECT_EQ(filesIn(dir.path() / "locked"), std::vector<std::string>{});
}

// A listing run with arguments whose rows go into a pipe that nobody reads at
// first, so that it stalls a little way in blocked on its standard output;
// then it gets signalNumber and, a little later, the pipe is drained.
ProcessResult interruptedListing(const fs::path& directory, const std::vector<std::string>& arguments,
                                 int signalNumber) {
  ProcessResult result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  const std::string program = converterPath();
  std::vector<const char*> argv = {program.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (chdir(directory.c_str()) != 0) _exit(127);
    execv(program.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(pipeFds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(pid, signalNumber);
  // The program meets the signal while still blocked, not once the pipe
  // has room again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char chunk[65536];
  for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
    result.output.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

// A text listing stopped by SIGINT, SIGTERM or SIGHUP says so in its last
// line and ends with 128 + the signal's number.
TEST_F(OptionModesCli, AnInterruptedListingSaysItWasCutShort) {
  writeArchive(smallArchive(1500));
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    const ProcessResult result = interruptedListing(dir.path(), {"--list", "-j", "1"}, signalNumber);
    EXPECT_EQ(result.exitStatus, 128 + signalNumber);
    const std::string& output = result.output;
    ASSERT_GT(output.size(), 2u);
    const std::size_t lastLine = output.rfind('\n', output.size() - 2);
    const std::string last = output.substr(lastLine + 1);
    EXPECT_NE(last.find(" songs listed, "), std::string::npos) << last;
    EXPECT_NE(last.find(" (interrupted: "), std::string::npos) << last;
    EXPECT_NE(last.find(" of 1500 songs)\n"), std::string::npos) << last;
  }
}

// The signal arrives while the listing waits on its full pipe: no row written
// before it may be lost, and what was listed stays one valid JSON array of
// the first songs in order.
TEST_F(OptionModesCli, AnInterruptedJsonListingLosesNoRow) {
  // Rows of many lengths, as lyric lines of many lengths make them, so that
  // the stream's buffer is part full when the signal comes.
  ArchiveWriter writer;
  for (std::uint32_t n = 1; n <= 1500; ++n) {
    std::vector<LyricRecord> line;
    for (std::uint16_t i = 0; i < n * 37 % 1500; ++i) line.push_back({'a', i});
    writer.addSong(n, makeSongBlob(lyricRecords(line), eventRecord(0, 20, 0x00, 60, 90)));
  }
  writeArchive(writer);
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalNumber);
    const ProcessResult result =
        interruptedListing(dir.path(), {"--list", "--format=json", "-j", "1"}, signalNumber);
    EXPECT_EQ(result.exitStatus, 128 + signalNumber);
    const auto rows = nlohmann::json::parse(result.output, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << result.output.substr(0, 200);
    EXPECT_GT(rows.size(), 0u);
    EXPECT_LT(rows.size(), 1500u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["song"], i + 1);
  }
}

// Next to an archive whose names are in lower case, the plain command keeps
// its console text and says on standard error how to read it.
TEST_F(OptionModesCli, ThePlainCommandPointsAtAnArchiveInAnotherLetterCase) {
  writeArchive(smallArchive(2));
  fs::rename(dir.path() / "QENMUS00.KBX", dir.path() / "qenmus00.kbx");
  const ProcessResult result = run({"1"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.output, kTitle + "Unable to open file QENMUS00.KBX\nUnable to extract song 1\n");
  EXPECT_EQ(result.errors,
            "QENMUS00.KBX: No such file or directory\n"
            "ZUM2MIDI: found qenmus00.kbx, the archive under another letter case; "
            "`ZUM2MIDI --archive . songNumber` reads it\n");
  EXPECT_EQ(run({"--archive", ".", "1"}).exitStatus, 0);
}

}  // namespace
}  // namespace zum::testing
