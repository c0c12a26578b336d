#include <cstdio>
#include <new>

#include "common/interrupt.h"
#include "driver/cli.h"
#include "driver/conversion.h"
#include "driver/exit_status.h"

int main(int argc, char** argv) {
  const bool withOptions = zum::usesOptions(argc, argv);
  try {
    if (withOptions) return static_cast<int>(zum::runCommandLine(argc, argv));
    zum::endOnInterrupts();
    zum::StreamConsole console(stdout);
    zum::DiskFileOpener opener;
    zum::ConversionContext context{console, opener, {}};
    return static_cast<int>(zum::runConversion(argc, argv, context));
  } catch (const std::bad_alloc&) {
    // Whatever was being built is released by now; an output file being
    // written never got its name.
    // The plain command reports on standard output, the full command line
    // its errors on standard error.
    std::fflush(stdout);
    std::fputs(withOptions ? "ZUM2MIDI: Not enough memory\n" : "Not enough memory\n",
               withOptions ? stderr : stdout);
    return static_cast<int>(zum::ExitStatus::kFailed);
  }
}
