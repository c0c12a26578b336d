#include <cstdio>
#include <new>

#include "common/interrupt.h"
#include "driver/cli.h"
#include "driver/conversion.h"
#include "driver/exit_status.h"

int main(int argc, char** argv) {
  try {
    if (zum::usesOptions(argc, argv)) return static_cast<int>(zum::runCommandLine(argc, argv));
    zum::endOnInterrupts();
    zum::StreamConsole console(stdout);
    zum::DiskFileOpener opener;
    zum::ConversionContext context{console, opener, {}};
    return static_cast<int>(zum::runConversion(argc, argv, context));
  } catch (const std::bad_alloc&) {
    // Whatever was being built is released by now; an output file being
    // written never got its name.
    std::fflush(stdout);
    std::fputs("Not enough memory\n", stdout);
    return static_cast<int>(zum::ExitStatus::kFailed);
  }
}
