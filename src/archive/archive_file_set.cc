/*
 * Turns 32-bit archive positions into open files and moves bytes in and out of them. A position is
 * divided by the file span to get an index, file() looks that index up in handles_ and asks the
 * opener only when the slot is empty, and the disk opener wraps a descriptor in an object that
 * reads at explicit offsets. Failure details travel beside the return value, in errno and in the
 * per-thread openFailure() string, so file() resets both before an open and reads both right after
 * a failed one. SparseFile stands apart: it builds file images in memory from disjoint chunks.
 */
#include "archive/archive_file_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace zum {

std::string archiveFileName(int index) {
  char name[32];
  // The index is padded to two digits, so 3 gives "QENMUS03.KBX".
  std::snprintf(name, sizeof name, "QENMUS%02d.KBX", index);
  return name;
}

namespace {

class DiskFile final : public RandomAccessFile {
 public:
  explicit DiskFile(int descriptor) : descriptor_(descriptor) {}
  // The object owns its descriptor. A copy would close the same number twice, possibly after it
  // had been reused for another file.
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;
  ~DiskFile() override { ::close(descriptor_); }

  bool readAt(std::uint64_t offset, MutableByteSpan out) override {
    std::size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop continues from done until out is
    // full. It takes the offset as an argument and leaves the descriptor's own file position
    // alone, so concurrent reads do not disturb each other.
    while (done < out.size()) {
      const std::uint64_t at = offset + done;
      // off_t is signed: an offset above its maximum must be refused before the cast.
      if (at < offset || at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return false;
      }
      const ssize_t got =
          ::pread(descriptor_, out.data() + done, out.size() - done, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      // 0 is the end of the file: the read came up short.
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  std::optional<std::uint64_t> size() override {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0 || status.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
  }

 private:
  int descriptor_;
};

}  // namespace

namespace {

// Opens a regular file for reading; -1 with errno set otherwise (a directory
// EISDIR, a FIFO or a device ENODEV). O_NONBLOCK: opening a FIFO must not
// wait for a writer; it changes nothing for a regular file.
int openForReading(const std::string& path) {
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return -1;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int error = S_ISDIR(status.st_mode) ? EISDIR : ENODEV;
    ::close(descriptor);
    // Set after close(), which may change errno itself.
    errno = error;
    return -1;
  }
  return descriptor;
}

std::string pathIn(const std::string& directory, const std::string& name) {
  // With an empty directory the name stays relative; a leading "/" would point at the root
  // instead.
  return directory.empty() ? name : directory + "/" + name;
}

}  // namespace

std::string& openFailure() {
  // The string is returned by reference so that an opener can set it and file() can clear it. Each
  // thread has its own.
  thread_local std::string reason;
  return reason;
}

std::optional<std::string> findNameInAnyCase(const std::string& directory,
                                             const std::string& name) {
  DIR* listing = ::opendir(directory.empty() ? "." : directory.c_str());
  if (listing == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(listing)) {
    // An entry spelled exactly like name is passed over, since callers want a different spelling.
    // If several entries differ only in case, the first one readdir returns wins, and that order
    // is not sorted.
    if (::strcasecmp(entry->d_name, name.c_str()) == 0 && name != entry->d_name) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

std::unique_ptr<RandomAccessFile> DiskFileOpener::open(const std::string& name) {
  int descriptor = openForReading(pathIn(directory_, name));
  if (descriptor < 0 && errno == ENOENT && anyCase_) {
    if (const auto other = findNameInAnyCase(directory_, name)) {
      descriptor = openForReading(pathIn(directory_, *other));
    }
    if (descriptor < 0) errno = ENOENT;
  }
  if (descriptor < 0) {
    // This explains the failure in words; errno still matters after the return, because file()
    // uses it to tell a missing file from one that cannot be opened.
    openFailure() = errno == ENODEV ? "Not a regular file" : std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<DiskFile>(descriptor);
}

void SparseFile::put(std::uint64_t offset, ByteSpan bytes) {
  if (bytes.empty()) return;
  const std::uint64_t end = offset + bytes.size();
  // Fold every chunk that overlaps or touches [offset, end) into one new
  // chunk, so the chunks stay disjoint and the map stays small.
  std::uint64_t mergedStart = offset;
  std::uint64_t mergedEnd = end;
  // upper_bound finds the first chunk starting after offset. As chunks are disjoint, only the one
  // just before it can reach offset. With chunks 2..6 and 10..12, putting 7 bytes at 4 steps back
  // to the chunk at 2, since 6 >= 4, and the loop below also takes the one at 10, since 10 <= 11.
  // The result is one chunk, 2..12.
  auto first = chunks.upper_bound(offset);
  if (first != chunks.begin()) {
    auto before = std::prev(first);
    if (before->first + before->second.size() >= offset) first = before;
  }
  auto last = first;
  while (last != chunks.end() && last->first <= end) {
    mergedStart = std::min(mergedStart, last->first);
    mergedEnd = std::max(mergedEnd, last->first + last->second.size());
    ++last;
  }
  Bytes merged(static_cast<std::size_t>(mergedEnd - mergedStart));
  for (auto it = first; it != last; ++it) {
    std::copy(it->second.begin(), it->second.end(),
              merged.begin() + static_cast<std::ptrdiff_t>(it->first - mergedStart));
  }
  // Copied after the old chunks, so the new bytes win wherever they overlap.
  std::copy(bytes.begin(), bytes.end(),
            merged.begin() + static_cast<std::ptrdiff_t>(offset - mergedStart));
  chunks.erase(first, last);
  chunks.emplace(mergedStart, std::move(merged));
  // Writing inside the image must not shrink it, so size only grows.
  size = std::max(size, end);
}

bool SparseFile::read(std::uint64_t offset, MutableByteSpan out) const {
  // Comparing by subtraction avoids a wrap in offset + out.size(). An empty read exactly at size
  // succeeds; one beyond it fails.
  if (offset > size || size - offset < out.size()) return false;
  const std::uint64_t end = offset + out.size();
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  auto it = chunks.upper_bound(offset);
  // The chunk that covers offset may start before it, so the scan begins one chunk earlier.
  if (it != chunks.begin()) --it;
  for (; it != chunks.end() && it->first < end; ++it) {
    const std::uint64_t chunkEnd = it->first + it->second.size();
    const std::uint64_t from = std::max(offset, it->first);
    const std::uint64_t to = std::min(end, chunkEnd);
    // The chunk stepped back to may end at or before offset and then has nothing to give.
    if (from >= to) continue;
    std::copy(it->second.begin() + static_cast<std::ptrdiff_t>(from - it->first),
              it->second.begin() + static_cast<std::ptrdiff_t>(to - it->first),
              out.begin() + static_cast<std::ptrdiff_t>(from - offset));
  }
  return true;
}

// Only a pointer is kept, so the opener must outlive this set.
ArchiveFileSet::ArchiveFileSet(FileOpener& opener) : opener_(&opener) {}

void ArchiveFileSet::clearCache() {
  // Destroying the handles leaves pointers returned earlier by file() or openArchiveFile()
  // dangling.
  for (auto& handle : handles_) handle.reset();
}

namespace {

// The largest position, 0xFFFFFFFF, gives 4, so the result stays within the ten handles.
std::size_t fileIndexOf(std::uint32_t position) { return position / kArchiveFileSpan; }

}  // namespace

Result<RandomAccessFile*> ArchiveFileSet::file(std::uint32_t fileIndex) {
  auto& handle = handles_[fileIndex];
  if (!handle) {
    const std::string name = archiveFileName(static_cast<int>(fileIndex));
    // Without this reset, an opener that reports no reason would appear to fail for an older one.
    // With it, such a failure has an empty reason and counts as kCannotOpen.
    openFailure().clear();
    errno = 0;
    handle = opener_->open(name);
    if (!handle) {
      // errno is read before the strings below are built, as later calls may change it.
      const ErrorKind kind = errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kCannotOpen;
      return Error{kind, "Unable to open file " + name, name, openFailure()};
    }
  }
  return handle.get();
}

RandomAccessFile* ArchiveFileSet::openArchiveFile(std::uint32_t position, Console& console) {
  const auto opened = file(static_cast<std::uint32_t>(fileIndexOf(position)));
  if (!opened) {
    const Error& error = opened.error();
    console.print("%s\n", error.message.c_str());
    if (!error.reason.empty()) console.printError("%s: %s\n", error.file.c_str(), error.reason.c_str());
    return nullptr;
  }
  return *opened;
}

void ArchiveFileSet::closeArchiveFile(std::uint32_t position) {
  // Only this slot is emptied; the next request for the same file opens it again.
  handles_[fileIndexOf(position)].reset();
}

}  // namespace zum
