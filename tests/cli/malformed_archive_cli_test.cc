// Damaged archives through the real executable, `ZUM2MIDI N` in a directory
// of its own: for each damage the console text, the status, what reached
// standard error, and what is on disk afterwards. Every run starts with an
// earlier "N.mid" in the directory, which must survive every failure.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_file_set.h"
#include "archive/song_index.h"
#include "hostile_fixture.h"
#include "memory_file_opener.h"
#include "lzw/lzw_encoder.h"

namespace zum::testing {
namespace {

namespace fs = std::filesystem;

// Runs a table of broken archives, one test per entry, and compares what the converter leaves
// behind with what the entry expects. A case goes through fixed steps: layout alters the writer
// that already holds songs 1 and 2, the archive is written, onDisk damages the written files, the
// old output file is put in place, and the child process runs. Status 1 expects that old file
// untouched, while 0 and 3 both expect a new one. The last test works in-process with memory files
// instead, since its cut has to fall between two reads.
struct MalformedCase {
  const char* name;
  // Changes to the base archive (songs 1 and 2 in block 0) before it is
  // written; the damage to the files on disk after.
  std::function<void(DamagedArchiveWriter&)> layout;
  // Either function may be null, and the test then leaves that step out.
  std::function<void(const fs::path&)> onDisk;
  // Passed as the converter's argument and also used as the stem of the output file's name, so it
  // must be valid in a file name.
  const char* song;
  int status;
  // The console text must end with this, and hold each of these.
  std::string ending;
  std::vector<std::string> holds = {};
  // Left empty, it demands that nothing at all reaches standard error.
  std::string errors = {};  // standard error, exactly
  // Has an effect only when the tests run as root, whom file permissions would not stop from
  // reading.
  bool asUnprivilegedUser = false;
};

// Closes the console text when the song could not be fetched from the archive. Cases whose song is
// read but has bad section lengths end with the message about the length instead.
std::string unable(const std::string& song) { return "Unable to extract song " + song + "\n"; }

// Writes the event part as a whole song at song 1.
std::function<void(DamagedArchiveWriter&)> song1(Bytes blob) {
  // The blob is captured by copy because the function is kept in the static table and called long
  // after song1 has returned.
  return [blob](DamagedArchiveWriter& w) { w.addSong(1, blob); };
}

// For damage in the decoded events, behind intact archive tables. The clock case, for one, repeats
// a delta of 255 in 1,100,000 records: 280,500,000 ticks in all, past the limit of 0x0FFFFF00,
// which is 268,435,200.
std::function<void(DamagedArchiveWriter&)> song1Events(const Bytes& events) {
  return song1(songWithEvents(events));
}

// The lengths go into the header as given and need not match the stream. With cl 5000 over 3
// bytes, the lyric part would end at 12 header bytes + 5000 = 0x1394, far beyond the song's data.
// The empty second section takes the place of the events.
Bytes lyricSectionOnly(std::int32_t cl, std::int32_t ul, const Bytes& stream) {
  return concat(makeSection(cl, ul, stream), makeSection(0, 0, {}));
}

// A lyric section that decodes to the sample lyrics, then the event section.
Bytes withEventSection(const Bytes& eventSection) {
  // These lengths are the true ones, so the lyric part passes and the outcome depends on
  // eventSection alone. The event header ends at 0x38 here: one stream byte takes the song to
  // 0x39, while a claimed length of 5000 would need 0x13C0.
  const Bytes stream = encodeLzw(sampleLyrics());
  return concat(makeSection(static_cast<std::int32_t>(stream.size()),
                            static_cast<std::int32_t>(sampleLyrics().size()), stream),
                eventSection);
}

// Built on the first call and then shared by the parameter range, the test names and the test
// body, so an index means the same case in all three.
const std::vector<MalformedCase>& malformedCases() {
  // The expected offsets follow from sectors of 0x800 bytes: top-table entry 0x40 points to
  // 0x20000. Block-table entries count from the block table itself, at 0x800, so entry 0x400 is
  // the song at 0xC00. A song's length is the next entry minus its own: 0x3F0 - 0x400 wraps to
  // 0xFFFFFFF0, 0x7FFFFFFF gives 0x7FFFFBFF, and 0x100000 gives 0xFFC00.
  static const std::vector<MalformedCase> cases = {
      // The data files and the index.
      {"missing first data file", nullptr, [](const fs::path& d) { fs::remove(d / "QENMUS00.KBX"); },
       "1", 1, "Unable to open file QENMUS00.KBX\n" + unable("1"), {},
       "QENMUS00.KBX: No such file or directory\n"},
      {"data file shorter than the top table", [](DamagedArchiveWriter& w) { w.truncateFile(0, 1000); },
       nullptr, "1", 1,
       "Unable to read the top table from QENMUS00.KBX (0x00000400 bytes at offset 0x00000200)\n" +
           unable("1")},
      {"top-table entry past the end of the file",
       [](DamagedArchiveWriter& w) { w.overrideTopEntry(0, 0x40); }, nullptr, "1", 1,
       "Unable to read block table 0 from QENMUS00.KBX (0x00000400 bytes at offset 0x00020000)\n" +
           unable("1")},
      {"top-table entry into a missing file",
       [](DamagedArchiveWriter& w) { w.overrideTopEntry(0, kArchiveFileSpan / kSectorSize); }, nullptr, "1",
       1, "Unable to open file QENMUS01.KBX\n" + unable("1"), {},
       "QENMUS01.KBX: No such file or directory\n"},
      // Sector 0x200000 is byte 2^32, which wraps to 0: the "block table"
      // is the start of file 0, zeros up to the top table.
      {"top-table entry wrapping to 0", [](DamagedArchiveWriter& w) { w.overrideTopEntry(0, 0x200000); },
       nullptr, "1", 1, songLine(1, 0, 0) + unable("1")},
      {"block-table entries equal", [](DamagedArchiveWriter& w) { w.overrideBlockEntry(0, 1, 0x400); },
       nullptr, "1", 1, songLine(1, kFirstSongOffset, 0) + unable("1")},
      {"block-table entries decreasing",
       [](DamagedArchiveWriter& w) { w.overrideBlockEntry(0, 1, 0x3F0); }, nullptr, "1", 1,
       songLine(1, kFirstSongOffset, 0xFFFFFFF0) +
           "Song 00001 has a negative length: its block table entries are out of order\n" +
           unable("1")},
      {"block-table entry out of the file's span",
       [](DamagedArchiveWriter& w) { w.overrideBlockEntry(0, 0, kArchiveFileSpan); }, nullptr, "1", 1,
       "Song offset too large 0x3FFF8800\n" + unable("1")},
      {"block-table entries claiming a song above the size limit",
       [](DamagedArchiveWriter& w) { w.overrideBlockEntry(0, 1, 0x7FFFFFFF); }, nullptr, "1", 1,
       songLine(1, kFirstSongOffset, 0x7FFFFBFF) +
           "Song 00001 is 0x7FFFFBFF bytes long, above the limit of 268435456 bytes\n" + unable("1")},
      {"block-table entries past the end of the file",
       [](DamagedArchiveWriter& w) { w.overrideBlockEntry(0, 1, 0x00100000); }, nullptr, "1", 1,
       "Unable to read song 00001 from QENMUS00.KBX (0x000FFC00 bytes at offset 0x00000C00)\n" +
           unable("1")},
      // Entry 255: the song's own headers give its length.
      {"entry 255 with a cut header", [](DamagedArchiveWriter& w) { w.addSong(256, Bytes{0, 0, 0}); },
       nullptr, "256", 1,
       "Unable to read the lyric section header of song 00256 from QENMUS00.KBX (0x0000000C bytes "
       "at offset 0x00000CB0)\n" + unable("256")},
      {"entry 255 with a negative length",
       [](DamagedArchiveWriter& w) { w.addSong(256, lyricSectionOnly(-5, 1, {})); }, nullptr, "256", 1,
       "The lyric section header of song 00256 holds a negative compressed length FFFFFFFB, so the "
       "song's end is unknown\n" + unable("256")},
      {"entry 255 with lengths past 32 bits",
       [](DamagedArchiveWriter& w) { w.addSong(256, makeSection(0x7FFFFFF0, 1, {})); }, nullptr, "256", 1,
       "Unable to read the event section header of song 00256 from QENMUS00.KBX (0x0000000C bytes "
       "at offset 0x80000CAC)\n" + unable("256")},
      {"entry 255 with an event header claiming gigabytes",
       [](DamagedArchiveWriter& w) {
         // Song 256 is the last of its block, with no next entry to subtract from, so its length
         // is the sum of its sections: 12 + 0 for the lyrics and 12 + 0x7FFFFF00 for the events
         // make 0x7FFFFF18. In the case before, the event header is sought at 0xCB0 + 12 +
         // 0x7FFFFFF0 = 0x80000CAC.
         w.addSong(256, concat(makeSection(0, 0, {}), makeSection(0x7FFFFF00, 1, {})));
       },
       nullptr, "256", 1,
       "Song 00256 is 0x7FFFFF18 bytes long, above the limit of 268435456 bytes\n" + unable("256")},
      // The section headers.
      {"negative CL", song1(lyricSectionOnly(-1, 4, {})), nullptr, "1", 1,
       "Getting lyric compressed length... Bad lyric compressed length FFFFFFFF\n"},
      {"negative UL", song1(lyricSectionOnly(4, -4, Bytes{1, 2, 3, 4})), nullptr, "1", 1,
       "Getting lyric uncompressed length... Bad lyric uncompressed length FFFFFFFC\n"},
      {"UL beyond what CL bytes can hold", song1(lyricSectionOnly(4, 0x7FFFFFFF, Bytes{1, 2, 3, 4})),
       nullptr, "1", 1, "Bad lyric uncompressed length 7FFFFFFF\n"},
      {"UL above the part size limit",
       song1(lyricSectionOnly(0x20000, 0x10000001, Bytes(0x20000, 0))), nullptr, "1", 1,
       "The lyric part would decode to 0x10000001 bytes, above the limit of 268435456\n"},
      {"event UL negative", song1(withEventSection(makeSection(4, -1, Bytes{1, 2, 3, 4}))), nullptr,
       "1", 1, "Getting MIDI uncompressed length... Bad MIDI uncompressed length FFFFFFFF\n"},
      {"CL running past the song", song1(lyricSectionOnly(5000, 10, Bytes{1, 2, 3})), nullptr, "1",
       1, "before the end of the lyric part at 0x00001394\n"},
      {"event CL running past the song", song1(withEventSection(makeSection(5000, 10, Bytes{1}))),
       nullptr, "1", 1,
       "Song data ends at 0x00000039, before the end of the MIDI part at 0x000013C0\n"},
      // The streams: damage gives status 3 and a file of what was decoded.
      {"code above next", song1(withEventSection(makeSection(6, 15, packCodes(std::vector<std::uint16_t>{1, 3000, 2, 4})))),
       nullptr, "1", 3, "Writing the MIDI buffer to the file... Done\n", {"Invalid code: "}},
      {"looping prefix chain",
       song1(withEventSection([] {
         std::vector<std::uint16_t> codes;
         // There are 3839 twelve-bit codes above 256, from 257 to 4095, and as many plain codes
         // are sent here before the tail. The remainder keeps each of them within 0 to 255, a
         // single byte.
         for (std::uint16_t i = 1; i <= 3839; ++i) codes.push_back(static_cast<std::uint16_t>(i % 256));
         // The tail goes back to code 257, the lowest above 256, and names it again after one
         // plain byte. Decoding has to stop with an error here rather than follow the chain
         // forever.
         codes.insert(codes.end(), {257, 0x41, 257});
         const Bytes stream = packCodes(codes);
         // The plain codes give only 3839 bytes, so with 8000 claimed the part is not yet full
         // when the tail is reached.
         return makeSection(static_cast<std::int32_t>(stream.size()), 8000, stream);
       }())),
       nullptr, "1", 3, "Writing the MIDI buffer to the file... Done\n",
       {"Fatal error during code expansion.\n"}},
      {"first code above 256",
       song1(withEventSection(makeSection(3, 10, packCodes(std::vector<std::uint16_t>{300, 65})))),
       nullptr, "1", 3, "Writing the MIDI buffer to the file... Done\n",
       {"Uncompressed MIDI sizes don't match expected: 0x0000000A actual: "}},
      {"streams of 0 bytes", song1(concat(makeSection(0, 0, {}), makeSection(0, 0, {}))), nullptr,
       "1", 0, "Writing the MIDI buffer to the file... Done\n"},
      // Eight bits hold no whole code: the stream reads as the end code,
      // whose byte fills the one byte the part may hold.
      {"stream of 1 byte", song1(withEventSection(makeSection(1, 1, Bytes{0x10}))), nullptr, "1", 0,
       "Getting MIDI uncompressed length... 0x00000001\nDecompressing the MIDI part... Done\n"
       "Converting the MIDI part to MIDI format...Done\nWriting the MIDI buffer to the file... Done\n"},
      // The decoded parts.
      {"lyric times going backwards",
       song1(makeSongBlob(lyricRecords({{'a', 500}, {'b', 300}, {'c', 0}, {'d', 100}}), sampleEvents())),
       nullptr, "1", 0, "Writing the MIDI buffer to the file... Done\n"},
      {"lyric length not a multiple of 4",
       song1(makeSongBlob(concat(sampleLyrics(), Bytes{'x', 0}), sampleEvents())), nullptr, "1", 0,
       "Writing the MIDI buffer to the file... Done\n"},
      {"system record without 0xF7",
       song1Events(concat(sampleEvents(), Bytes{0, 0, 0xF0, 1, 2, 3})), nullptr, "1", 0,
       "Writing the MIDI buffer to the file... Done\n", {"Unrecognize code F0\n"}},
      {"partial last record", song1Events(concat(sampleEvents(), Bytes{1, 2, 0})), nullptr, "1", 0,
       "Writing the MIDI buffer to the file... Done\n"},
      {"100,000 notes sounding at once",
       song1Events(repeated(eventRecord(0, 255, 0x00, 60, 100), 100000)), nullptr, "1", 0,
       "Writing the MIDI buffer to the file... Done\n"},
      {"a million records that give no event",
       song1Events(repeated(eventRecord(1, 0, 0x30, 0, 0), 1000000)), nullptr, "1", 0,
       "Unrecognize code 30\nDone\nWriting the MIDI buffer to the file... Done\n"},
      {"deltas past the clock's range",
       song1Events(repeated(eventRecord(255, 0, 0xB0, 1, 1), 1100000)), nullptr, "1", 3,
       "Writing the MIDI buffer to the file... Done\n", {"Event time beyond 0x0FFFFF00 ticks at offset "}},
      {"data bytes above 127", song1Events(eventRecord(1, 1, 0x00, 0x90, 0x40)), nullptr, "1", 3,
       "Writing the MIDI buffer to the file... Done\n",
       {"Bad data byte 90 in event 00 at offset 0x00000000\n"}},
      // The data files themselves.
      {"data file that is a directory", nullptr,
       [](const fs::path& d) {
         fs::remove(d / "QENMUS00.KBX");
         // The name must be free before a directory can take it, hence the removal first.
         fs::create_directory(d / "QENMUS00.KBX");
       },
       "1", 1, "Unable to open file QENMUS00.KBX\n" + unable("1"), {}, "QENMUS00.KBX: Is a directory\n"},
      {"data file that is a FIFO", nullptr,
       [](const fs::path& d) {
         fs::remove(d / "QENMUS00.KBX");
         // Opening a FIFO for reading normally waits for a writer, and none ever comes. The
         // converter has to refuse it by its type, or the run would end in the timeout.
         ASSERT_EQ(mkfifo((d / "QENMUS00.KBX").c_str(), 0644), 0);
       },
       "1", 1, "Unable to open file QENMUS00.KBX\n" + unable("1"), {},
       "QENMUS00.KBX: Not a regular file\n"},
      {"data file that is unreadable", nullptr,
       [](const fs::path& d) { fs::permissions(d / "QENMUS00.KBX", fs::perms::none); }, "1", 1,
       "Unable to open file QENMUS00.KBX\n" + unable("1"), {}, "QENMUS00.KBX: Permission denied\n",
       true},
      // Control characters in the argument are echoed escaped.
      {"song number with a terminal escape", nullptr,
       [](const fs::path& d) { fs::remove(d / "QENMUS00.KBX"); }, "7\x1B]0;x\a", 1,
       "Unable to open file QENMUS00.KBX\nUnable to extract song 7\\x1B]0;x\\x07\n", {},
       "QENMUS00.KBX: No such file or directory\n"},
  };
  return cases;
}

// The parameter is an index into malformedCases(), not the case itself.
class MalformedArchiveCli : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MalformedArchiveCli, EndsWithItsMessageStatusAndFiles) {
  {
    const MalformedCase& c = malformedCases()[GetParam()];
    SCOPED_TRACE(c.name);
    TempDir dir;
    DamagedArchiveWriter writer;
    writer.addSong(1, sampleSong());
    writer.addSong(2, sampleSong());
    // Calling an empty std::function throws, so both steps are checked first. layout has to come
    // before writeTo, as it changes the writer and not the files.
    if (c.layout) c.layout(writer);
    ASSERT_TRUE(writer.writeTo(dir.path().string()));
    if (c.onDisk) c.onDisk(dir.path());
    const std::string outputName = std::string(c.song) + ".mid";
    // Written after the damage and before the run, so the final check can tell an untouched file
    // from a replaced one.
    writeText(dir.path() / outputName, kOldContents);
    ChildOptions options;
    // Some cases hold up to 1,100,000 records. The limit turns a decoder that never ends into a
    // failed test instead of a hung one.
    options.timeoutSeconds = 120;
    if (c.asUnprivilegedUser && runningAsRoot()) {
      options.asUnprivilegedUser = true;
      // The other user must be able to enter the directory and write there, so that the data
      // file's own permissions are the only obstacle left.
      fs::permissions(dir.path(), fs::perms::all);
    }

    const ChildResult result = runChild(converterPath(), {c.song}, dir.path(), options);
    EXPECT_FALSE(result.timedOut);
    // A crash would show up as a signal, which no case accepts, however bad the archive.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.output.rfind(kTitle, 0), 0u);
    const std::string& out = result.output;
    // The length is compared first: with a shorter text the subtraction would wrap around and
    // compare would throw.
    EXPECT_TRUE(out.size() >= c.ending.size() &&
                out.compare(out.size() - c.ending.size(), c.ending.size(), c.ending) == 0)
        << "the console text ends with:\n"
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    for (const std::string& part : c.holds) {
      EXPECT_NE(out.find(part), std::string::npos) << "missing: " << part;
    }
    EXPECT_EQ(result.errors, c.errors);
    // The last argument says whether a new file is expected. Status 3 counts as yes, because what
    // could be decoded is still written.
    expectOutputState(dir.path(), outputName, c.status == 0 || c.status == 3);
  }
}

// One test per case, named after it, so they run in parallel.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedArchiveCli,
                         ::testing::Range(std::size_t{0}, malformedCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           // GoogleTest takes only letters, digits and underscores in these names
                           // and wants each one unique. "top-table entry wrapping to 0" becomes
                           // "toptableentrywrappingto0", so two cases must differ in more than
                           // spaces and punctuation.
                           std::string name;
                           for (const char c : std::string(malformedCases()[param.param].name)) {
                             // isalnum is undefined for negative values, which a plain char may
                             // hold, hence the cast.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// A data file that shrinks between the reads of one run: the index read
// works, the song read comes up short and is reported.
TEST(MalformedArchive, DataFileShrinkingDuringTheRunIsReported) {
  ArchiveWriter writer;
  writer.addSong(1, sampleSong());
  MemoryFileOpener opener;
  installInto(writer, opener);

  // Reads through the opener's images, cutting file 0 after the block
  // table has been read.
  struct ShrinkingOpener final : FileOpener {
    explicit ShrinkingOpener(MemoryFileOpener& images) : inner(images) {}
    std::unique_ptr<RandomAccessFile> open(const std::string& name) override {
      struct File final : RandomAccessFile {
        File(std::unique_ptr<RandomAccessFile> opened, MemoryFileOpener& opener)
            : file(std::move(opened)), images(opener) {}
        bool readAt(std::uint64_t offset, MutableByteSpan out) override {
          const bool ok = file->readAt(offset, out);
          // The first read is the top table and the second the block table. The cut comes after
          // the second has its data, so the index is whole but only 4 bytes of song 1 remain for
          // the third. The count belongs to this object, so the test relies on both tables being
          // read through one opened file.
          if (++reads == 2) images.files["QENMUS00.KBX"].size = kFirstSongOffset + 4;
          return ok;
        }
        std::optional<std::uint64_t> size() override { return file->size(); }
        std::unique_ptr<RandomAccessFile> file;
        // A reference, not a copy: the cut must reach the images that the opened file reads from.
        MemoryFileOpener& images;
        int reads = 0;
      };
      auto file = inner.open(name);
      // A file the inner opener does not have stays a null result, as there is nothing to wrap.
      if (!file) return nullptr;
      return std::make_unique<File>(std::move(file), inner);
    }
    MemoryFileOpener& inner;
  } shrinking(opener);

  // Declared after both openers and so destroyed before them, which keeps the references in the
  // opened files valid.
  ArchiveFileSet files(shrinking);
  StringConsole console;
  SongBlob blob;
  // A failed read gives length 0 and an empty blob, so the 4 bytes that are still there must not
  // be handed on as a song.
  EXPECT_EQ(extractSong(files, 1, console, blob), 0u);
  EXPECT_TRUE(blob.empty());
  EXPECT_NE(console.text().find("Unable to read song 00001 from QENMUS00.KBX"), std::string::npos)
      << console.text();
}

}  // namespace
}  // namespace zum::testing
