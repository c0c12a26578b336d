/*
 * Starts a program as a child process and collects its exit status, standard output and standard
 * error, next to helpers for temporary directories, settings and file contents. Standard output
 * comes through a pipe that the parent reads until it closes, and only then does it wait for the
 * child. Standard error goes to a file, so a single pipe has to be drained and the child cannot
 * block on a second one.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace zum::testing {

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory) {
  ProcessResult result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;

  std::vector<std::string> argvStrings;
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  // These pointers aim into argvStrings, so they are taken once that vector has stopped growing;
  // growth could move the strings.
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string directory = workingDirectory.string();
  // Standard error goes to an unlinked temporary file, read back at the end.
  char errorsPattern[] = "/tmp/zum2midi-stderr-XXXXXX";
  const int errorsFd = mkstemp(errorsPattern);
  if (errorsFd >= 0) unlink(errorsPattern);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    if (errorsFd >= 0) {
      dup2(errorsFd, STDERR_FILENO);
      close(errorsFd);
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    if (chdir(directory.c_str()) != 0) _exit(127);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read loop below would never see end of
  // file.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    if (errorsFd >= 0) close(errorsFd);
    return result;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    result.output.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (errorsFd >= 0) {
    // The child wrote through the same open file, so the shared offset stands at the end of its
    // text.
    lseek(errorsFd, 0, SEEK_SET);
    for (;;) {
      const ssize_t got = read(errorsFd, chunk, sizeof chunk);
      if (got <= 0) break;
      result.errors.append(chunk, static_cast<std::size_t>(got));
    }
    close(errorsFd);
  }
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zum2midi-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string pathSetting(const char* name, const char* builtIn) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : builtIn;
}

std::string readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace zum::testing
