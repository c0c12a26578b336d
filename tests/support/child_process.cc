/*
 * Starts a program with fork and execv, gathers its standard output and standard error through two
 * pipes, and reaps it once both have ended. The parent's loop polls the pipes with a short
 * timeout, so the caller's callback and the deadline get their turn even while the child is
 * silent. When the child is to give up root, it runs a copy of the program from a cache that lasts
 * for the whole test process. The open descriptors of a process can also be listed through /proc.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

namespace zum::testing {

namespace {

// A copy of program that the unprivileged user can reach and run, in a
// folder of its own under /tmp: the program itself may sit in a checkout
// under a folder only its owner can enter (a clone under /root). Made once
// per program and removed when the tests end.
class ReachableCopies {
 public:
  // Removes each folder made by mkdtemp together with its copy. The error_code overload is used
  // because an exception leaving a destructor would end the process.
  ~ReachableCopies() {
    std::error_code ignored;
    for (const auto& [program, copy] : copies_) std::filesystem::remove_all(copy.parent_path(), ignored);
  }

  // Returns the path to run. When the copy cannot be made, program itself comes back and nothing
  // is stored, so the next call tries again. The lock is held through the copying, so two threads
  // cannot copy the same program twice.
  std::string of(const std::string& program) {
    std::lock_guard lock(mutex_);
    if (const auto found = copies_.find(program); found != copies_.end()) return found->second.string();
    std::string pattern = "/tmp/zum-reachable-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return program;
    const std::filesystem::path folder = pattern;
    const std::filesystem::path copy = folder / std::filesystem::path(program).filename();
    std::error_code error;
    std::filesystem::copy_file(program, copy, error);
    // mkdtemp creates the folder with mode 0700, so without this chmod another user could not
    // enter it.
    if (error || ::chmod(folder.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
      std::filesystem::remove_all(folder, error);
      return program;
    }
    copies_[program] = copy;
    return copy.string();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::filesystem::path> copies_;
};

ReachableCopies& reachableCopies() {
  static ReachableCopies copies;
  return copies;
}

}  // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::filesystem::path& workingDirectory, const ChildOptions& options) {
  // A failed pipe or fork returns this untouched: exitStatus -1 and signal 0.
  ChildResult result;
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC closes the original pipe ends at exec. The copies dup2 makes on descriptors 1 and 2
  // do not inherit the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  const bool changeUser = options.asUnprivilegedUser && geteuid() == 0;
  const std::string executable = changeUser ? reachableCopies().of(program) : program;
  std::vector<std::string> argvStrings{executable};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into argvStrings, which must therefore be complete before this loop and
  // unchanged after it.
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string directory = workingDirectory.string();

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    // The test runner's signal dispositions must not leak into the child.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE}) signal(s, SIG_DFL);
    // A blocked signal mask survives exec, so it is emptied here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Limits are set before the user changes, since only a privileged process may raise a hard
    // limit. Failed setup exits with 126, a failed chdir or exec with 127. _exit skips the static
    // destructors, which would otherwise delete the parent's reachable copies.
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    if (changeUser) {
      // The group goes first: after setuid the process no longer has the right to change it.
      if (setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0) _exit(126);
    }
    if (chdir(directory.c_str()) != 0) _exit(127);
    execv(executable.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read would never report the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }

  const auto start = std::chrono::steady_clock::now();
  bool watching = static_cast<bool>(options.whileRunning);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  int open = 2;
  while (open > 0) {
    const int ready = poll(fds, 2, 1);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[65536];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(got));
      } else {
        // A read of 0 or an error ends this pipe. poll ignores an entry whose descriptor is -1.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    if (watching) watching = options.whileRunning(pid);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (!result.timedOut && spent.count() > options.timeoutSeconds) {
      result.timedOut = true;
      // The loop goes on after the kill to collect output still in the pipes. The pid cannot have
      // been reused, because waitpid has not run yet.
      kill(pid, SIGKILL);
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) {
    // Only one of the two applies: a child killed at the deadline keeps exitStatus -1 and gets
    // signal 9.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

std::vector<std::string> openFileTargets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code error;
  const std::filesystem::path fdDirectory = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fdDirectory, error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    // A descriptor may be closed between the listing and this read, and is then left out.
    if (!error) targets.push_back(target.string());
  }
  return targets;
}

}  // namespace zum::testing
