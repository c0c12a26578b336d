#include <cstdio>

#include "driver/conversion.h"

int main(int argc, char** argv) {
  zum::StreamConsole console(stdout);
  zum::DiskFileOpener opener;
  zum::ConversionContext context{console, opener, {}};
  const zum::ExitStatus status = zum::runConversion(argc, argv, context);
  if (std::fflush(stdout) != 0) return static_cast<int>(zum::ExitStatus::kFailed);
  return static_cast<int>(status);
}
