// The I/O floor of a batch conversion: reads every data file of an archive
// and writes one file per song, "<n>.mid" of the size its conversion gives,
// with no conversion at all (the bytes are slices of the data read).
//   zum_io_floor ARCHIVE_DIR OUTPUT_DIR SIZES_FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool writeAll(int descriptor, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(descriptor, data, size);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: zum_io_floor ARCHIVE_DIR OUTPUT_DIR SIZES_FILE\n", stderr);
    return 2;
  }
  const std::string archive = argv[1];
  const std::string output = argv[2];
  std::vector<std::size_t> sizes;
  if (std::FILE* list = std::fopen(argv[3], "r")) {
    unsigned long size;
    while (std::fscanf(list, "%lu", &size) == 1) sizes.push_back(size);
    std::fclose(list);
  } else {
    std::perror(argv[3]);
    return 1;
  }

  // Read the data files whole, as the converter reads every song once.
  std::vector<unsigned char> data;
  for (int index = 0; index < 10; ++index) {
    char name[32];
    std::snprintf(name, sizeof name, "/QENMUS%02d.KBX", index);
    const int descriptor = ::open((archive + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) continue;
    unsigned char chunk[1 << 20];
    ssize_t got;
    while ((got = ::read(descriptor, chunk, sizeof chunk)) > 0) {
      data.insert(data.end(), chunk, chunk + got);
    }
    ::close(descriptor);
  }
  if (data.empty()) {
    std::fputs("no data files\n", stderr);
    return 1;
  }

  std::size_t from = 0;
  for (std::size_t song = 0; song < sizes.size(); ++song) {
    const std::string path = output + "/" + std::to_string(song + 1) + ".mid";
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
      std::perror(path.c_str());
      return 1;
    }
    std::size_t left = sizes[song];
    bool ok = true;
    while (ok && left > 0) {
      if (from >= data.size()) from = 0;
      const std::size_t part = std::min(left, data.size() - from);
      ok = writeAll(descriptor, data.data() + from, part);
      from += part;
      left -= part;
    }
    if (::close(descriptor) != 0 || !ok) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
