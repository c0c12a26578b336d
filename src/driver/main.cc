#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "common/interrupt.h"
#include "common/quoting.h"
#include "driver/cli.h"
#include "driver/conversion.h"
#include "driver/exit_status.h"

namespace {

// Writes a fixed text with write(2): nothing may be allocated on the way out
// of an exhausted memory.
void writeFixed(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = ::write(fd, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

// The plain command opens "QENMUS00.KBX" in the current directory, exactly
// so spelled. When it is not there but a file of that name in other letters
// is, standard error says how to read it (standard output stays as it is).
void hintAtOtherLetterCase() {
  if (::access("QENMUS00.KBX", F_OK) == 0) return;
  DIR* directory = ::opendir(".");
  if (directory == nullptr) return;
  while (const dirent* entry = ::readdir(directory)) {
    if (::strcasecmp(entry->d_name, "QENMUS00.KBX") == 0) {
      std::fprintf(stderr,
                   "ZUM2MIDI: found %s, the archive under another letter case; "
                   "`ZUM2MIDI --archive . songNumber` reads it\n",
                   zum::escapedControls(entry->d_name).c_str());
      break;
    }
  }
  ::closedir(directory);
}

}  // namespace

int main(int argc, char** argv) {
  const bool withOptions = zum::usesOptions(argc, argv);
  try {
    if (withOptions) {
      const zum::ExitStatus status = zum::runCommandLine(argc, argv);
      // Stopped by SIGINT, SIGTERM or SIGHUP: 128 + that signal's number, as
      // shells report a process that the signal ended.
      if (status == zum::ExitStatus::kInterrupted && zum::interruptSignal() != 0) {
        return 128 + zum::interruptSignal();
      }
      return static_cast<int>(status);
    }
    zum::endOnInterrupts();
    zum::StreamConsole console(stdout);
    zum::DiskFileOpener opener;
    zum::ConversionContext context{console, opener, {}};
    const zum::ExitStatus status = zum::runConversion(argc, argv, context);
    if (status == zum::ExitStatus::kFailed) {
      std::fflush(stdout);
      hintAtOtherLetterCase();
    }
    return static_cast<int>(status);
  } catch (const std::bad_alloc&) {
    // Whatever was being built is released by now; an output file being
    // written never got its name.
    // The plain command reports on standard output, the full command line
    // its errors on standard error.
    std::fflush(stdout);
    if (withOptions) {
      writeFixed(STDERR_FILENO, "ZUM2MIDI: Not enough memory\n");
    } else {
      writeFixed(STDOUT_FILENO, "Not enough memory\n");
    }
    return static_cast<int>(zum::ExitStatus::kFailed);
  } catch (const std::length_error&) {
    std::fflush(stdout);
    writeFixed(withOptions ? STDERR_FILENO : STDOUT_FILENO,
               withOptions ? "ZUM2MIDI: Not enough memory\n" : "Not enough memory\n");
    return static_cast<int>(zum::ExitStatus::kFailed);
  } catch (const std::system_error& error) {
    // A resource the system would not give (such as a thread).
    std::fflush(stdout);
    std::fprintf(stderr, "ZUM2MIDI: %s\n", error.what());
    return static_cast<int>(zum::ExitStatus::kFailed);
  }
}
