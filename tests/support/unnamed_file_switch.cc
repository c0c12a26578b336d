/*
 * Opens an unnamed temporary file for writing while a process-wide flag allows it, and otherwise
 * fails with EOPNOTSUPP before touching the file system.
 */
#include "unnamed_file_switch.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>

#include "common/unnamed_file.h"

namespace zum {

namespace {
std::atomic<bool> gUnnamedAllowed{true};
}  // namespace

void allowUnnamedTemporaries(bool allowed) { gUnnamedAllowed.store(allowed); }

int createUnnamedFile(const std::string& directory) {
  if (!gUnnamedAllowed.load()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(directory.empty() ? "." : directory.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC,
                0666);
}

}  // namespace zum
