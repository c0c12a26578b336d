/*
 * Serves archive images from a map in memory. A handle keeps only the name and a reference to the
 * opener's map and finds the image anew on each call.
 */
#include "memory_file_opener.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace zum {

namespace {

// The map is held by reference, so the opener must outlive the handles it gave out.
class MemoryFile final : public RandomAccessFile {
 public:
  MemoryFile(const std::map<std::string, SparseFile>& files, std::string name)
      : files_(files), name_(std::move(name)) {}
  bool readAt(std::uint64_t offset, MutableByteSpan out) override {
    const auto found = files_.find(name_);
    return found != files_.end() && found->second.read(offset, out);
  }
  std::optional<std::uint64_t> size() override {
    const auto found = files_.find(name_);
    if (found == files_.end()) return std::nullopt;
    return found->second.size;
  }

 private:
  const std::map<std::string, SparseFile>& files_;
  std::string name_;
};

}  // namespace

std::unique_ptr<RandomAccessFile> MemoryFileOpener::open(const std::string& name) {
  if (files.count(name) == 0) {
    // Sets both errno and the failure text, so that a caller can learn the reason from either.
    errno = ENOENT;
    openFailure() = std::strerror(ENOENT);
    return nullptr;
  }
  return std::make_unique<MemoryFile>(files, name);
}

void installImages(std::map<int, SparseFile> images, MemoryFileOpener& opener) {
  // An image already installed under the same name is replaced; others stay.
  for (auto& [index, image] : images) opener.files[archiveFileName(index)] = std::move(image);
}

void installInto(const ArchiveWriter& writer, MemoryFileOpener& opener) {
  installImages(writer.build(), opener);
}

}  // namespace zum
