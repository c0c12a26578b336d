// zum2midi-media: ZUM2MIDI's command line with the sound, the karaoke video
// and the web app. ZUM2MIDI runs it, with its own arguments, for the options
// that need them, so that the converter itself loads none of their libraries.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "driver/cli.h"
#include "driver/exit_status.h"
#include "media/media_support.h"

namespace {

// Nothing may be allocated on the way out of an exhausted memory.
void writeFixed(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return static_cast<int>(zum::runCommandLine(argc, argv, &zum::fullMediaSupport()));
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    writeFixed("ZUM2MIDI: Not enough memory\n");
  } catch (const std::length_error&) {
    std::fflush(stdout);
    writeFixed("ZUM2MIDI: Not enough memory\n");
  } catch (const std::system_error& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "ZUM2MIDI: %s\n", error.what());
  }
  return static_cast<int>(zum::ExitStatus::kFailed);
}
