// The archive's data files, "QENMUS00.KBX" ... "QENMUS09.KBX", addressed as one
// space of unsigned 32-bit byte positions. Each file spans 0x3FFF8000 bytes
// (524,272 sectors of 2048 bytes): file index = position / span, offset in the
// file = position % span. 32-bit positions reach files 0 to 4 only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/console.h"
#include "common/error.h"

namespace zum {

inline constexpr int kArchiveFileCount = 10;
inline constexpr std::uint32_t kArchiveFileSpan = 0x3FFF8000;
inline constexpr std::uint32_t kSectorSize = 2048;

// "QENMUS%02d.KBX"
std::string archiveFileName(int index);

// A file opened for random-access binary reading.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Fills out from offset; false unless every byte was read (a failed seek
  // or a short read). out may hold partial data after a failure.
  virtual bool readAt(std::uint64_t offset, MutableByteSpan out) = 0;
  // The file's size in bytes; none when it cannot be told.
  virtual std::optional<std::uint64_t> size() = 0;
};

// Opens archive files by name; none when the file cannot be opened, after
// setting the calling thread's openFailure() to why.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual std::unique_ptr<RandomAccessFile> open(const std::string& name) = 0;
};

// Why the calling thread's last failed open() failed, as the system says it
// ("No such file or directory"); empty when the opener gave no reason.
std::string& openFailure();

// Files in a directory of the file system (the current directory when empty).
// With anyCase, a name that does not exist as written is looked for in
// another letter case (archives copied off old discs often arrive in lower
// case).
// Only regular files are opened: a directory, a FIFO or a device is refused
// without waiting for it.
class DiskFileOpener final : public FileOpener {
 public:
  explicit DiskFileOpener(std::string directory = {}, bool anyCase = false)
      : directory_(std::move(directory)), anyCase_(anyCase) {}
  std::unique_ptr<RandomAccessFile> open(const std::string& name) override;

 private:
  std::string directory_;
  bool anyCase_;
};

// The name of an entry of directory (the current directory when empty) that
// equals name but for letter case; none when there is none.
std::optional<std::string> findNameInAnyCase(const std::string& directory,
                                             const std::string& name);

// A sparse file image: a size and chunks of bytes at offsets; holes read as 0.
struct SparseFile {
  std::uint64_t size = 0;
  std::map<std::uint64_t, Bytes> chunks;  // non-overlapping, keyed by offset

  // Writes bytes at offset (overwriting what is there) and grows size to
  // cover them.
  void put(std::uint64_t offset, ByteSpan bytes);
  // Copies [offset, offset + out.size()) out; false when it runs past size.
  bool read(std::uint64_t offset, MutableByteSpan out) const;
};

// The ten data files with a cache of open handles, one per file index.
class ArchiveFileSet {
 public:
  explicit ArchiveFileSet(FileOpener& opener);
  ArchiveFileSet(ArchiveFileSet&&) = default;
  ArchiveFileSet& operator=(ArchiveFileSet&&) = default;

  // Empties the handle cache (all ten entries).
  void clearCache();
  // The handle of file fileIndex (0..9), opened and cached on first use; the
  // error names the file ("Unable to open file %s") with the system's reason,
  // kNotFound when it is not there and kCannotOpen when it is there but
  // cannot be opened. Safe from several threads once the file is open.
  Result<RandomAccessFile*> file(std::uint32_t fileIndex);
  // The handle of file fileIndex if it is open; never opens one, so it may
  // be called from several threads at once.
  RandomAccessFile* openedFile(std::uint32_t fileIndex) const { return handles_[fileIndex].get(); }
  // The handle of the file that holds position; none after printing
  // "Unable to open file %s\n" (and the reason on standard error).
  RandomAccessFile* openArchiveFile(std::uint32_t position, Console& console);
  // Closes and forgets the cached handle of the file that holds position.
  void closeArchiveFile(std::uint32_t position);

 private:
  FileOpener* opener_;
  std::array<std::unique_ptr<RandomAccessFile>, kArchiveFileCount> handles_;
};

}  // namespace zum
