/*
 * Finds the files of an archive already on disk, reads its songs, and hands a writer what it needs
 * to know about the old files. findArchiveFiles maps each file index to the name found, and
 * readExistingArchive reads through an opener that records the bytes read. It then derives from
 * the top table which file holds each block's table. keepUntilCommitted passes both results to the
 * ArchiveWriter.
 */
#include "packer/existing_archive.h"

#include <sys/stat.h>

#include "archive/archive_contents.h"
#include "archive/song_index.h"

namespace zum {

namespace {

// Opens the data files under the names found, and notes every byte read
// from the files after the first.
class RecordingOpener final : public FileOpener {
 public:
  // Keeps references to names and record, so both must outlive the opener and the files it opens.
  RecordingOpener(const std::string& directory, const std::map<int, std::string>& names,
                  std::map<int, SparseFile>& record)
      : disk_(directory), names_(names), record_(record) {}

  std::unique_ptr<RandomAccessFile> open(const std::string& name) override {
    // Callers ask for the standard name, while the disk may hold it in another case, so the index
    // links the two.
    for (const auto& [index, found] : names_) {
      if (archiveFileName(index) != name) continue;
      auto file = disk_.open(found);
      if (!file) return nullptr;
      if (index == 0) return file;
      // References to map elements stay valid when others are added, so files opened later don't
      // disturb this one.
      return std::make_unique<RecordingFile>(std::move(file), record_[index]);
    }
    openFailure() = "No such file or directory";
    return nullptr;
  }

 private:
  class RecordingFile final : public RandomAccessFile {
   public:
    RecordingFile(std::unique_ptr<RandomAccessFile> file, SparseFile& record)
        : file_(std::move(file)), record_(record) {}
    bool readAt(std::uint64_t offset, MutableByteSpan out) override {
      // A failed read is not recorded.
      if (!file_->readAt(offset, out)) return false;
      record_.put(offset, out);
      return true;
    }
    std::optional<std::uint64_t> size() override { return file_->size(); }

   private:
    std::unique_ptr<RandomAccessFile> file_;
    SparseFile& record_;
  };

  DiskFileOpener disk_;
  const std::map<int, std::string>& names_;
  std::map<int, SparseFile>& record_;
};

}  // namespace

std::map<int, std::string> findArchiveFiles(const std::string& directory) {
  std::map<int, std::string> names;
  const std::string folder = directory.empty() ? "." : directory;
  for (int index = 0; index < kArchiveFileCount; ++index) {
    const std::string name = archiveFileName(index);
    struct stat status {};
    // lstat does not follow links, so a link counts as present even if its target is gone. The
    // exact name wins over one in another case.
    if (::lstat((folder + "/" + name).c_str(), &status) == 0) {
      names[index] = name;
    } else if (const auto other = findNameInAnyCase(folder, name)) {
      names[index] = *other;
    }
  }
  // Without file 0 there is no archive, whatever other files were found.
  if (names.count(0) == 0) names.clear();
  return names;
}

std::optional<ExistingArchive> readExistingArchive(const std::string& directory,
                                                   const std::map<int, std::string>& names,
                                                   std::string& error) {
  ExistingArchive archive;
  archive.names = names;
  RecordingOpener opener(directory, names, archive.readBytes);
  const ArchiveContentsResult result = readArchiveSongs(opener, archive.songs, error);
  if (result == ArchiveContentsResult::kNoArchive) {
    error = openFailure().empty() ? "cannot be opened" : openFailure();
    return std::nullopt;
  }
  if (result == ArchiveContentsResult::kDamaged) return std::nullopt;
  // Which file each block's table is in: the top table's sector numbers.
  auto first = opener.open(archiveFileName(0));
  Bytes top(kIndexTableSize);
  if (!first || !first->readAt(kTopTableOffset, top)) {
    error = "it ends inside its top table";
    return std::nullopt;
  }
  for (int block = 0; block < kBlockEntryCount; ++block) {
    // Widened to 64 bits before multiplying, since a 32-bit product could overflow. Positions run
    // on across the files, so dividing by the span gives the file index; a zero entry leaves the
    // block out of blockFiles.
    const std::uint64_t position = std::uint64_t{loadBe32(top.data() + 4 * block)} * kSectorSize;
    if (position != 0) archive.blockFiles[block] = static_cast<int>(position / kArchiveFileSpan);
  }
  return archive;
}

void keepUntilCommitted(const ExistingArchive& archive, ArchiveWriter& writer) {
  for (const auto& [block, file] : archive.blockFiles) writer.preferFile(block, file);
  // readBytes has no entry for file 0, so keepBytes is called just for later files.
  for (const auto& [file, bytes] : archive.readBytes) writer.keepBytes(file, bytes);
}

}  // namespace zum
