#include <cstdio>
#include <new>

#include "common/output_file.h"
#include "driver/conversion.h"
#include "driver/exit_status.h"

int main(int argc, char** argv) {
  zum::installInterruptHandlers(zum::InterruptMode::kTerminate);
  try {
    zum::StreamConsole console(stdout);
    zum::DiskFileOpener opener;
    zum::ConversionContext context{console, opener, {}};
    return static_cast<int>(zum::runConversion(argc, argv, context));
  } catch (const std::bad_alloc&) {
    // Whatever was being built is released by now; the output file, if it
    // was being written, never got its name.
    std::fputs("Not enough memory\n", stdout);
    return static_cast<int>(zum::ExitStatus::kFailed);
  }
}
