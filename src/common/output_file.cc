#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zum {

namespace {

// Longest file name most file systems take (NAME_MAX).
constexpr std::size_t kMaxFileName = 255;

// Creates a new file "<base>.<pid>.<n>" for writing, with the mode a plain
// create would give (0666 less the umask); -1 when none can be created.
int createTemporary(const std::string& base, std::string& path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = base + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool writeAll(int fd, ByteSpan bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {  // no progress and no error: give up rather than spin
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

OutputFileResult writeFileAtomically(const std::string& directory, const std::string& fileName,
                                     ByteSpan bytes) {
  std::string prefix;
  if (!directory.empty()) {
    prefix = directory;
    if (prefix.back() != '/') prefix += '/';
  }
  const std::string finalPath = prefix + fileName;

  // The temporary name must stay a valid file name even for the longest name:
  // a leading '.', then ".<pid>.<n>" with up to 10 digits each.
  constexpr std::size_t kTemporaryFraming = 1 + 2 * 11;
  std::string stem = fileName;
  if (stem.size() > kMaxFileName - kTemporaryFraming) stem.resize(kMaxFileName - kTemporaryFraming);
  std::string temporaryPath;
  const int fd = createTemporary(prefix + "." + stem, temporaryPath);
  OutputFileResult result;
  if (fd < 0) {
    result.status = OutputFileResult::Status::kCannotCreate;
    result.error = errno;
    return result;
  }

  const auto fail = [&](const char* action, int error) {
    ::unlink(temporaryPath.c_str());
    result.status = OutputFileResult::Status::kFailed;
    result.action = action;
    result.error = error;
    return result;
  };
  if (!writeAll(fd, bytes)) {
    const int error = errno;
    ::close(fd);
    return fail("write", error);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (std::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) return fail("rename", errno);
  return result;
}

std::string errorText(int error) { return std::strerror(error); }

}  // namespace zum
