#include <cstdio>

#include "driver/conversion.h"

int main(int argc, char** argv) {
  zum::StreamConsole console(stdout);
  zum::DiskFileOpener opener;
  zum::ConversionContext context{console, opener, {}};
  return static_cast<int>(zum::runConversion(argc, argv, context));
}
