// Writes the benchmark archive:
//   zum_bench_archive DIR COUNT [SEED] [--sizes FILE]
// DIR gets QENMUS00.KBX.. for songs 1..COUNT; with --sizes, FILE gets the
// size of every song's MIDI file, one a line (for the I/O floor).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/synthetic_archive.h"

int main(int argc, char** argv) {
  std::string sizesPath;
  std::vector<const char*> plain;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      sizesPath = argv[++i];
    } else {
      plain.push_back(argv[i]);
    }
  }
  if (plain.size() < 2) {
    std::fputs("usage: zum_bench_archive DIR COUNT [SEED] [--sizes FILE]\n", stderr);
    return 2;
  }
  const auto count = static_cast<std::uint32_t>(std::strtoul(plain[1], nullptr, 10));
  const auto seed = plain.size() > 2 ? static_cast<std::uint32_t>(std::strtoul(plain[2], nullptr, 10)) : 1U;
  zum::bench::SyntheticArchiveReport report;
  if (!zum::bench::writeSyntheticArchive(plain[0], count, seed, std::thread::hardware_concurrency(),
                                         !sizesPath.empty(), report)) {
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
