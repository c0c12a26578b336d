// Writes the benchmark archive:
//   zum_bench_archive DIR COUNT [SEED] [--sizes FILE] [--real MIDI_DIR [--repeat N]]
// DIR gets QENMUS00.KBX.. for songs 1..COUNT; with --sizes, FILE gets the
// size of every song's MIDI file, one a line (for the I/O floor). With
// --real, the songs are the MIDI files of MIDI_DIR, packed and varied into
// distinct songs (with --repeat, each song is N of them one after another);
// otherwise they are synthetic.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/real_music.h"
#include "bench/synthetic_archive.h"

int main(int argc, char** argv) {
  std::string sizesPath;
  std::string realDirectory;
  std::uint32_t repeat = 1;
  std::vector<const char*> plain;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      sizesPath = argv[++i];
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--real") == 0 && i + 1 < argc) {
      realDirectory = argv[++i];
    } else {
      plain.push_back(argv[i]);
    }
  }
  if (plain.size() < 2) {
    std::fputs("usage: zum_bench_archive DIR COUNT [SEED] [--sizes FILE] [--real MIDI_DIR [--repeat N]]\n",
               stderr);
    return 2;
  }
  const auto count = static_cast<std::uint32_t>(std::strtoul(plain[1], nullptr, 10));
  const auto seed = plain.size() > 2 ? static_cast<std::uint32_t>(std::strtoul(plain[2], nullptr, 10)) : 1U;
  zum::bench::SyntheticArchiveReport report;
  const unsigned threads = std::thread::hardware_concurrency();
  bool ok = false;
  if (realDirectory.empty()) {
    ok = zum::bench::writeSyntheticArchive(plain[0], count, seed, threads, !sizesPath.empty(),
                                           report);
  } else {
    const zum::bench::RealMusic music = zum::bench::RealMusic::load(realDirectory);
    if (music.empty()) {
      std::fprintf(stderr, "%s: no MIDI file that packs\n", realDirectory.c_str());
      return 1;
    }
    ok = zum::bench::writeArchive(
        plain[0], count, [&](std::uint32_t number) { return music.song(number, seed, repeat); }, threads,
        !sizesPath.empty(), report);
  }
  if (!ok) {
    std::perror("writing the archive");
    return 1;
  }
  if (!sizesPath.empty()) {
    std::FILE* out = std::fopen(sizesPath.c_str(), "w");
    if (out == nullptr) {
      std::perror(sizesPath.c_str());
      return 1;
    }
    for (const std::uint32_t size : report.midiSizes) std::fprintf(out, "%u\n", size);
    if (std::fclose(out) != 0) return 1;
  }
  std::printf("%u songs, %llu bytes of data files\n", count,
              static_cast<unsigned long long>(report.dataBytes));
  return 0;
}
