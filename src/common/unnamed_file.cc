/*
 * Opens a nameless, close-on-exec file for writing, or fails with EOPNOTSUPP where the headers
 * lack O_TMPFILE.
 */
#include "common/unnamed_file.h"

#include <fcntl.h>

#include <cerrno>

namespace zum {

int createUnnamedFile(const std::string& directory) {
#ifdef O_TMPFILE
  return ::open(directory.empty() ? "." : directory.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC,
                0666);
#else
  (void)directory;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

}  // namespace zum
