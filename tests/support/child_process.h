// Runs a program as a child process under hostile conditions: resource
// limits, another user, a deadline, and signals sent while it works.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zum::testing {

struct ChildOptions {
  // setrlimit(resource, {value, value}) in the child before exec.
  std::vector<std::pair<int, rlim_t>> limits;
  // When set (and the test runs as root), the child runs as the user and
  // group "nobody", so that permissions apply to it; it runs a copy of the
  // program in a folder of its own that this user can reach.
  bool asUnprivilegedUser = false;
  // The child is killed (SIGKILL) when it runs longer; timedOut is then set.
  double timeoutSeconds = 120;
  // Called every millisecond or so while the child runs, with its pid; may
  // send it signals. Returns false once it has nothing more to do.
  std::function<bool(pid_t)> whileRunning;
};

struct ChildResult {
  int exitStatus = -1;  // -1 unless the child exited normally
  int signal = 0;       // the signal that ended the child, if one did
  bool timedOut = false;
  std::string output;   // standard output
  std::string errors;   // standard error
};

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::filesystem::path& workingDirectory,
                     const ChildOptions& options = {});

// The user and group id of "nobody".
inline constexpr uid_t kUnprivilegedId = 65534;

// The targets of the child's open file descriptors (from /proc), empty when
// they cannot be read.
std::vector<std::string> openFileTargets(pid_t pid);

}  // namespace zum::testing
