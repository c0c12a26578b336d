#include "common/output_file.h"

#include "common/interrupt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace zum {

namespace {

// Longest file name most file systems take (NAME_MAX).
constexpr std::size_t kMaxFileName = 255;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; false (errno set) when close reports an error.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::atomic<unsigned> gCounter{0};
std::atomic<bool> gUnnamedAllowed{true};

std::string temporaryName(const std::string& base) {
  return base + "." + std::to_string(getpid()) + "." + std::to_string(gCounter++);
}

// Creates a new file "<base>.<pid>.<n>" for writing, with the mode a plain
// create would give (0666 less the umask); -1 when none can be created.
// The name is registered for removal on a signal before the file can exist,
// so a signal arriving just as it is created does not leave it behind.
int createTemporary(const std::string& base, std::string& path,
                    std::optional<TemporaryFileGuard>& guard) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = temporaryName(base);
    guard.emplace(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    const int error = errno;
    guard.reset();
    errno = error;
    if (error != EEXIST) return -1;
  }
  return -1;
}

// An unnamed file in directory, or -1 when the system or the file system
// has none (or cannot create one there: the caller then tries a named one,
// which reports the real reason).
int createUnnamed(const std::string& directory) {
  if (!gUnnamedAllowed.load()) return -1;
#ifdef O_TMPFILE
  return ::open(directory.empty() ? "." : directory.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC,
                0666);
#else
  (void)directory;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Gives the unnamed file fd the name path; false, with errno set (EEXIST when
// something has that name), when it cannot be linked.
bool linkDescriptor(int fd, const std::string& path) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
#ifdef AT_EMPTY_PATH
  // Without /proc, a privileged process can still link the descriptor.
  if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
    return true;
  }
#endif
  return false;
}

// Gives the unnamed file fd a new name "<base>.<pid>.<n>", chosen into path;
// false when it cannot be linked.
// Registered for removal before it exists, as for createTemporary.
bool linkUnnamed(int fd, const std::string& base, std::string& path,
                 std::optional<TemporaryFileGuard>& guard) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = temporaryName(base);
    guard.emplace(path);
    if (linkDescriptor(fd, path)) return true;
    const int error = errno;
    guard.reset();
    errno = error;
    if (error != EEXIST) return false;
  }
  return false;
}

// Writes go out in pieces of this size: a signal is handled between two
// write calls, so a large file must not be one call.
constexpr std::size_t kWritePiece = std::size_t{8} << 20;

bool writeAll(int fd, ByteSpan bytes) {
  while (!bytes.empty()) {
    const std::size_t piece = bytes.size() < kWritePiece ? bytes.size() : kWritePiece;
    const ssize_t written = ::write(fd, bytes.data(), piece);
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

OutputFileResult failure(OutputFileResult::Status status, const char* action, int error) {
  OutputFileResult result;
  result.status = status;
  result.action = action;
  result.error = error;
  return result;
}

// Renames the complete temporary file over the final name, or removes it.
OutputFileResult moveIntoPlace(const std::string& temporaryPath, const std::string& finalPath) {
  if (std::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporaryPath.c_str());
    return failure(OutputFileResult::Status::kFailed, "rename", error);
  }
  return {};
}

// pwrite of every byte at offset.
bool writeAllAt(int fd, ByteSpan bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const std::size_t piece = bytes.size() < kWritePiece ? bytes.size() : kWritePiece;
    const ssize_t written = ::pwrite(fd, bytes.data(), piece, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

// Writes the content (one call that fills a new, empty descriptor; false
// with errno set on failure) as directory/fileName.
template <typename WriteContent>
OutputFileResult writeAtomically(const std::string& directory, const std::string& fileName,
                                 const WriteContent& writeContent) {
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
  const std::string base = prefix + "." + stem;

  // The unnamed file first: nothing has a name until the file is complete.
  {
    Descriptor unnamed(createUnnamed(directory));
    if (unnamed.valid()) {
      if (!writeContent(unnamed.get())) return failure(OutputFileResult::Status::kFailed, "write", errno);
      // Where nothing has the final name yet, the complete file takes it at
      // once; otherwise it gets a temporary name that replaces the old file
      // by a rename, which never leaves the name without a complete file.
      if (linkDescriptor(unnamed.get(), finalPath)) {
        if (!unnamed.close()) {
          const int error = errno;
          ::unlink(finalPath.c_str());  // the name was free before
          return failure(OutputFileResult::Status::kFailed, "close", error);
        }
        return {};
      }
      std::string temporaryPath;
      std::optional<TemporaryFileGuard> registered;
      if (linkUnnamed(unnamed.get(), base, temporaryPath, registered)) {
        if (!unnamed.close()) {
          const int error = errno;
          ::unlink(temporaryPath.c_str());
          return failure(OutputFileResult::Status::kFailed, "close", error);
        }
        return moveIntoPlace(temporaryPath, finalPath);
      }
      // Not linkable here: write it again as a named file.
    }
  }

  std::string temporaryPath;
  std::optional<TemporaryFileGuard> registered;
  Descriptor named(createTemporary(base, temporaryPath, registered));
  if (!named.valid()) return failure(OutputFileResult::Status::kCannotCreate, "", errno);
  if (!writeContent(named.get())) {
    const int error = errno;
    ::unlink(temporaryPath.c_str());
    return failure(OutputFileResult::Status::kFailed, "write", error);
  }
  if (!named.close()) {
    const int error = errno;
    ::unlink(temporaryPath.c_str());
    return failure(OutputFileResult::Status::kFailed, "close", error);
  }
  return moveIntoPlace(temporaryPath, finalPath);
}

}  // namespace

OutputFileResult writeFileAtomically(const std::string& directory, const std::string& fileName,
                                     ByteSpan bytes) {
  return writeAtomically(directory, fileName, [bytes](int fd) { return writeAll(fd, bytes); });
}

OutputFileResult writeSparseFileAtomically(const std::string& directory,
                                           const std::string& fileName,
                                           const std::vector<FilePiece>& pieces,
                                           std::uint64_t size) {
  return writeAtomically(directory, fileName, [&pieces, size](int fd) {
    for (const FilePiece& piece : pieces) {
      if (!writeAllAt(fd, piece.bytes, piece.offset)) return false;
    }
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  });
}

void allowUnnamedTemporaries(bool allowed) { gUnnamedAllowed.store(allowed); }

std::string errorText(int error) { return std::strerror(error); }

std::string describeFailure(const OutputFileResult& result, const std::string& fileName) {
  const std::string action =
      result.status == OutputFileResult::Status::kCannotCreate ? "open" : result.action;
  return "Cannot " + action + " output file " + fileName + ": " + errorText(result.error);
}

}  // namespace zum
