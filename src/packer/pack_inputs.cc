/*
 * Gathers paths, by listing a folder or by splitting a list stream, and loads one path into
 * memory. The functions share no state; a path from either source can be handed to readInputFile,
 * which looks at what the path really is. The folder and file functions report failure as an empty
 * optional with the reason in error, and leave error untouched on success.
 */
#include "packer/pack_inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zum {

namespace {

bool isSongFileName(const std::string& name) {
  for (const char* extension : {".mid", ".midi", ".kar", ".rmi"}) {
    const std::size_t length = std::strlen(extension);
    // The name must be longer than the extension, so a file called just ".mid" does not count as a
    // song.
    if (name.size() > length &&
        ::strcasecmp(name.c_str() + name.size() - length, extension) == 0) {
      return true;
    }
  }
  return false;
}

std::string sizeText(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

}  // namespace

std::optional<std::vector<std::string>> songFilesIn(const std::string& directory,
                                                    std::string& error) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // A symbolic link or an entry of unknown type passes here even if it leads to a folder;
    // readInputFile settles that with fstat.
    if (isSongFileName(name) && entry->d_type != DT_DIR) names.push_back(name);
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  const int failure = errno;
  ::closedir(listing);
  if (failure != 0) {
    error = std::strerror(failure);
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  // opendir refuses an empty path, so back() has a character to read here.
  const std::string prefix = directory.back() == '/' ? directory : directory + "/";
  for (std::string& name : names) name = prefix + name;
  return names;
}

std::vector<std::string> readFileList(std::istream& in) {
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

std::optional<Bytes> readInputFile(const std::string& path, std::uint64_t limit,
                                   std::string& error) {
  int fd = -1;
  do {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    error = S_ISDIR(status.st_mode) ? "is a folder" : "not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > limit) {
    error = "too large: " + sizeText(size) + ", more than the largest song an archive holds (" +
            sizeText(limit) + ")";
    ::close(fd);
    return std::nullopt;
  }
  // The buffer keeps the size fstat gave, so a file that grows meanwhile is cut there and limit
  // still holds. An empty file gives empty Bytes, not a failure.
  Bytes bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;  // shrank while read: take what is there
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  ::close(fd);
  return bytes;
}

}  // namespace zum
