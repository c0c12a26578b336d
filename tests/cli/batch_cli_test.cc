// The command line for real use: batch conversion, listing, option handling,
// and interruption, through the real executable.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive/archive_file_set.h"
#include "child_process.h"
#include "cli_fixture.h"
#include "damaged_archive_writer.h"
#include "hostile_fixture.h"

namespace zum::testing {
namespace {

namespace fs = std::filesystem;

// A song of `notes` notes over four channels and a lyric line per 20 notes,
// its bytes varied by seed.
Bytes musicSong(int notes, int seed) {
  // Five bytes go in for each note, the third being the channel. The first is 6 on every third
  // note and 0 on the others; the rest stay within 4 to 23, 40 to 79 and 60 to 119 whatever the
  // seed, as long as it is not negative.
  Bytes events;
  for (int i = 0; i < notes; ++i) {
    const auto channel = static_cast<std::uint8_t>(i % 4);
    events.insert(events.end(), {static_cast<std::uint8_t>(i % 3 == 0 ? 6 : 0),
                                 static_cast<std::uint8_t>(4 + (i + seed) % 20), channel,
                                 static_cast<std::uint8_t>(40 + (i * 7 + seed) % 40),
                                 static_cast<std::uint8_t>(60 + (i + seed) % 60)});
  }
  std::vector<LyricRecord> lyrics;
  const std::string words = "Xuan ve pho nui\r";
  // One lyric record for every two notes, three time units apart. The seed shifts the starting
  // letter within the 16 characters of words, so seed 1 starts at "uan ve"; the list test relies
  // on this.
  for (int i = 0; i < notes / 2; ++i) {
    lyrics.push_back({static_cast<std::uint8_t>(words[static_cast<std::size_t>(i + seed) % words.size()]),
                      static_cast<std::uint16_t>(i * 3)});
  }
  return makeSongBlob(lyricRecords(lyrics), events);
}

// Songs 1, 2, 3 and 256 (the last of block 0) and 300 convert; 5 is damaged
// (its event part claims more bytes than its stream holds); 7 fails (a
// negative lyric length).
ArchiveWriter mixedArchive() {
  ArchiveWriter writer;
  // The number serves as seed and also sets the length (song 256 gets 40 + 6 = 46 notes), so
  // output written under the wrong number would differ from the expected file.
  for (const std::uint32_t n : {1u, 2u, 3u, 256u, 300u}) {
    writer.addSong(n, musicSong(40 + static_cast<int>(n % 50), static_cast<int>(n)));
  }
  const Bytes lyrics = lyricRecords({{0x41, 1}, {0x42, 2}});
  const Bytes events = {0x00, 0x05, 0x00, 0x3C, 0x64};
  const Bytes stream = rootStream(events);
  // The lyrics are intact and the event stream decodes to 5 bytes where its header says 500
  // (0x1F4). That claim is within what a stream of this size could give, so the damage shows up in
  // decoding and not in the header check.
  writer.addSong(5, concat(rootSection(lyrics),
                           makeSection(static_cast<std::int32_t>(stream.size()), 500, stream)));
  // 0x80000000 is the smallest 32-bit signed value. The event section behind it is well formed,
  // which leaves the lyric length as the sole cause of the failure.
  writer.addSong(7, concat(makeSection(static_cast<std::int32_t>(0x80000000u), 8, {}),
                           rootSection(events)));
  return writer;
}

class BatchCliTest : public CliTest {
 protected:
  // A directory that does not exist counts as empty, which lets the interruption test poll before
  // the program has created it. The names are sorted as text because the iterator gives them in no
  // fixed order: "256.mid" comes before "3.mid".
  std::vector<std::string> filesIn(const fs::path& directory) const {
    std::vector<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Keyed by name, so comparing two of these maps checks the set of files and their bytes at once.
  std::map<std::string, std::string> contentsOf(const fs::path& directory) const {
    std::map<std::string, std::string> contents;
    for (const std::string& name : filesIn(directory)) contents[name] = readFileBytes(directory / name);
    return contents;
  }
};

TEST_F(BatchCliTest, AllConvertsEveryPresentSongAsTheSingleSongCommandDoes) {
  writeArchive(mixedArchive());
  const ProcessResult batch = run({"--all", "--output-dir", "out", "-j", "2"});
  // One failed song makes the status 1 even though six files are written. The damaged song 5 is
  // among those files and appears in the summary, but not on the error stream.
  EXPECT_EQ(batch.exitStatus, 1) << batch.output << batch.errors;
  EXPECT_EQ(filesIn(dir.path() / "out"),
            (std::vector<std::string>{"1.mid", "2.mid", "256.mid", "3.mid", "300.mid", "5.mid"}));
  EXPECT_EQ(batch.errors, "ZUM2MIDI: song 7: Bad lyric compressed length 80000000\n");
  // The counts must add up: 5 converted, 1 damaged and 1 failed make 7 songs, and 65536 - 7 =
  // 65529 numbers are absent.
  for (const char* line : {"Songs:      7\n", "Converted:  5\n", "Damaged:    1\n", "Failed:     1\n",
                           "Absent:     65529 (numbers without a song)\n", "Failed songs:\n",
                           "      7  Bad lyric compressed length 80000000\n",
                           "Damaged songs (converted as far as they go):\n",
                           "      5  MIDI part decoded short (0x00000005 of 0x000001F4 bytes)\n"}) {
    EXPECT_NE(batch.output.find(line), std::string::npos) << line << "\nin:\n" << batch.output;
  }

  // Byte for byte what the plain command writes, with the same statuses.
  const std::map<std::uint32_t, int> statuses = {{1, 0}, {2, 0}, {3, 0}, {5, 3}, {7, 1}, {256, 0}, {300, 0}};
  // These runs write into the working directory itself, so their files lie beside "out" and do not
  // overwrite the batch results they are compared with.
  for (const auto& [number, status] : statuses) {
    const std::string name = std::to_string(number) + ".mid";
    EXPECT_EQ(run({std::to_string(number)}).exitStatus, status) << name;
    // A failed song leaves no file to compare.
    if (status == 1) continue;
    EXPECT_EQ(readFileBytes(dir.path() / "out" / name), readFileBytes(dir.path() / name)) << name;
  }
}

TEST_F(BatchCliTest, StatusIsThatOfTheWorstSongAndAbsentSongsAreNoFailure) {
  writeArchive(mixedArchive());
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string absentLine;
  };
  // Worst is not the highest number: a failure (1) outranks damage (3), which outranks success
  // (0). So 1,5,7 ends with 1 although song 5 alone would give 3. In the second row just song 1
  // exists, and the three absent numbers are reported with neighbours joined as 9-10.
  const Case cases[] = {
      {{"--songs", "1-3"}, 0, ""},
      {{"--songs=1,4,9-10"}, 0, "Absent:     3 (4, 9-10)\n"},
      {{"--songs", "5,1"}, 3, ""},
      {{"--songs", "1,5,7"}, 1, ""},
      {{"1", "4"}, 0, "Absent:     1 (4)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // The directory goes behind the selection, so the last row also shows that an option may
    // follow plain song numbers.
    arguments.insert(arguments.end(), {"--output-dir", "cases"});
    const ProcessResult result = run(arguments);
    SCOPED_TRACE(c.arguments.front());
    EXPECT_EQ(result.exitStatus, c.status) << result.output << result.errors;
    if (!c.absentLine.empty()) {
      EXPECT_NE(result.output.find(c.absentLine), std::string::npos) << result.output;
    }
    // Each case starts without the output of the one before.
    fs::remove_all(dir.path() / "cases");
  }
}

TEST_F(BatchCliTest, QuietPrintsOnlyFailuresAndVerbosePrintsEachTraceInSongOrder) {
  writeArchive(mixedArchive());
  const ProcessResult quiet = run({"--all", "-q", "--output-dir", "q"});
  EXPECT_EQ(quiet.exitStatus, 1);
  // Quiet drops the summary as well, while the failure still reaches the error stream and the
  // status.
  EXPECT_EQ(quiet.output, "");
  EXPECT_EQ(quiet.errors, "ZUM2MIDI: song 7: Bad lyric compressed length 80000000\n");

  // With three workers the songs may finish in any order; the trace has to come out in song order
  // all the same.
  const ProcessResult verbose = run({"--songs", "1-3", "--verbose", "-j", "3", "--output-dir", "v"});
  EXPECT_EQ(verbose.exitStatus, 0);
  // Each song's trace as the plain command prints it after its title.
  std::string expected;
  for (const char* number : {"1", "2", "3"}) {
    std::string single = run({number}).output;
    // The plain command prints the title before its trace, and the batch output is expected to
    // have none between songs, so it is cut off here.
    expected += single.substr(kTitle.size());
  }
  // Just the beginning is compared, because more text may follow the traces.
  EXPECT_EQ(verbose.output.substr(0, expected.size()), expected);
}

TEST_F(BatchCliTest, SkipExistingLeavesFilesThatAreThere) {
  writeArchive(mixedArchive());
  // The planted file holds text that no conversion would produce, so overwriting it would show.
  // The stream is a temporary and is closed, with its text written out, before the program starts.
  fs::create_directory(dir.path() / "out");
  { std::ofstream(dir.path() / "out" / "2.mid") << "kept"; }
  const ProcessResult result = run({"--songs", "1-3", "--skip-existing", "--output-dir", "out"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(readFileBytes(dir.path() / "out" / "2.mid"), "kept");
  EXPECT_EQ(filesIn(dir.path() / "out"), (std::vector<std::string>{"1.mid", "2.mid", "3.mid"}));
  EXPECT_NE(result.output.find("Skipped:    1 (output already there)\n"), std::string::npos);
}

TEST_F(BatchCliTest, InterruptedRunStopsCleanlyAndResumesToTheSameFiles) {
  ArchiveWriter writer;
  // More songs than the workers may run ahead of the reporting (512 per worker).
  constexpr std::uint32_t kSongs = 1500;
  for (std::uint32_t n = 1; n <= kSongs; ++n) writer.addSong(n, musicSong(30, static_cast<int>(n)));
  writeArchive(writer);
  // An uninterrupted run provides the files that the interrupted and resumed one must match in the
  // end.
  ASSERT_EQ(run({"--all", "-q", "--output-dir", "whole"}).exitStatus, 0);

  // The verbose trace goes into a pipe that nobody reads at first, so the run
  // stalls a little way in; then it is interrupted and the pipe drained.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Both strings are built before the fork, so the child has little to do but redirect its output,
  // change directory and start the program.
  const std::string program = converterPath();
  const std::string directory = dir.path().string();
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard output becomes the write end of the pipe. The child closes both original
    // descriptors, since a read end kept open there would hide the parent's closing of its own.
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // 127 is the shell's status for a command that could not be started; it differs from the 130
    // expected below, so a failed start cannot pass as an interruption.
    if (chdir(directory.c_str()) != 0) _exit(127);
    // A single worker keeps the run from getting far ahead of the blocked trace. The cast matters
    // because execl takes variable arguments and needs its end mark to be a pointer.
    execl(program.c_str(), program.c_str(), "--all", "--verbose", "-j", "1", "--output-dir", "part",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent holds a write end of its own, the read loop below would never see the end of
  // the pipe.
  close(pipeFds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The first file shows that conversion has begun. The deadline keeps a program that writes
  // nothing from hanging the test; the checks after the run then report it.
  while (filesIn(dir.path() / "part").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives the program time to fill the pipe and block in writing, so that the signal arrives in
  // the middle of the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGINT);
  std::string output;
  char chunk[65536];
  // The pipe has to be drained before waitpid: a child blocked on a full pipe cannot exit, and
  // each process would wait for the other. Reading ends when the child's write end is closed.
  for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
    output.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The program has to catch the signal and exit by itself; death by the signal would fail here.
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(output.find("Interrupted after "), std::string::npos);
  EXPECT_NE(output.find("run again with --skip-existing to resume"), std::string::npos);

  const std::vector<std::string> part = filesIn(dir.path() / "part");
  EXPECT_GT(part.size(), 0u);
  // Had the run finished all its songs before the signal, there would be nothing to resume and the
  // test would prove nothing.
  EXPECT_LT(part.size(), kSongs);
  // A leading dot marks an output file still being written; an interrupted run must not leave one
  // behind.
  for (const std::string& name : part) EXPECT_EQ(name.front() == '.', false) << "temporary " << name;

  const ProcessResult resumed = run({"--all", "--skip-existing", "--output-dir", "part"});
  EXPECT_EQ(resumed.exitStatus, 0);
  // The number skipped must equal the number of files found after the interruption, so none of
  // them was converted a second time.
  EXPECT_NE(resumed.output.find("Skipped:    " + std::to_string(part.size())), std::string::npos);
  // Skipped files are kept as they are, so a half-written one would show as a difference here.
  // Comparing inside EXPECT_TRUE keeps a failure from printing the bytes of 1500 files.
  EXPECT_TRUE(contentsOf(dir.path() / "part") == contentsOf(dir.path() / "whole"));
}

TEST_F(BatchCliTest, ListShowsEveryPresentSongInEachFormat) {
  writeArchive(mixedArchive());
  const ProcessResult json = run({"--list", "--format=json"});
  EXPECT_EQ(json.exitStatus, 1);  // song 7 cannot be converted
  const auto songs = nlohmann::json::parse(json.output);
  ASSERT_EQ(songs.size(), 7u);
  std::vector<std::uint32_t> numbers;
  // Rows come in number order with the absent numbers left out, so positions 3 and 4 below are
  // songs 5 and 7.
  for (const auto& song : songs) numbers.push_back(song["song"]);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3, 5, 7, 256, 300}));
  const auto& first = songs[0];
  EXPECT_EQ(first["file"], "QENMUS00.KBX");
  EXPECT_EQ(first["offset"], kFirstSongOffset);
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["lyric_characters"], 20);  // 41 notes, 20 lyric records
  EXPECT_EQ(first["events"], 82);            // every note-on and its note-off
  EXPECT_EQ(first["first_lyric_line"], "uan ve pho nui");
  EXPECT_EQ(songs[3]["status"], "damaged");
  EXPECT_EQ(songs[4]["status"], "failed");
  EXPECT_EQ(songs[4]["reason"], "Bad lyric compressed length 80000000");

  const ProcessResult tsv = run({"--list", "--format", "tsv", "--songs", "1-3"});
  EXPECT_EQ(tsv.exitStatus, 0);
  std::vector<std::string> lines;
  // Splits the output at line ends. Text without a final newline is not counted, so a last row
  // left unterminated would make the size check fail.
  for (std::size_t at = 0, end; (end = tsv.output.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(tsv.output.substr(at, end - at));
  }
  // One heading line and three songs.
  ASSERT_EQ(lines.size(), 4u);
  // 13 tabs make 14 columns, in the heading as well as in the rows, so empty fields must keep
  // their tabs.
  for (const std::string& line : lines) EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 13) << line;
  // The 16 characters are the song number, a tab, the 12-character file name, a tab and the first
  // digit of the third column.
  EXPECT_EQ(lines[1].substr(0, 16), "1\tQENMUS00.KBX\t3");

  const ProcessResult text = run({"--list", "2"});
  // Song 7 is not in the selection, so its failure does not affect the status.
  EXPECT_EQ(text.exitStatus, 0);
  EXPECT_NE(text.output.find("1 songs listed"), std::string::npos) << text.output;
}

// A row is never cut short, however long the song's first lyric line.
TEST_F(BatchCliTest, ListShowsALongFirstLineWhole) {
  std::vector<LyricRecord> lyrics;
  for (int i = 0; i < 1500; ++i) {
    // No record holds a carriage return, so the 1500 letters form a single lyric line.
    lyrics.push_back({static_cast<std::uint8_t>('a' + i % 26), static_cast<std::uint16_t>(i + 1)});
  }
  const Bytes events = {0x00, 0x05, 0x00, 0x3C, 0x64};
  ArchiveWriter writer;
  writer.addSong(1, makeSongBlob(lyricRecords(lyrics), events));
  writeArchive(writer);
  std::string line;
  for (int i = 0; i < 1500; ++i) line += static_cast<char>('a' + i % 26);
  for (const char* format : {"text", "tsv"}) {
    const ProcessResult result = run({"--list", std::string("--format=") + format});
    EXPECT_EQ(result.exitStatus, 0);
    // The newline directly behind the letters proves that the line is complete and that it is the
    // last field of the row in both formats.
    EXPECT_NE(result.output.find(line + "\n"), std::string::npos) << format;
  }
}

TEST_F(BatchCliTest, HelpVersionAndUsageErrorsFollowGnuConventions) {
  const ProcessResult help = run({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.output.find("Usage: ZUM2MIDI [OPTIONS] [songNumber...]"), std::string::npos);
  EXPECT_EQ(help.errors, "");
  const ProcessResult version = run({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output, "ZUM2MIDI 1.2.0\n");

  // Every one of these must end with status 2 and nothing on standard output. The first entry
  // names its type so that the element type of the list can be deduced; the others are plain
  // braces. The last one gives a directory but selects no songs.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--all", "--jobs", "0"}, {"--all", "--bogus"}, {"--songs", "0-3"},
        {"--songs", "5-2"}, {"--format", "xml", "--list"}, {"--quiet", "--verbose", "--all"},
        {"--output-dir", "x"}}) {
    const ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitStatus, 2) << arguments.back();
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors.rfind("ZUM2MIDI: ", 0), 0u) << result.errors;
    EXPECT_NE(result.errors.find("Try 'ZUM2MIDI --help'"), std::string::npos);
  }
  // Not options: song-number texts for the plain command.
  EXPECT_EQ(run({"--bogus"}).output, kTitle + "Song number text \"--bogus\" has no digits\n"
                                              "Unable to extract song --bogus\n");
  EXPECT_EQ(run({"-5"}).output,
            kTitle + "Song number -5 is out of range (1 to 65536)\nUnable to extract song -5\n");
}

TEST_F(BatchCliTest, DataFilesInAnotherLetterCaseAreFoundWithOptions) {
  writeArchive(mixedArchive());
  fs::create_directory(dir.path() / "disc");
  // The data file now differs from the expected name in letter case as well as in directory, so it
  // is found just when --archive is followed and case is ignored.
  fs::rename(dir.path() / "QENMUS00.KBX", dir.path() / "disc" / "qenmus00.kbx");
  const ProcessResult single = run({"--archive", "disc", "--output-dir", "disc", "2"});
  EXPECT_EQ(single.exitStatus, 0) << single.output;
  EXPECT_TRUE(fs::exists(dir.path() / "disc" / "2.mid"));
  EXPECT_EQ(single.output.rfind(kTitle, 0), 0u);

  const ProcessResult all = run({"--archive", "disc", "--all", "-q", "--output-dir", "out"});
  EXPECT_EQ(all.exitStatus, 1);  // song 7
  // Seven songs less the failed one; the damaged song 5 still gives a file.
  EXPECT_EQ(filesIn(dir.path() / "out").size(), 6u);

  const ProcessResult missing = run({"--archive", "nowhere", "--all"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.errors,
            "ZUM2MIDI: nowhere: Unable to open file QENMUS00.KBX: No such file or directory\n");
}

// Block 1 (songs 257 to 512) lies in QENMUS01.KBX. When that file is there
// but cannot be read, no one can tell which of its numbers hold songs: all
// of them fail with the file's name and the reason, none is a number without
// a song.
TEST_F(BatchCliTest, SongsOfADataFileThatCannotBeReadFailWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* reason;
    ChildOptions options;
  };
  // Builds a damage step that puts something else in the place of the data file. The inner
  // function keeps its own copy of make, because it is called after replaceWith has returned.
  const auto replaceWith = [](const std::function<void(const fs::path&)>& make) {
    return [make](const fs::path& d) {
      fs::remove(d / "QENMUS01.KBX");
      make(d / "QENMUS01.KBX");
    };
  };
  ChildOptions unprivileged;
  // Root may read a file whatever its permission bits say, so the permission case needs a child
  // that runs as another user.
  unprivileged.asUnprivilegedUser = true;
  const std::vector<Case> cases = {
      {"a directory", replaceWith([](const fs::path& p) { fs::create_directory(p); }), "Is a directory", {}},
      {"a FIFO", replaceWith([](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }),
       "Not a regular file", {}},
      {"no permission", [](const fs::path& d) { fs::permissions(d / "QENMUS01.KBX", fs::perms::none); },
       "Permission denied", unprivileged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing to another user takes root, so without it the permission case is left out.
    if (c.options.asUnprivilegedUser && !runningAsRoot()) continue;
    fs::remove_all(dir.path() / "out");
    ArchiveWriter writer;
    writer.addSong(1, musicSong(30, 1));
    writer.addSong(257, musicSong(30, 2));
    writer.addSong(258, musicSong(30, 3));
    // Moves block 1 to the start of the second file's span, while song 1 stays in QENMUS00.KBX and
    // must still convert.
    writer.placeBlock(1, kArchiveFileSpan);
    writeArchive(writer);
    if (c.damage) c.damage(dir.path());
    // The other user has to create "out" in this directory, which belongs to the user running the
    // test.
    if (c.options.asUnprivilegedUser) fs::permissions(dir.path(), fs::perms::all);
    const std::string unreadable = std::string("Unable to open file QENMUS01.KBX: ") + c.reason;

    const ChildResult list = runChild(converterPath(), {"--list", "-j", "1"}, dir.path(), c.options);
    EXPECT_EQ(list.exitStatus, 1) << list.output << list.errors;
    EXPECT_NE(list.output.find("  257  QENMUS01.KBX"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("failed: " + unreadable + "\n"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("  512  QENMUS01.KBX"), std::string::npos) << list.output;
    // Song 1 and the 256 numbers of block 1 make 257 rows, and 65536 - 257 = 65279. Numbers such
    // as 300 that never had a song count as failed here, since the block's table cannot be read.
    EXPECT_NE(list.output.find("257 songs listed, 65279 numbers without a song\n"), std::string::npos)
        << list.output;

    const ChildResult all =
        runChild(converterPath(), {"--all", "--output-dir", "out"}, dir.path(), c.options);
    EXPECT_EQ(all.exitStatus, 1) << all.output << all.errors;
    std::string errors;
    // One line for each number of the block, in ascending order and with nothing between, however
    // many workers ran.
    for (int song = 257; song <= 512; ++song) {
      errors += "ZUM2MIDI: song " + std::to_string(song) + ": " + unreadable + "\n";
    }
    EXPECT_EQ(all.errors, errors);
    for (const std::string line : {"Converted:  1\n", "Failed:     256\n",
                                   "Absent:     65279 (numbers without a song)\n"}) {
      EXPECT_NE(all.output.find(line), std::string::npos) << line << all.output;
    }
    // The next round writes a regular file under this name, which a directory or FIFO left there
    // would prevent.
    if (c.damage) fs::remove_all(dir.path() / "QENMUS01.KBX");
  }
}

// A sparse archive whose index claims a song of 768 MiB: every mode refuses it
// at once with the same reason, reading nothing of it.
TEST_F(BatchCliTest, ClaimedLengthsAboveTheSizeLimitAreRefusedInEveryMode) {
  DamagedArchiveWriter writer;
  writer.addSong(1, musicSong(30, 1));
  // Song 256 is the last of its block, so its length comes from its own headers: 12 + 0x30000000
  // for the lyrics and 12 + 0 for the events give the 0x30000018 in the reason.
  writer.addSong(256, concat(makeSection(0x30000000, 1, {}), makeSection(0, 0, {})));
  // The byte lies beyond the end of the claimed song, so the refusal is due to the size limit and
  // not to a data file that ends too early.
  writer.putRaw(0x3FFF0000, Bytes{1});  // QENMUS00.KBX: 1 GiB, nearly all holes
  writeArchive(writer);
  const std::string reason =
      "Song 00256 is 0x30000018 bytes long, above the limit of 268435456 bytes";

  const ProcessResult list = run({"--list", "--format=tsv"});
  EXPECT_EQ(list.exitStatus, 1) << list.output;
  EXPECT_NE(list.output.find("\tfailed\t" + reason + "\t"), std::string::npos) << list.output;
  const ProcessResult all = run({"--all", "-q", "--output-dir", "out"});
  EXPECT_EQ(all.exitStatus, 1);
  EXPECT_EQ(all.errors, "ZUM2MIDI: song 256: " + reason + "\n");
  // The plain command gives the reason on standard output, where batch mode uses the error stream.
  const ProcessResult single = run({"256"});
  EXPECT_EQ(single.exitStatus, 1);
  EXPECT_NE(single.output.find(reason + "\n"), std::string::npos) << single.output;
}

}  // namespace
}  // namespace zum::testing
