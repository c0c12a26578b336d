// Command-line side of the decoder comparison with ncompress:
//   zum_lzw_tool data song|random SIZE FILE   writes benchmark data
//   zum_lzw_tool encode IN OUT                twelve-bit LZW stream of IN
//   zum_lzw_tool decode IN SIZE [REPEAT]      decodes IN (SIZE bytes out)
//                                             REPEAT times into memory and
//                                             writes the result to stdout
//   zum_lzw_tool speed IN SIZE REPEAT         decodes IN REPEAT times into
//                                             memory and prints decoded MB/s
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "bench/song_data.h"
#include "common/console.h"
#include "lzw/lzw_decoder.h"
#include "lzw/lzw_encoder.h"

namespace {

zum::Bytes readFile(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) {
    std::perror(path);
    std::exit(1);
  }
  zum::Bytes bytes(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    std::perror(path);
    std::exit(1);
  }
  std::fclose(file);
  return bytes;
}

bool writeAll(int descriptor, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(descriptor, data, size);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

void writeFile(const char* path, const zum::Bytes& bytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::perror(path);
    std::exit(1);
  }
}

int usage() {
  std::fputs("usage: zum_lzw_tool data song|random SIZE FILE | encode IN OUT | decode IN SIZE [REPEAT]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "data" && argc == 5) {
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    const std::string kind = argv[2];
    const zum::Bytes data = kind == "random" ? zum::bench::randomBytes(size, 777)
                                             : zum::bench::songLikeStream(size, 12345);
    writeFile(argv[4], data);
    return 0;
  }
  if (command == "encode" && argc == 4) {
    writeFile(argv[3], zum::encodeLzw(readFile(argv[2]), true));
    return 0;
  }
  if (command == "decode" && (argc == 4 || argc == 5)) {
    // The input is mapped rather than copied, and the output buffer is
    // mapped with its pages made at once: a whole-process run then pays for
    // neither a copy of the input nor a page fault per page of either.
    const int descriptor = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    const auto streamSize = static_cast<std::size_t>(status.st_size);
    void* const mapped = streamSize == 0 ? nullptr
                                         : ::mmap(nullptr, streamSize, PROT_READ,
                                                  MAP_PRIVATE | MAP_POPULATE, descriptor, 0);
    if (mapped == MAP_FAILED) {
      std::perror(argv[2]);
      return 1;
    }
    const zum::ByteSpan stream(static_cast<const std::uint8_t*>(mapped), streamSize);
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    const long repeat = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 1;
    // The decoder's slack after the destination lets it store strings in
    // whole moves.
    void* const room = ::mmap(nullptr, size + 10 + zum::kLzwSlack, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (room == MAP_FAILED) {
      std::perror("output buffer");
      return 1;
    }
    const zum::MutableByteSpan out(static_cast<std::uint8_t*>(room), size + 10);
    zum::NullConsole console;
    zum::LzwResult result;
    for (long i = 0; i < repeat; ++i) result = zum::decodeLzw(stream, out, console, zum::kLzwSlack);
    if (result.status != zum::LzwStatus::kComplete) {
      std::fputs("decode failed\n", stderr);
      return 1;
    }
    return writeAll(1, out.data(), static_cast<std::size_t>(result.count)) ? 0 : 1;
  }
  if (command == "speed" && argc == 5) {
    const zum::Bytes stream = readFile(argv[2]);
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    const long repeat = std::max(1L, std::strtol(argv[4], nullptr, 10));
    zum::Bytes room(size + 10 + zum::kLzwSlack);
    const zum::MutableByteSpan out(room.data(), size + 10);
    zum::NullConsole console;
    zum::decodeLzw(stream, out, console, zum::kLzwSlack);  // warm up
    double best = 1e30;
    for (long i = 0; i < repeat; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const zum::LzwResult result = zum::decodeLzw(stream, out, console, zum::kLzwSlack);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (result.status != zum::LzwStatus::kComplete) return 1;
      best = std::min(best, took.count());
    }
    std::printf("%.1f\n", static_cast<double>(size) / best / 1e6);
    return 0;
  }
  return usage();
}
