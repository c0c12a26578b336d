// Runs a program in a working directory and captures its standard output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zum::testing {

struct ProcessResult {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string output;   // everything written to standard output
  std::string errors;   // everything written to standard error
};

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment variable's value when it is set, else the built-in value.
std::string pathSetting(const char* name, const char* builtIn);

std::string readFileBytes(const std::filesystem::path& path);

}  // namespace zum::testing
