#include <cstdio>

#include "driver/cli.h"
#include "driver/conversion.h"

int main(int argc, char** argv) {
  if (zum::usesOptions(argc, argv)) return static_cast<int>(zum::runCommandLine(argc, argv));
  zum::StreamConsole console(stdout);
  zum::DiskFileOpener opener;
  zum::ConversionContext context{console, opener, {}};
  return static_cast<int>(zum::runConversion(argc, argv, context));
}
