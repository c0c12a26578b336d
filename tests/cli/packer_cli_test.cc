// End-to-end runs of MIDI2ZUM: what it refuses, how it commits an archive,
// and that ZUM2MIDI reads back what it wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_writer.h"
#include "child_process.h"
#include "common/bytes.h"
#include "process.h"

namespace zum::testing {
namespace {

// The name passed to pathSetting and the macro beside it are spelled alike; the build has to
// define both macros as the programs' paths, or this does not compile.
std::string packerPath() { return pathSetting("MIDI2ZUM_EXE", MIDI2ZUM_EXE); }
std::string converterPath() { return pathSetting("ZUM2MIDI_EXE", ZUM2MIDI_EXE); }

// Writes a MIDI variable-length number: seven bits to a byte, highest group first, with the top
// bit set on every byte but the last. 200 (0xC8) gives 0x48 first, then 0x81 is put before it, so
// the output is 81 48. Zero still gives one byte, 00. Values must stay below 2^28 to fit the four
// bytes a MIDI file allows.
void appendVariable(std::string& out, std::uint32_t value) {
  std::string bytes(1, static_cast<char>(value & 0x7F));
  while ((value >>= 7) != 0) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
  out += bytes;
}

// A track's events: delta, then the event's bytes.
struct TrackBuilder {
  // Holds bare events only; midiFile adds the chunk header and the end-of-track event.
  std::string bytes;
  // delta counts ticks from the event before, so the order of calls is the order in time. data
  // must begin with its own status byte, since nothing here relies on running status. Returning
  // the builder lets calls be chained.
  TrackBuilder& event(std::uint32_t delta, const std::string& data) {
    appendVariable(bytes, delta);
    bytes += data;
    return *this;
  }
  // The text's length is itself a variable-length number, so 128 bytes or more take a longer
  // length field. meta(0, 0x03, "A") appends 00 FF 03 01 41.
  TrackBuilder& meta(std::uint32_t delta, int type, const std::string& text) {
    std::string data = {'\xFF', static_cast<char>(type)};
    appendVariable(data, static_cast<std::uint32_t>(text.size()));
    return event(delta, data + text);
  }
  // length becomes the delta of the Note Off, so the next event's delta counts from the end of
  // this note and note(0, ...) calls follow each other without a gap. note(0, 40, 48) appends 00
  // 90 28 40 30 80 28 00. key must be 0 to 127 to stay a MIDI data byte.
  TrackBuilder& note(std::uint32_t delta, int key, std::uint32_t length) {
    event(delta, std::string{'\x90', static_cast<char>(key), '\x40'});
    // The braces build the string from a list of characters, which keeps the final zero byte; a
    // plain literal would end before it.
    return event(length, std::string{'\x80', static_cast<char>(key), '\x00'});
  }
};

// Big-endian, as MIDI chunk headers need: be(96, 2) is 00 60. Bits above the requested width are
// dropped, and bytes may be at most 4, as a larger shift of a 32-bit value is undefined.
std::string be(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// One track makes a format 0 file, several make format 1. The time division is 96 ticks to a
// quarter note, so the 48-tick notes of simpleSong are eighths.
std::string midiFile(const std::vector<TrackBuilder>& tracks) {
  std::string out = "MThd" + be(6, 4) + be(tracks.size() > 1 ? 1 : 0, 2) +
                    be(static_cast<std::uint32_t>(tracks.size()), 2) + be(96, 2);
  // Each track is copied, so that the end event added below does not reach the caller's builder.
  for (TrackBuilder track : tracks) {
    // The length 3 is given because the literal ends in a zero byte that would otherwise be lost.
    // This must come before the chunk's size is taken.
    track.event(0, std::string("\xFF\x2F\x00", 3));
    out += "MTrk" + be(static_cast<std::uint32_t>(track.bytes.size()), 4) + track.bytes;
  }
  return out;
}

// A one-track song of a few notes named by title.
std::string simpleSong(const std::string& title, int notes = 3) {
  TrackBuilder track;
  track.meta(0, 0x03, title);
  // Keys run from 40 to 99 and then start again, so any number of notes stays in MIDI's range.
  // Each note takes 8 bytes, which lets a test choose the file's size by the count.
  for (int i = 0; i < notes; ++i) track.note(0, 40 + i % 60, 48);
  return midiFile({track});
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are flushed before a
  // program is started on the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

// GoogleTest makes a new fixture for each test, and with it a new dir. The programs run inside it,
// so file names can be relative and an archive packed without -o lands there.
class PackerCliTest : public ::testing::Test {
 protected:
  ProcessResult pack(const std::vector<std::string>& arguments) {
    return runProgram(packerPath(), arguments, dir.path());
  }
  // Song files in the folder, by name; data files excluded.
  std::string song(const std::string& name, const std::string& title, int notes = 3) {
    // The name is returned so that a caller can write the file and list it in one expression.
    writeFile(dir.path() / name, simpleSong(title, notes));
    return name;
  }
  // Lists every entry, folders included, so comparing the whole result also catches stray files a
  // run left behind. Sorting is needed because directory_iterator gives no fixed order.
  std::vector<std::string> names(const std::filesystem::path& folder) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The song numbers ZUM2MIDI lists in the archive of folder.
  std::string listed(const std::filesystem::path& folder) {
    const ProcessResult result =
        runProgram(converterPath(), {"--list", "--format", "tsv", "--archive", folder.string()},
                   dir.path());
    std::string numbers;
    std::istringstream lines(result.output);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      // Only rows with "ok" next to a tab count, whichever side the tab is on, so a song listed
      // with another state is left out of the result.
      if (line.find("\tok") == std::string::npos && line.find("ok\t") == std::string::npos) continue;
      // The number is the text before the first tab; two good rows for songs 1 and 2 give "1,2",
      // and none gives an empty string.
      numbers += (numbers.empty() ? "" : ",") + line.substr(0, line.find('\t'));
    }
    return numbers;
  }
  TempDir dir;
};

TEST_F(PackerCliTest, VersionIsTheProjectsOne) {
  EXPECT_EQ(pack({"--version"}).output, "MIDI2ZUM 1.2.0\n");
}

TEST_F(PackerCliTest, AnArchiveIsChangedOnlyWhenAsked) {
  song("a.mid", "A");
  song("b.mid", "B");
  ASSERT_EQ(pack({"a.mid"}).exitStatus, 0);
  const std::string before = readFileBytes(dir.path() / "QENMUS00.KBX");

  const ProcessResult refused = pack({"b.mid"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.errors, "MIDI2ZUM: . already holds an archive (QENMUS00.KBX); use --add to "
                            "add the songs to it or --replace to replace it\n");
  EXPECT_EQ(readFileBytes(dir.path() / "QENMUS00.KBX"), before);

  // Contradictory options are a usage error, status 2. The "1,2" listed after the next run also
  // shows that this one left the archive as it was.
  EXPECT_EQ(pack({"--add", "--replace", "b.mid"}).exitStatus, 2);
  ASSERT_EQ(pack({"--add", "b.mid"}).exitStatus, 0);
  EXPECT_EQ(listed(dir.path()), "1,2");
  // Replacing starts the numbers again, so b.mid is now song 1 and not 2.
  ASSERT_EQ(pack({"--replace", "b.mid"}).exitStatus, 0);
  EXPECT_EQ(listed(dir.path()), "1");
}

TEST_F(PackerCliTest, AddFindsALowerCaseArchiveAndKeepsItsNames) {
  song("a.mid", "A");
  song("b.mid", "B");
  const std::filesystem::path disc = dir.path() / "disc";
  std::filesystem::create_directory(disc);
  ASSERT_EQ(pack({"-o", "disc", "a.mid", "b.mid"}).exitStatus, 0);
  std::filesystem::rename(disc / "QENMUS00.KBX", disc / "qenmus00.kbx");

  const ProcessResult refused = pack({"-o", "disc", "a.mid"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.errors.find("(qenmus00.kbx)"), std::string::npos) << refused.errors;

  const ProcessResult added = pack({"-o", "disc", "--add", "a.mid"});
  ASSERT_EQ(added.exitStatus, 0) << added.errors;
  EXPECT_NE(added.output.find("keeping 2 existing songs"), std::string::npos) << added.output;
  // The only file is the lower-case one: the new song went into it and no second archive in upper
  // case appeared beside it.
  EXPECT_EQ(names(disc), std::vector<std::string>{"qenmus00.kbx"});
  EXPECT_EQ(listed(disc), "1,2,3");
}

TEST_F(PackerCliTest, AFolderPacksItsSongFilesInNameOrder) {
  const std::filesystem::path songs = dir.path() / "songs";
  std::filesystem::create_directory(songs);
  // The files are written out of name order, so the song numbers below come from sorting. The
  // upper-case extension counts as a song file, while the text file and the folder named sub.mid
  // do not.
  writeFile(songs / "b.KAR", simpleSong("second"));
  writeFile(songs / "a.mid", simpleSong("first"));
  writeFile(songs / "c.midi", simpleSong("third"));
  writeFile(songs / "notes.txt", "not a song");
  std::filesystem::create_directory(songs / "sub.mid");
  const ProcessResult result = pack({"songs"});
  ASSERT_EQ(result.exitStatus, 0) << result.errors;
  EXPECT_NE(result.output.find("Song 1: a.mid \"first\""), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Song 2: b.KAR \"second\""), std::string::npos);
  EXPECT_NE(result.output.find("Song 3: c.midi \"third\""), std::string::npos);
  EXPECT_NE(result.output.find("Packed 3 songs"), std::string::npos);
}

TEST_F(PackerCliTest, UnfitInputsAreRefusedWithoutReadingThem) {
  song("good.mid", "good");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.mid").c_str(), 0600), 0);
  {
    // A sparse file one byte larger than the largest song.
    const int fd = ::open((dir.path() / "huge.mid").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxSongSize + 1)), 0);
    ::close(fd);
  }
  struct Case {
    std::string input;
    std::string message;
  };
  // A FIFO without a writer would block whoever opens it for reading, and /dev/zero never ends, so
  // the file type has to be checked before any reading.
  const std::vector<Case> cases = {
      {"fifo.mid", "MIDI2ZUM: fifo.mid: cannot read: not a regular file\n"},
      {"/dev/zero", "MIDI2ZUM: /dev/zero: cannot read: not a regular file\n"},
      {"huge.mid", "MIDI2ZUM: huge.mid: cannot read: too large: 1073708033 bytes, more than the "
                   "largest song an archive holds (1073708032 bytes)\n"},
      {"missing.mid", "MIDI2ZUM: missing.mid: cannot read: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ChildOptions options;
    // Turns a program stuck on such an input into a failed check instead of a test that never
    // ends.
    options.timeoutSeconds = 20;
    const ChildResult result = runChild(packerPath(), {"good.mid", c.input}, dir.path(), options);
    EXPECT_FALSE(result.timedOut) << c.input;
    EXPECT_EQ(result.exitStatus, 1) << c.input;
    EXPECT_EQ(result.errors, c.message + "MIDI2ZUM: 1 of 2 files failed; no data file was written\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "QENMUS00.KBX")) << c.input;
  }
}

TEST_F(PackerCliTest, KeepGoingPacksWhatItCanAndNamesWhatItSkipped) {
  song("a.mid", "A");
  song("c.mid", "C");
  writeFile(dir.path() / "b.mid", "MThd broken");
  // The list mixes CRLF and LF line ends and has an empty line, none of which may become part of a
  // name or count as a file.
  writeFile(dir.path() / "list", "a.mid\r\nb.mid\n\nc.mid\n");
  const ProcessResult result = pack({"--keep-going", "--files-from", "list"});
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.errors.rfind("MIDI2ZUM: b.mid: skipped: ", 0), 0u) << result.errors;
  // The skipped file leaves no gap in the numbers: c.mid becomes song 2.
  EXPECT_NE(result.output.find("Packed 2 songs (numbers 1 to 2"), std::string::npos);
  EXPECT_NE(result.output.find("; 1 file skipped"), std::string::npos) << result.output;
  EXPECT_EQ(listed(dir.path()), "1,2");

  // From standard input, and without --keep-going: nothing written.
  std::filesystem::remove(dir.path() / "QENMUS00.KBX");
  const ProcessResult strict =
      runProgram("/bin/sh", {"-c", "'" + packerPath() + "' --files-from - < list"}, dir.path());
  EXPECT_EQ(strict.exitStatus, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "QENMUS00.KBX"));
}

TEST_F(PackerCliTest, ParallelRunsWriteTheSameArchive) {
  std::string list;
  for (int i = 0; i < 40; ++i) {
    // Songs have 1 to 7 notes and titles of their own, so songs stored in the order the workers
    // finish would change the archive's bytes.
    list += song("s" + std::to_string(100 + i) + ".mid", "song " + std::to_string(i), 1 + i % 7) + "\n";
  }
  writeFile(dir.path() / "list", list);
  ASSERT_EQ(pack({"-q", "--files-from", "list"}).exitStatus, 0);
  const std::string one = readFileBytes(dir.path() / "QENMUS00.KBX");
  const ProcessResult parallel = pack({"--replace", "-j", "4", "--files-from", "list"});
  ASSERT_EQ(parallel.exitStatus, 0);
  EXPECT_EQ(readFileBytes(dir.path() / "QENMUS00.KBX"), one);
  EXPECT_NE(parallel.output.find("Song 40: s139.mid \"song 39\""), std::string::npos);
}

TEST_F(PackerCliTest, TextFromFilesAndArgumentsIsEscaped) {
  song("a.mid", "Title\x1B[31m");
  writeFile(dir.path() / "bad\x1B.mid", "junk");
  // The bad option value ends the run with status 2, and the message must show the control
  // character as text.
  const ProcessResult result = pack({"a.mid", "bad\x1B.mid", "--first=\x07"});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.errors.find('\x07'), std::string::npos) << result.errors;
  EXPECT_NE(result.errors.find("\\x07"), std::string::npos) << result.errors;
  const ProcessResult packed = pack({"--keep-going", "a.mid", "bad\x1B.mid"});
  EXPECT_EQ(packed.output.find('\x1B'), std::string::npos) << packed.output;
  EXPECT_EQ(packed.errors.find('\x1B'), std::string::npos) << packed.errors;
  EXPECT_NE(packed.output.find("\"Title\\x1B[31m\""), std::string::npos) << packed.output;
  EXPECT_NE(packed.errors.find("bad\\x1B.mid: skipped"), std::string::npos) << packed.errors;
}

TEST_F(PackerCliTest, SignalsChangeNothing) {
  // Enough copies of one file that the run is still reading when the signal comes.
  song("a.mid", "A", 400);
  std::string list;
  for (int i = 0; i < 20000; ++i) list += "a.mid\n";
  writeFile(dir.path() / "list", list);
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    ChildOptions options;
    int polls = 0;
    options.whileRunning = [&](pid_t pid) {
      // The first 199 calls let the run go on; the 200th sends the signal.
      if (++polls < 200) return true;
      ::kill(pid, signalNumber);
      return false;
    };
    const ChildResult result =
        runChild(packerPath(), {"-q", "-j", "2", "--files-from", "list"}, dir.path(), options);
    // Either ending is accepted: a normal exit with 128 plus the number, such as 130 for SIGINT,
    // or death by the signal itself.
    EXPECT_TRUE(result.exitStatus == 128 + signalNumber || result.signal == signalNumber)
        << signalNumber << ": " << result.exitStatus << " " << result.errors;
    // No archive and no temporary file may remain, which also gives the next signal the same
    // starting folder.
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a.mid", "list"})) << signalNumber;
  }
}

TEST_F(PackerCliTest, AFileSizeLimitIsAClearError) {
  song("a.mid", "A", 2000);
  ChildOptions options;
  // The song's 2000 notes alone are 16000 bytes, well past this limit. Writing beyond it raises
  // SIGXFSZ, which kills a process by default, so the status 1 and message below need the program
  // to get the write error instead.
  options.limits.emplace_back(RLIMIT_FSIZE, 4096);
  const ChildResult result = runChild(packerPath(), {"a.mid"}, dir.path(), options);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.errors,
            "MIDI2ZUM: Cannot write output file ./QENMUS00.KBX: File too large; no data file was "
            "changed\n");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.mid"});
}

// An archive of two data files: song 1 in QENMUS00.KBX, song 257 in
// QENMUS01.KBX.
void writeTwoFileArchive(const std::filesystem::path& folder) {
  ArchiveWriter writer;
  // ASSERT_TRUE works only in a function returning void, and a failure here leaves this function,
  // not the test that called it.
  ASSERT_TRUE(writer.addSong(1, makeSongBlob(Bytes{'o', 0, 0, 0, 0x0D, 0, 0, 0}, Bytes{0, 0, 0xF7})));
  ASSERT_TRUE(writer.addSong(257, makeSongBlob(Bytes{'p', 0, 0, 0, 0x0D, 0, 0, 0}, Bytes{0, 0, 0xF7})));
  // Block 1, which holds song 257, is placed one file span in, and so falls in the second data
  // file.
  writer.placeBlock(1, kArchiveFileSpan);
  ASSERT_TRUE(writer.writeTo(folder.string()));
}

TEST_F(PackerCliTest, ACrashBetweenTheFilesOfACommitLeavesTheOldArchive) {
  writeTwoFileArchive(dir.path());
  song("a.mid", "A");
  // Song 258 joins block 1 in QENMUS01.KBX; the top table in QENMUS00.KBX
  // changes with it.
  ::setenv("ZUM_TEST_CRASH_AFTER_COMMITTED_FILES", "1", 1);
  // The child inherits the variable set just above, so it must be started before the variable is
  // removed again; otherwise the later runs would crash too.
  const ChildResult crashed =
      runChild(packerPath(), {"--add", "--first", "258", "a.mid"}, dir.path());
  ::unsetenv("ZUM_TEST_CRASH_AFTER_COMMITTED_FILES");
  // SIGKILL cannot be caught, so no cleanup ran and the folder is exactly as the interrupted
  // commit left it.
  EXPECT_EQ(crashed.signal, SIGKILL);
  EXPECT_EQ(listed(dir.path()), "1,257");
  // Converting each song checks its data as well as the tables that the listing reads.
  for (const char* number : {"1", "257"}) {
    EXPECT_EQ(runProgram(converterPath(), {number}, dir.path()).exitStatus, 0) << number;
  }

  // The same command must succeed on whatever the crash left in the folder, without any tidying
  // first.
  const ProcessResult done = pack({"--add", "--first", "258", "a.mid"});
  ASSERT_EQ(done.exitStatus, 0) << done.errors;
  EXPECT_EQ(listed(dir.path()), "1,257,258");
  for (const char* number : {"1", "257", "258"}) {
    EXPECT_EQ(runProgram(converterPath(), {number}, dir.path()).exitStatus, 0) << number;
  }
}

}  // namespace
}  // namespace zum::testing
