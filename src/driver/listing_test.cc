// The listing reads songs that lie one after another with one read; its rows
// are those of the songs read one by one, whatever fails in between.
#include "driver/listing.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/archive_writer.h"
#include "common/console.h"
#include "memory_file_opener.h"
#include "song/song_format.h"

namespace zum {
namespace {

// A song of `notes` notes and a lyric record per two notes, its bytes
// varied by seed.
Bytes song(int notes, int seed) {
  Bytes events;
  Bytes lyrics;
  for (int i = 0; i < notes; ++i) {
    events.insert(events.end(), {static_cast<std::uint8_t>(i % 3 == 0 ? 6 : 0),
                                 static_cast<std::uint8_t>(4 + (i + seed) % 20),
                                 static_cast<std::uint8_t>(i % 4),
                                 static_cast<std::uint8_t>(40 + (i * 7 + seed) % 40),
                                 static_cast<std::uint8_t>(60 + (i + seed) % 60)});
    if (i % 2 == 0) {
      lyrics.insert(lyrics.end(), {static_cast<std::uint8_t>('a' + (i + seed) % 26), 0,
                                   static_cast<std::uint8_t>(i * 3), 0});
    }
  }
  return makeSongBlob(lyrics, events);
}

// Counts the reads of the files it opens.
class CountingOpener final : public FileOpener {
 public:
  explicit CountingOpener(FileOpener& inner) : inner_(inner) {}
  std::unique_ptr<RandomAccessFile> open(const std::string& name) override {
    std::unique_ptr<RandomAccessFile> file = inner_.open(name);
    if (!file) return file;
    return std::make_unique<CountedFile>(std::move(file), reads);
  }
  std::atomic<int> reads{0};

 private:
  class CountedFile final : public RandomAccessFile {
   public:
    CountedFile(std::unique_ptr<RandomAccessFile> inner, std::atomic<int>& reads)
        : inner_(std::move(inner)), reads_(reads) {}
    bool readAt(std::uint64_t offset, MutableByteSpan out) override {
      ++reads_;
      return inner_->readAt(offset, out);
    }
    std::optional<std::uint64_t> size() override { return inner_->size(); }

   private:
    std::unique_ptr<RandomAccessFile> inner_;
    std::atomic<int>& reads_;
  };
  FileOpener& inner_;
};

std::string listing(const ArchiveIndex& index, ListSettings settings,
                    ListFormat format = ListFormat::kTsv) {
  StringConsole out;
  StringConsole errors;
  settings.format = format;
  runListing(index, settings, BatchReport{out, errors});
  return out.text();
}

// The rows of the songs listed one at a time (no run can form), header once.
std::string songBySong(const ArchiveIndex& index, const std::vector<std::uint32_t>& songs) {
  std::string text;
  for (const std::uint32_t n : songs) {
    ListSettings one;
    one.all = false;
    one.songs = {n};
    const std::string rows = listing(index, one);
    text += text.empty() ? rows : rows.substr(rows.find('\n') + 1);
  }
  return text;
}

TEST(Listing, SongsReadAtOnceGiveTheRowsOfSongsReadOneByOne) {
  // Songs 1..300 lie one after another in file 0 (block 0 then block 1); a
  // damaged one (7) among them.
  ArchiveWriter writer;
  std::vector<std::uint32_t> songs;
  for (std::uint32_t n = 1; n <= 300; ++n) {
    writer.addSong(n, n == 7 ? makeSection(-5, 8, {}) : song(20 + static_cast<int>(n % 30),
                                                                 static_cast<int>(n)));
    songs.push_back(n);
  }
  struct Case {
    const char* name;
    unsigned jobs;
    std::uint64_t budget;  // 0: the default
    // Bytes of file 0 left: songs at and past it cannot be read; 0: the
    // whole file.
    int cutInSong;
    // Cut before the index is read: the index finds those songs broken.
    bool beforeIndex;
  };
  const Case cases[] = {
      {"whole, one worker", 1, 0, 0, false},
      {"whole, two workers", 2, 0, 0, false},
      {"cut in song 40, within a run", 2, 0, 40, false},
      {"cut in song 41, one worker", 1, 0, 41, false},
      {"broken entries from song 40 on", 2, 0, 40, true},
      // A budget so small that a run's share fits only when nothing else is
      // held: runs then go song by song, or alone.
      {"tiny budget", 2, 1, 0, false},
      {"tiny budget, cut", 2, 1, 100, false},
      {"tiny budget, one worker", 1, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileOpener files;
    installInto(writer, files);
    CountingOpener opener(files);
    std::string error;
    std::optional<ArchiveIndex> index = ArchiveIndex::read(opener, error);
    ASSERT_TRUE(index) << error;
    if (c.cutInSong != 0) {
      const SongEntry& cut = index->entry(static_cast<std::uint32_t>(c.cutInSong));
      files.files.at("QENMUS00.KBX").size = cut.offset + cut.length / 2;
      if (c.beforeIndex) {
        index = ArchiveIndex::read(opener, error);
        ASSERT_TRUE(index) << error;
        EXPECT_EQ(index->entry(static_cast<std::uint32_t>(c.cutInSong)).state, SongState::kBroken);
        EXPECT_EQ(index->entry(static_cast<std::uint32_t>(c.cutInSong) - 1).state,
                  SongState::kPresent);
      }
    }
    ListSettings settings;
    settings.jobs = c.jobs;
    settings.memoryBudget = c.budget;
    const int before = opener.reads.load();
    const std::string rows = listing(*index, settings);
    const int reads = opener.reads.load() - before;
    const std::string expected = songBySong(*index, songs);
    EXPECT_EQ(rows, expected);
    if (c.cutInSong != 0 && !c.beforeIndex) {
      EXPECT_NE(expected.find(formatText("Unable to read song %05d", c.cutInSong)),
                std::string::npos);
      EXPECT_NE(expected.find("Unable to read song 00300"), std::string::npos);
      EXPECT_EQ(expected.find(formatText("Unable to read song %05d", c.cutInSong - 1)),
                std::string::npos);
    }
    // Far fewer reads than songs while the runs can be read at once (a run
    // larger than the whole budget too, alone). How many songs a worker
    // claims at once depends on how fast they go: a slow machine gets more
    // and shorter runs.
    if ((c.cutInSong == 0 || c.beforeIndex) && (c.budget == 0 || c.jobs == 1)) {
      EXPECT_LT(reads, 150);
    }
  }
}

// The TSV rows say what the JSON rows say, field by field, numbers as printf
// writes them.
TEST(Listing, TsvRowsHoldTheFieldsOfTheJsonRows) {
  ArchiveWriter writer;
  writer.addSong(1, song(40, 1));
  writer.addSong(2, song(3, 2));
  writer.addSong(3, makeSection(-5, 8, {}));  // fails
  // The event part claims more bytes than its stream holds: damaged.
  Bytes damaged = song(30, 4);
  const std::size_t eventHeader = 12 + loadBe32(damaged.data());
  storeBe32(damaged.data() + eventHeader + 4, loadBe32(damaged.data() + eventHeader + 4) + 100);
  writer.addSong(4, damaged);
  writer.addSong(70, song(200, 5));
  MemoryFileOpener files;
  installInto(writer, files);
  std::string error;
  const std::optional<ArchiveIndex> index = ArchiveIndex::read(files, error);
  ASSERT_TRUE(index) << error;
  ListSettings settings;
  settings.jobs = 2;
  const std::string tsv = listing(*index, settings);
  const auto json = nlohmann::json::parse(listing(*index, settings, ListFormat::kJson));
  ASSERT_EQ(json.size(), 5u);
  std::string expected =
      "song\tfile\toffset\tlength\tlyric_compressed\tlyric_uncompressed\tmidi_compressed\t"
      "midi_uncompressed\tlyric_characters\tevents\tduration_seconds\tstatus\treason\t"
      "first_lyric_line\n";
  std::vector<std::string> statuses;
  for (const auto& row : json) {
    const auto number = [&](const char* key) { return std::to_string(row[key].get<long long>()); };
    expected += number("song") + "\t" + row["file"].get<std::string>();
    for (const char* key : {"offset", "length", "lyric_compressed", "lyric_uncompressed",
                            "midi_compressed", "midi_uncompressed", "lyric_characters", "events"}) {
      expected += "\t" + number(key);
    }
    expected += formatText("\t%.2f\t", row["duration_seconds"].get<double>());
    expected += row["status"].get<std::string>() + "\t" + row["reason"].get<std::string>() + "\t" +
                row["first_lyric_line"].get<std::string>() + "\n";
    statuses.push_back(row["status"]);
  }
  EXPECT_EQ(tsv, expected);
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "ok", "failed", "damaged", "ok"}));
}

}  // namespace
}  // namespace zum
