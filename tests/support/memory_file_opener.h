// Archive data files in memory, for tests: images by name, opened through
// the same FileOpener interface as the files on disk.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "archive/archive_file_set.h"
#include "archive/archive_writer.h"

namespace zum {

// Files read from the images in files, looked up on every read, so a test may
// change or remove them while a handle is open (a removed file fails every
// read). A name not in files fails to open with ENOENT.
class MemoryFileOpener final : public FileOpener {
 public:
  std::map<std::string, SparseFile> files;
  std::unique_ptr<RandomAccessFile> open(const std::string& name) override;
};

// Makes the images available by name ("QENMUS%02d.KBX") to the opener.
void installImages(std::map<int, SparseFile> images, MemoryFileOpener& opener);
// The same for the images the writer builds.
void installInto(const ArchiveWriter& writer, MemoryFileOpener& opener);

}  // namespace zum
