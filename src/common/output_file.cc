#include "common/output_file.h"
#include "common/unnamed_file.h"

#include "common/interrupt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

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

// Whether linking a descriptor itself (AT_EMPTY_PATH) was refused while its
// /proc name then worked: kernels before 6.10 allow it only to privileged
// processes and answer ENOENT otherwise. After one such refusal the /proc
// name is used at once.
std::atomic<bool> gEmptyPathRefused{false};

// Gives the unnamed file fd the name path; false, with errno set (EEXIST when
// something has that name), when it cannot be linked.
bool linkDescriptor(int fd, const std::string& path) {
  bool refused = false;
#ifdef AT_EMPTY_PATH
  // The descriptor itself spares the walk through /proc, a third of the
  // link's cost.
  if (!gEmptyPathRefused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    refused = errno == ENOENT;
  }
#endif
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return false;
  }
  if (refused) gEmptyPathRefused.store(true, std::memory_order_relaxed);
  return true;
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

std::string pathIn(const std::string& directory, const std::string& fileName) {
  if (directory.empty()) return fileName;
  return directory.back() == '/' ? directory + fileName : directory + "/" + fileName;
}

// The prefix of the temporary names for fileName, in the folder the file
// goes into (fileName may name one, "12/12.txt"): a leading '.' on its last
// part, short enough that ".<pid>.<n>" (up to 10 digits each) keeps it a
// valid name.
std::string temporaryBase(const std::string& directory, const std::string& fileName) {
  constexpr std::size_t kTemporaryFraming = 1 + 2 * 11;
  const std::size_t slash = fileName.rfind('/');
  const std::size_t stemStart = slash == std::string::npos ? 0 : slash + 1;
  std::string stem = fileName.substr(stemStart);
  if (stem.size() > kMaxFileName - kTemporaryFraming) stem.resize(kMaxFileName - kTemporaryFraming);
  return pathIn(directory, fileName.substr(0, stemStart) + "." + stem);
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

}  // namespace

// One file of the set. An unnamed file (fd valid) gets its name at commit;
// otherwise the bytes are already in the closed file temporaryPath.
struct OutputFileSet::Entry {
  std::string fileName;
  std::string finalPath;
  std::string base;  // of its temporary names
  std::function<bool(int)> write;  // fills a new, empty descriptor; false with errno set
  int fd = -1;
  std::string temporaryPath;
  std::optional<TemporaryFileGuard> temporaryGuard;
  bool createdFinal = false;  // finalPath was free and is now this file
  std::optional<TemporaryFileGuard> finalGuard;  // removes finalPath on a signal until commit ends
};

OutputFileSet::OutputFileSet(std::string directory) : directory_(std::move(directory)) {}

OutputFileSet::~OutputFileSet() { discard(); }

void OutputFileSet::discard() {
  for (auto& owned : entries_) {
    Entry& entry = *owned;
    if (entry.fd >= 0) ::close(entry.fd);
    entry.fd = -1;
    if (!entry.temporaryPath.empty()) ::unlink(entry.temporaryPath.c_str());
    entry.temporaryPath.clear();
    entry.temporaryGuard.reset();
    if (entry.createdFinal) ::unlink(entry.finalPath.c_str());
    entry.createdFinal = false;
    entry.finalGuard.reset();
  }
  entries_.clear();
}

OutputFileResult OutputFileSet::add(const std::string& fileName, ByteSpan bytes) {
  return add(fileName, [bytes](int fd) { return writeAll(fd, bytes); });
}

OutputFileResult OutputFileSet::add(const std::string& fileName,
                                    std::function<bool(int)> writeContent) {
  failedFileName_ = fileName;
  Entry& entry = *entries_.emplace_back(std::make_unique<Entry>());
  entry.fileName = fileName;
  entry.finalPath = pathIn(directory_, fileName);
  entry.base = temporaryBase(directory_, fileName);
  entry.write = std::move(writeContent);
  // The unnamed file first: nothing has a name until the whole set is written.
  entry.fd = createUnnamedFile(directory_);
  if (entry.fd >= 0) {
    if (!entry.write(entry.fd)) return fail(OutputFileResult::Status::kFailed, "write", errno);
  } else {
    const OutputFileResult named = writeNamed(entry);
    if (!named.written()) return named;
  }
  failedFileName_.clear();
  return {};
}

OutputFileResult OutputFileSet::writeNamed(Entry& entry) {
  Descriptor named(createTemporary(entry.base, entry.temporaryPath, entry.temporaryGuard));
  if (!named.valid()) {
    entry.temporaryPath.clear();
    return fail(OutputFileResult::Status::kCannotCreate, "", errno);
  }
  if (!entry.write(named.get())) return fail(OutputFileResult::Status::kFailed, "write", errno);
  if (!named.close()) return fail(OutputFileResult::Status::kFailed, "close", errno);
  return {};
}

OutputFileResult OutputFileSet::fail(OutputFileResult::Status status, const char* action, int error) {
  discard();
  return failure(status, action, error);
}

OutputFileResult OutputFileSet::commit() {
  const bool several = entries_.size() > 1;
  // Every file gets a name first: its final name where that is free (taken
  // at once, never replacing anything), else a temporary one. Only when all
  // have one are the temporary ones renamed over the files they replace, so
  // a failure before that leaves every old file and none of the new ones.
  for (auto& owned : entries_) {
    Entry& entry = *owned;
    failedFileName_ = entry.fileName;
    if (entry.fd < 0) continue;
    // A file of a set is complete but not yet kept until the whole set is:
    // a signal meanwhile removes it. A set of one is whole once linked.
    if (several) entry.finalGuard.emplace(entry.finalPath);
    if (linkDescriptor(entry.fd, entry.finalPath)) {
      entry.createdFinal = true;
    } else {
      entry.finalGuard.reset();
      if (!linkUnnamed(entry.fd, entry.base, entry.temporaryPath, entry.temporaryGuard)) {
        // Not linkable here: write it again as a named file.
        entry.temporaryPath.clear();
        ::close(entry.fd);
        entry.fd = -1;
        const OutputFileResult named = writeNamed(entry);
        if (!named.written()) return named;
        continue;
      }
    }
    const int fd = entry.fd;
    entry.fd = -1;
    if (::close(fd) != 0) return fail(OutputFileResult::Status::kFailed, "close", errno);
  }
  // A rename over a directory is the one failure a rename can be seen to
  // meet beforehand; checked for all first, it replaces no file in vain.
  for (auto& owned : entries_) {
    struct stat target {};
    if (!owned->temporaryPath.empty() && ::lstat(owned->finalPath.c_str(), &target) == 0 &&
        S_ISDIR(target.st_mode)) {
      failedFileName_ = owned->fileName;
      return fail(OutputFileResult::Status::kFailed, "rename", EISDIR);
    }
  }
  for (auto& owned : entries_) {
    Entry& entry = *owned;
    failedFileName_ = entry.fileName;
    if (entry.temporaryPath.empty()) continue;
    struct stat before {};
    const bool wasFree = ::lstat(entry.finalPath.c_str(), &before) != 0;
    if (wasFree && several) entry.finalGuard.emplace(entry.finalPath);
    if (std::rename(entry.temporaryPath.c_str(), entry.finalPath.c_str()) != 0) {
      // The files renamed before this one that replaced an older file
      // cannot be taken back; every other new name is removed.
      const int error = errno;
      if (!wasFree) entry.finalGuard.reset();
      return fail(OutputFileResult::Status::kFailed, "rename", error);
    }
    entry.temporaryPath.clear();
    entry.temporaryGuard.reset();
    entry.createdFinal = wasFree;
  }
  for (auto& owned : entries_) {
    owned->createdFinal = false;
    owned->finalGuard.reset();
  }
  entries_.clear();
  failedFileName_.clear();
  return {};
}

OutputFileResult writeFileAtomically(const std::string& directory, const std::string& fileName,
                                     ByteSpan bytes) {
  OutputFileSet set(directory);
  const OutputFileResult added = set.add(fileName, bytes);
  if (!added.written()) return added;
  return set.commit();
}

OutputFileResult writeSparseFileAtomically(const std::string& directory,
                                           const std::string& fileName,
                                           const std::vector<FilePiece>& pieces,
                                           std::uint64_t size) {
  OutputFileSet set(directory);
  const OutputFileResult added = set.add(fileName, [&pieces, size](int fd) {
    for (const FilePiece& piece : pieces) {
      if (!writeAllAt(fd, piece.bytes, piece.offset)) return false;
    }
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  });
  if (!added.written()) return added;
  return set.commit();
}

std::string errorText(int error) { return std::strerror(error); }

OutputFailureText describeOutputFailure(const OutputFileResult& result, const std::string& shownName) {
  OutputFailureText text;
  const std::string reason = errorText(result.error);
  if (result.status == OutputFileResult::Status::kCannotCreate) {
    text.line = "Cannot open output file " + shownName;
    text.detail = shownName + ": " + reason;
    text.reason = text.line + ": " + reason;
  } else {
    text.line = "Cannot " + std::string(result.action) + " output file " + shownName + ": " + reason;
    text.reason = text.line;
  }
  return text;
}

}  // namespace zum
