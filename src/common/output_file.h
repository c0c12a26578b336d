// Writing an output file so that it appears only once it is complete, and
// never leaves a partial file behind.
//
// The bytes go to an unnamed file in the target directory (O_TMPFILE) that
// gets a name only once it is written and closed: a process killed in the
// middle, even by SIGKILL, leaves nothing. Where the system has no unnamed
// files, a new temporary file ".<name>.<pid>.<n>" in the same directory takes
// its place. Either way the complete file is renamed over the final name, so
// a failed write never destroys an existing file of that name. Safe to call
// from several threads at once.
//
// A named temporary file exists only while it is registered with the signal
// handlers (common/interrupt.h), which remove it before a signal ends the
// process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace zum {

struct OutputFileResult {
  enum class Status {
    kWritten,       // complete under its final name
    kCannotCreate,  // no temporary file could be created in the directory
    kFailed,        // writing, closing or renaming failed; nothing was left
  };
  Status status = Status::kWritten;
  const char* action = "";  // for kFailed: "write", "close" or "rename"
  int error = 0;            // errno of the failing call

  bool written() const { return status == Status::kWritten; }
};

// Writes bytes as directory/fileName (the current directory when directory
// is empty). fileName must be a plain name of at most 255 bytes.
OutputFileResult writeFileAtomically(const std::string& directory, const std::string& fileName,
                                     ByteSpan bytes);

// Files that appear together or not at all, written as writeFileAtomically
// writes one: add() writes each file's bytes without giving it its name, and
// commit() names them all. When any of them fails, none of the new files is
// left (one exception: a rename over an older file that fails after earlier
// renames over older files succeeded cannot take those back; renames within
// one directory fail only on a broken file system). A set destroyed
// without a successful commit leaves nothing. Not for several threads at
// once; different sets may be used from different threads.
class OutputFileSet {
 public:
  explicit OutputFileSet(std::string directory);  // empty: the current directory
  ~OutputFileSet();
  OutputFileSet(const OutputFileSet&) = delete;
  OutputFileSet& operator=(const OutputFileSet&) = delete;

  // Writes bytes for directory/fileName (a plain name of at most 255 bytes).
  // The bytes must stay valid until commit(). On failure, everything added
  // so far is dropped.
  OutputFileResult add(const std::string& fileName, ByteSpan bytes);
  // The same for content that writeContent writes into a new, empty
  // descriptor (false with errno set on failure); it may be called twice,
  // and what it writes must stay valid until commit().
  OutputFileResult add(const std::string& fileName, std::function<bool(int)> writeContent);
  // Gives every file added its final name; on failure nothing added remains.
  OutputFileResult commit();
  // The file name whose write failed, after a failed add() or commit().
  const std::string& failedFileName() const { return failedFileName_; }

 private:
  struct Entry;
  OutputFileResult writeNamed(Entry& entry);
  OutputFileResult fail(OutputFileResult::Status status, const char* action, int error);
  void discard();

  std::string directory_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::string failedFileName_;
};

// Bytes at an offset of a file.
struct FilePiece {
  std::uint64_t offset = 0;
  ByteSpan bytes;
};

// The same for a file of size bytes made of pieces at their offsets: the
// ranges between them are holes (they read as 0 and, where the file system
// allows, take no room). The pieces must lie within size.
OutputFileResult writeSparseFileAtomically(const std::string& directory,
                                           const std::string& fileName,
                                           const std::vector<FilePiece>& pieces,
                                           std::uint64_t size);

// The system's text for an error number.
std::string errorText(int error);

// What a failed write says, for a file shown as shownName (escaped by the
// caller where it came from outside):
//   line    "Cannot open output file NAME" when no file could be created (the
//           system's reason apart, in detail: "NAME: reason"), else
//           "Cannot write output file NAME: reason" (likewise close, rename);
//   reason  the whole of it in one sentence, "Cannot open output file NAME:
//           reason" in either case.
struct OutputFailureText {
  std::string line;
  std::string detail;  // empty unless the line leaves the reason out
  std::string reason;
};
OutputFailureText describeOutputFailure(const OutputFileResult& result, const std::string& shownName);

}  // namespace zum
