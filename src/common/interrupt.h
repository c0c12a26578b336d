// What SIGINT, SIGTERM and SIGHUP do, and the named temporary files that must
// not outlive the process.
//
// After watchInterrupts() (long runs), the first signal only sets a flag that
// the run polls between songs, so every file being written is finished or
// removed before the run stops. After endOnInterrupts() (one song), the first
// signal ends the process. Whenever a signal ends the process, it first
// removes every registered temporary file, then ends by that signal with the
// usual status. Both also ignore SIGXFSZ, so a write past the file size limit
// fails with EFBIG and is reported instead of ending the process.
#pragma once

#include <string>

namespace zum {

void watchInterrupts();
void endOnInterrupts();
bool interruptRequested();
// The signal that asked for the interruption, 0 when none did.
int interruptSignal();

// Registers a named temporary file with the signal handlers for the guard's
// lifetime (thread-safe; at most 64 at once, beyond which a file is simply
// not registered).
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(const std::string& path);
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

 private:
  int slot_ = -1;
};

}  // namespace zum
