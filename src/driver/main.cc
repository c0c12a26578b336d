#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "driver/cli.h"
#include "driver/conversion.h"
#include "driver/exit_status.h"

namespace {

// --serve: the web app is a program of its own, installed beside this one, so
// that the HTTP library it links is never loaded by the converter.
zum::ExitStatus serveWebApp(const zum::ServeRequest& request) {
  std::string program = "zum2midi-serve";
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    const std::string path(self, static_cast<std::size_t>(length));
    program = path.substr(0, path.rfind('/') + 1) + program;
  }
  std::vector<std::string> arguments = {program, "--listen", request.listen, "--port",
                                        std::to_string(request.port), "--jobs",
                                        std::to_string(request.jobs)};
  if (!request.archiveDirectory.empty()) {
    arguments.insert(arguments.end(), {"--archive", request.archiveDirectory});
  }
  if (!request.soundFont.empty()) arguments.insert(arguments.end(), {"--soundfont", request.soundFont});
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  std::fflush(stdout);
  ::execv(program.c_str(), pointers.data());
  std::fprintf(stderr, "ZUM2MIDI: --serve: cannot run %s: %s\n", program.c_str(),
               std::strerror(errno));
  return zum::ExitStatus::kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  const bool withOptions = zum::usesOptions(argc, argv);
  try {
    if (withOptions) return static_cast<int>(zum::runCommandLine(argc, argv, serveWebApp));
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
