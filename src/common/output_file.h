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
// handlers below, which remove it when SIGINT, SIGTERM or SIGHUP arrives.
#pragma once

#include <string>

#include "common/bytes.h"

namespace zum {

struct OutputFileResult {
  enum class Status {
    kWritten,       // complete under its final name
    kCannotCreate,  // no temporary file could be created in the directory
    kFailed,        // writing, closing or renaming failed; nothing was left
    kInterrupted,   // a signal was recorded (InterruptMode::kRecord) before
                    // the file was complete; nothing was left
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

// What SIGINT, SIGTERM and SIGHUP do once the handlers are installed. Both
// first remove every named temporary file of a write in progress.
enum class InterruptMode {
  // The process then ends by the signal, as it would without a handler.
  kTerminate,
  // The signal is recorded: writes in progress give up (kInterrupted) and
  // interruptRequested() turns true, for a program that stops between files
  // on its own. A second signal ends the process as kTerminate does.
  kRecord,
};

// Installs the handlers, and ignores SIGXFSZ so that a write past the file
// size limit fails with EFBIG and is reported instead of ending the process.
void installInterruptHandlers(InterruptMode mode);

// True once a signal has been recorded; interruptSignal() says which (0
// before that).
bool interruptRequested();
int interruptSignal();

}  // namespace zum
