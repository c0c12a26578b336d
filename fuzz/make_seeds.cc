// Writes the seed corpora of the fuzz targets: worked examples and damaged
// layouts, all made with the archive writer and the LZW encoder. Run as
//   zum_make_seeds DIRECTORY
// with DIRECTORY the repository's fuzz/seeds; each target's seeds go into
// the subdirectory of its name, one file per seed, named after what it shows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/song_index.h"
#include "damaged_archive_writer.h"
#include "lzw/lzw_encoder.h"

namespace zum {
namespace {

// Must be set before the first seed function runs, since writeSeed builds each path from it.
std::filesystem::path gRoot;
int gWritten = 0;

// Creates the target's directory when needed and replaces a file of the same name, so a rerun
// refreshes the corpus. Seeds that are no longer written here stay on disk until someone deletes
// them.
void writeSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::filesystem::path directory = gRoot / target;
  std::filesystem::create_directories(directory);
  std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also lands here, because the stream is still in its failed state after write.
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
  ++gWritten;
}

// Copies every part into a new buffer, so growing one with out = cat({out, x}) recopies it each
// time. That suits short lyric lines; long runs of one record go through repeat, which reserves
// its space first.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes repeat(const Bytes& unit, std::size_t times) {
  Bytes out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Lyric record: character code, an uninterpreted byte, little-endian time.
Bytes lyric(std::uint8_t code, std::uint16_t time) {
  // A time of 300 is 0x012C and is stored as 2C 01.
  return {code, 0, static_cast<std::uint8_t>(time & 0xFF), static_cast<std::uint8_t>(time >> 8)};
}

// Event record: delta, duration, status, two data bytes.
Bytes event(std::uint8_t delta, std::uint8_t duration, std::uint8_t status, std::uint8_t data1,
            std::uint8_t data2) {
  return {delta, duration, status, data1, data2};
}

// Gives each character its own record, step ticks after the one before, and ends the line with a
// 0x0D record at time 0. "Hello world" from 10 in steps of 6 puts its last letter at 70 and makes
// 12 records, 48 bytes.
Bytes lyricLine(const std::string& line, std::uint16_t start, std::uint16_t step) {
  Bytes out;
  std::uint16_t time = start;
  for (const char c : line) {
    out = cat({out, lyric(static_cast<std::uint8_t>(c), time)});
    time = static_cast<std::uint16_t>(time + step);
  }
  return cat({out, lyric(0x0D, 0)});
}

// A short song: two lines of lyrics, notes on two channels, a control
// change, a program change, pitch bend, channel pressure and a system
// record with its 0xF7.
Bytes workedLyrics() { return cat({lyricLine("Hello world", 10, 6), lyricLine("la la la", 90, 4)}); }

// Eight five-byte records and one system record of eight bytes, 48 bytes in all. The system record
// sits before the last note, so a reader that always stepped by five would lose its place there.
Bytes workedEvents() {
  return cat({event(0, 0, 0xC0, 5, 0), event(0, 0, 0xB0, 7, 100), event(10, 20, 0x00, 60, 90),
              event(0, 30, 0x01, 64, 80), event(12, 10, 0x00, 62, 90), event(5, 0, 0xE0, 0, 64),
              event(3, 0, 0xD0, 40, 0), Bytes{0, 0, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
              event(20, 5, 0x00, 67, 70)});
}

// Event parts that stress the converter.
Bytes manyNotesAtOnce(std::size_t notes) {
  Bytes out;
  out.reserve(notes * 5);
  // Delta 0 starts every note at the same moment and duration 255 keeps them sounding. As 16
  // divides 128, the key fixes the channel and there are only 128 pairs: 20,000 notes use each
  // pair 156 or 157 times.
  for (std::size_t i = 0; i < notes; ++i) {
    const Bytes record = event(0, 255, static_cast<std::uint8_t>(i % 16),
                               static_cast<std::uint8_t>(i % 128), 100);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

void lzwSeeds() {
  const std::string t = "zum_lzw_fuzzer";
  // The target reads two big-endian bytes and multiplies them by 4, so the byte count is rounded
  // up to units of 4: 48 bytes give 12 units, stored as 00 0C.
  const auto capacity = [](std::size_t bytes) {
    const std::size_t units = (bytes + 3) / 4;
    return Bytes{static_cast<std::uint8_t>(units >> 8), static_cast<std::uint8_t>(units)};
  };
  const Bytes worked = workedEvents();
  writeSeed(t, "worked-events", cat({capacity(worked.size()), encodeLzw(worked)}));
  writeSeed(t, "tight-capacity", cat({capacity(worked.size() / 2), encodeLzw(worked)}));
  writeSeed(t, "capacity-zero", cat({capacity(0), encodeLzw(worked)}));
  // Enough distinct text to fill the dictionary and wrap its numbering.
  Bytes varied;
  for (std::uint32_t i = 0; varied.size() < 60000; ++i) {
    // The high byte of the product scatters over the byte values while the next byte cycles
    // through 0 to 6, so long matches stay rare.
    varied.push_back(static_cast<std::uint8_t>((i * 2654435761u) >> 24));
    varied.push_back(static_cast<std::uint8_t>(i % 7));
  }
  // FF FF is the largest capacity, 65,535 * 4 = 262,140 bytes, which leaves room for the 60,000
  // bytes encoded here and the 200,000 of the next seed.
  writeSeed(t, "dictionary-wraps", cat({Bytes{0xFF, 0xFF}, encodeLzw(varied)}));
  writeSeed(t, "long-repeats", cat({Bytes{0xFF, 0xFF}, encodeLzw(Bytes(200000, 0))}));
  // These codes are packed by hand because an encoder emits only codes it has already defined, and
  // 300 cannot be defined after a single code.
  writeSeed(t, "code-above-next", cat({capacity(64), packCodes(std::vector<std::uint16_t>{65, 300, 66})}));
  writeSeed(t, "first-code-above-256", cat({capacity(64), packCodes(std::vector<std::uint16_t>{300, 65})}));
  writeSeed(t, "first-code-256", cat({capacity(64), packCodes(std::vector<std::uint16_t>{256, 257, 4095})}));
  writeSeed(t, "stream-empty", capacity(64));
  // One byte is less than a 12-bit code, so the stream ends inside its first code.
  writeSeed(t, "stream-one-byte", cat({capacity(64), Bytes{0x41}}));
  std::vector<std::uint16_t> loop;
  // In LZW each code after the first adds an entry, so 3,839 single-byte codes use up nearly all
  // 4,096 numbers of a 12-bit code before 257 appears on both sides of a plain byte.
  for (std::uint16_t i = 1; i <= 3839; ++i) loop.push_back(static_cast<std::uint16_t>(i % 256));
  loop.insert(loop.end(), {257, 0x41, 257});
  writeSeed(t, "looping-chain", cat({capacity(8000), packCodes(loop)}));
}

// The converter targets: 3 bytes of stated length (see fuzz/decoded_part.h),
// then the decoded bytes.
Bytes part(std::uint32_t stated, const Bytes& decoded) {
  // Lengths above 16 bits need the high nibble F in the first byte.
  const std::uint8_t longPart = stated > 0xFFFF ? 0xF0 : 0x00;
  // A length of 100,000 is 0x0186A0 and becomes F1 86 A0; 10,000 becomes 00 27 10. The nibble F
  // takes the top four bits, so stated must fit in 20 bits, at most 0x0FFFFF.
  return cat({Bytes{static_cast<std::uint8_t>(longPart | stated >> 16), static_cast<std::uint8_t>(stated >> 8),
                    static_cast<std::uint8_t>(stated)},
              decoded});
}

Bytes exact(const Bytes& decoded) { return part(static_cast<std::uint32_t>(decoded.size()), decoded); }

void lyricSeeds() {
  const std::string t = "zum_lyric_fuzzer";
  writeSeed(t, "worked", exact(workedLyrics()));
  writeSeed(t, "times-backwards",
            exact(cat({lyric('a', 500), lyric('b', 300), lyric('c', 0), lyric('d', 100), lyric(0x0D, 0)})));
  const Bytes worked = workedLyrics();
  // The worked lyrics are 21 records, 84 bytes; stating 82 cuts the last record in half.
  writeSeed(t, "length-not-multiple-of-4", part(static_cast<std::uint32_t>(worked.size() - 2), worked));
  writeSeed(t, "claims-more-than-decoded", part(0x0FFFFF, worked));
  writeSeed(t, "stated-zero", part(0, worked));
  writeSeed(t, "every-code", [] {
    Bytes out;
    for (int c = 0; c < 256; ++c) out = cat({out, lyric(static_cast<std::uint8_t>(c), static_cast<std::uint16_t>(c * 3))});
    return exact(out);
  }());
}

void eventSeeds() {
  const std::string t = "zum_event_fuzzer";
  writeSeed(t, "worked", exact(workedEvents()));
  writeSeed(t, "system-record-without-f7", exact(cat({event(1, 2, 0x00, 60, 60), Bytes{4, 0, 0xF0, 1, 2, 3, 4, 5}})));
  writeSeed(t, "partial-last-record", exact(cat({workedEvents(), Bytes{7, 9}})));
  // The bad values lie just above the limit (128) and far above it (200, 255), in notes, a control
  // change and a program change. The last record is in range, so the converter also has to carry
  // on after them.
  writeSeed(t, "data-bytes-above-127",
            exact(cat({event(1, 4, 0x00, 200, 60), event(1, 4, 0x00, 60, 128), event(1, 0, 0xB0, 7, 255),
                       event(1, 0, 0xC0, 130, 0), event(1, 4, 0x00, 61, 61)})));
  writeSeed(t, "records-without-events", exact(repeat(event(3, 0, 0x20, 1, 1), 2000)));
  writeSeed(t, "notes-sounding-at-once", exact(manyNotesAtOnce(20000)));
  writeSeed(t, "zero-filled-claim", part(0x0FFFFF, event(1, 1, 0x00, 60, 60)));
  // The deltas add up to 5,000 * 255 = 1,275,000 ticks.
  writeSeed(t, "long-deltas", exact(repeat(event(255, 255, 0x05, 70, 70), 5000)));
}

// Archive target input: song number - 1, the mask of the files 0..4 that
// exist, then for each file but the last its 3-byte length and its bytes.
// The writer is the product's or the damaged one: whichever builds the images.
template <typename Writer>
Bytes archiveInput(std::uint32_t songNumber, const Writer& writer) {
  // The map is ordered by file index, so the mask bits and the file contents below follow the same
  // order. Files 0 and 1 give the mask 3.
  const std::map<int, SparseFile> images = writer.build();
  std::uint8_t mask = 0;
  for (const auto& [index, image] : images) {
    if (index < 5) mask = static_cast<std::uint8_t>(mask | 1 << index);
  }
  Bytes out{static_cast<std::uint8_t>((songNumber - 1) >> 8), static_cast<std::uint8_t>(songNumber - 1), mask};
  int remaining = 0;
  // Counted beforehand so that the loop below can tell which file is the last one kept. That file
  // needs no length, as its bytes run to the end of the input.
  for (const auto& entry : images) remaining += entry.first < 5 ? 1 : 0;
  for (const auto& [index, image] : images) {
    if (index >= 5) continue;
    Bytes bytes(static_cast<std::size_t>(image.size));
    image.read(0, bytes);
    if (--remaining > 0) {
      // Only three bytes of the size are kept, so every image but the last must be at most
      // 16,777,215 bytes.
      const auto size = static_cast<std::uint32_t>(bytes.size());
      out.insert(out.end(), {static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 8),
                             static_cast<std::uint8_t>(size)});
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// makeSection takes the compressed length, the decoded length and the bytes separately, so a
// header can claim what its bytes do not hold. Here the lyric section claims lyricCl bytes and has
// none.
Bytes sectionsWithLyricLength(std::int32_t lyricCl) {
  return cat({makeSection(lyricCl, 1, {}), makeSection(0, 0, {})});
}

Bytes workedSong() { return makeSongBlob(workedLyrics(), workedEvents()); }

void extractionSeeds() {
  const std::string t = "zum_extraction_fuzzer";
  // Each call builds a new writer, so damage done in one group below does not reach the next.
  // Inside a group the same writer is reused and its overrides are applied one after another.
  const auto base = [] {
    DamagedArchiveWriter w;
    w.addSong(1, workedSong());
    w.addSong(2, workedSong());
    return w;
  };
  writeSeed(t, "first-song", archiveInput(1, base()));
  {
    DamagedArchiveWriter w = base();
    w.addSong(256, workedSong());
    writeSeed(t, "last-of-block", archiveInput(256, w));
  }
  {
    DamagedArchiveWriter w;
    // 300 - 1 = 256 + 43, so this song is entry 43 of block 1, the block that the next line places
    // at the start of the second file's span.
    w.addSong(300, workedSong());
    w.placeBlock(1, kArchiveFileSpan);
    writeSeed(t, "block-in-file-1", archiveInput(300, w));
  }
  {
    DamagedArchiveWriter w = base();
    w.truncateFile(0, 1000);
    writeSeed(t, "file-shorter-than-top-table", archiveInput(1, w));
  }
  {
    DamagedArchiveWriter w = base();
    w.overrideTopEntry(0, 0x40);
    writeSeed(t, "top-entry-past-file-end", archiveInput(1, w));
    // Top entries count sectors, not bytes, hence the division: this is the first sector beyond
    // the span of file 0.
    w.overrideTopEntry(0, kArchiveFileSpan / kSectorSize);
    writeSeed(t, "top-entry-into-missing-file", archiveInput(1, w));
    w.overrideTopEntry(0, 0x200000);
    writeSeed(t, "top-entry-wraps-to-0", archiveInput(1, w));
  }
  {
    DamagedArchiveWriter w = base();
    // Entry 1 is the start of song 2 and also the end of song 1. At 0x400 it leaves song 1 no
    // bytes, and 0x300 puts the end before the start.
    w.overrideBlockEntry(0, 1, 0x400);
    writeSeed(t, "equal-block-entries", archiveInput(1, w));
    w.overrideBlockEntry(0, 1, 0x300);
    writeSeed(t, "decreasing-block-entries", archiveInput(1, w));
    w.overrideBlockEntry(0, 0, kArchiveFileSpan);
    writeSeed(t, "block-entry-out-of-span", archiveInput(1, w));
  }
  {
    DamagedArchiveWriter w = base();
    // Entry 255 has no entry after it to mark its end, so the song's own section headers must give
    // its length. These seeds damage them with a negative length, a header of three bytes, and a
    // huge claim over three bytes.
    w.addSong(256, sectionsWithLyricLength(-5));
    writeSeed(t, "entry-255-negative-length", archiveInput(256, w));
    w.addSong(256, Bytes{0, 0, 0});
    writeSeed(t, "entry-255-header-cut", archiveInput(256, w));
    w.addSong(256, makeSection(0x7FFFFFF0, 1, Bytes{1, 2, 3}));
    writeSeed(t, "entry-255-absurd-length", archiveInput(256, w));
  }
  // Two zero bytes ask for song 1, and the zero mask says that no file exists.
  writeSeed(t, "no-files", Bytes{0, 0, 0});
}

void conversionSeeds() {
  const std::string t = "zum_conversion_fuzzer";
  // The first input byte tells the target how to treat the song: 0 as an ordinary one, 1 as the
  // last of its block.
  const auto ordinary = [](const Bytes& song) { return cat({Bytes{0}, song}); };
  const auto lastOfBlock = [](const Bytes& song) { return cat({Bytes{1}, song}); };
  const Bytes worked = workedSong();
  writeSeed(t, "worked", ordinary(worked));
  writeSeed(t, "worked-last-of-block", lastOfBlock(worked));
  // An intact lyric section, so that in the seeds built on it the damage lies in the event section
  // alone.
  const Bytes lyricSection = makeSection(static_cast<std::int32_t>(encodeLzw(workedLyrics()).size()),
                                         static_cast<std::int32_t>(workedLyrics().size()),
                                         encodeLzw(workedLyrics()));
  const auto withEvents = [&](const Bytes& events) {
    const Bytes stream = encodeLzw(events);
    return cat({lyricSection, makeSection(static_cast<std::int32_t>(stream.size()),
                                          static_cast<std::int32_t>(events.size()), stream)});
  };
  writeSeed(t, "lyric-cl-negative", ordinary(cat({makeSection(-1, 4, {}), makeSection(0, 0, {})})));
  // The compressed length 4 matches the four bytes present, here and in the next seed, so only the
  // decoded length is wrong.
  writeSeed(t, "lyric-ul-negative", ordinary(cat({makeSection(4, -4, Bytes{1, 2, 3, 4}), makeSection(0, 0, {})})));
  writeSeed(t, "lyric-ul-absurd", ordinary(cat({makeSection(4, 0x7FFFFFFF, Bytes{1, 2, 3, 4}), makeSection(0, 0, {})})));
  writeSeed(t, "event-cl-past-blob", ordinary(cat({lyricSection, makeSection(5000, 10, Bytes{1, 2, 3})})));
  writeSeed(t, "lyric-cl-past-blob", ordinary(makeSection(5000, 10, Bytes{1, 2, 3})));
  writeSeed(t, "event-code-above-next",
            ordinary(cat({lyricSection, makeSection(6, 40, packCodes(std::vector<std::uint16_t>{1, 3000, 2, 4}))})));
  writeSeed(t, "event-stream-one-byte", ordinary(cat({lyricSection, makeSection(1, 5, Bytes{0x10})})));
  writeSeed(t, "event-stream-empty", ordinary(cat({lyricSection, makeSection(0, 0, {})})));
  writeSeed(t, "lyric-length-not-multiple-of-4", [&] {
    // Two extra bytes, a code and its uninterpreted byte without a time, make 86 bytes: 21 whole
    // records and half of one.
    const Bytes lyrics = cat({workedLyrics(), Bytes{'x', 0}});
    const Bytes stream = encodeLzw(lyrics);
    return ordinary(cat({makeSection(static_cast<std::int32_t>(stream.size()), static_cast<std::int32_t>(lyrics.size()), stream),
                         makeSection(0, 0, {})}));
  }());
  writeSeed(t, "system-record-without-f7", ordinary(withEvents(cat({workedEvents(), Bytes{0, 0, 0xF0, 1, 2}}))));
  writeSeed(t, "partial-last-record", ordinary(withEvents(cat({workedEvents(), Bytes{1, 2, 0}}))));
  writeSeed(t, "data-bytes-above-127", ordinary(withEvents(event(1, 1, 0x00, 0x90, 0x90))));
  writeSeed(t, "records-without-events", ordinary(withEvents(repeat(event(0, 0, 0x30, 0, 0), 1000000))));
  // 1,100,000 deltas of 255 add up to 280,500,000 ticks, above 268,435,455, the largest number a
  // MIDI variable-length quantity can hold.
  writeSeed(t, "clock-past-the-limit", ordinary(withEvents(repeat(event(255, 0, 0xB0, 1, 1), 1100000))));
  // Unlike manyNotesAtOnce, this repeats one key on one channel, so all 100,000 notes share a
  // single pair.
  writeSeed(t, "notes-sounding-at-once", ordinary(withEvents(repeat(event(0, 255, 0x00, 60, 100), 100000))));
  // Parts that claim far more than their streams hold: the rest reads as
  // zero bytes, so the event part as notes that all end together.
  writeSeed(t, "claims-beyond-the-stream", ordinary(cat({makeSection(1984, 0x004D0000, Bytes(1984, 0)),
                                                         makeSection(1984, 0x004D0000, Bytes(1984, 0))})));
}

}  // namespace
}  // namespace zum

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
    return 2;
  }
  zum::gRoot = argv[1];
  zum::lzwSeeds();
  zum::lyricSeeds();
  zum::eventSeeds();
  zum::extractionSeeds();
  zum::conversionSeeds();
  std::printf("%d seeds written under %s\n", zum::gWritten, argv[1]);
  return 0;
}
