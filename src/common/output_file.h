// Writing an output file so that it appears only once it is complete: the
// bytes go to a new temporary file in the same directory, which is renamed
// over the final name only after it has been written and closed without
// error. A failed write never leaves a partial file and never destroys an
// existing file of that name.
#pragma once

#include <string>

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

// The system's text for an error number.
std::string errorText(int error);

}  // namespace zum
