/*
 * Replaces the running process with the companion program found in the same folder, passing the
 * arguments on. When that works, control does not come back, so each return here means failure,
 * already explained on standard error.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/quoting.h"
#include "driver/media_support.h"

namespace zum {

namespace {

constexpr const char* kMediaProgram = "zum2midi-media";

// The folder of the running program, with its final slash; empty when the
// system does not say.
std::string ownFolder() {
  std::vector<char> path(4096);
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink neither ends the text with a null nor reports a cut, so a path that fills all 4096
  // bytes is refused as possibly incomplete.
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
  const std::string self(path.data(), static_cast<std::size_t>(length));
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

}  // namespace

ExitStatus runMediaProgram(int argumentCount, const char* const* arguments) {
  const std::string folder = ownFolder();
  const std::string program = folder + kMediaProgram;
  if (folder.empty() || ::access(program.c_str(), X_OK) != 0) {
    // Without a folder access() was not called, and errno would be unrelated.
    const int reason = folder.empty() ? ENOENT : errno;
    std::fprintf(stderr,
                 "ZUM2MIDI: sound, video and --serve are done by %s, which must be installed "
                 "beside ZUM2MIDI: cannot run %s: %s\n",
                 kMediaProgram, escapedControls(program.empty() ? kMediaProgram : program).c_str(),
                 std::strerror(reason));
    return ExitStatus::kUsage;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (int i = 1; i < argumentCount; ++i) argv.push_back(const_cast<char*>(arguments[i]));
  argv.push_back(nullptr);
  // A successful execv discards text still waiting in stdio buffers.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "ZUM2MIDI: cannot run %s: %s\n", escapedControls(program).c_str(),
               std::strerror(errno));
  return ExitStatus::kUsage;
}

}  // namespace zum
