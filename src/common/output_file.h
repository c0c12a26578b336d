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

// For tests: with false, every write takes the named-file path, as on a
// system without unnamed files.
void allowUnnamedTemporaries(bool allowed);

// The system's text for an error number.
std::string errorText(int error);

// "Cannot open output file NAME: reason" (no file could be created) or
// "Cannot write output file NAME: reason" (likewise close, rename), for a
// failed result.
std::string describeFailure(const OutputFileResult& result, const std::string& fileName);

}  // namespace zum
