/*
 * Gives the fuzz targets one way to stop: the checks here end in fail, which prints a single line
 * and aborts. A TimeBound fixes its limit and its start when constructed, so a target builds it
 * just before the work and calls check just after. The scratch directory is a function-local
 * static, shared by every caller in the process.
 */
#include "fuzz_support.h"

#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "midi_check.h"

namespace zum::fuzz {

namespace {

// Time every input may take whatever its size: process start-up effects,
// page faults of a first large allocation, a busy machine.
constexpr double kAllowanceSeconds = 0.5;

double timeScale() {
  // Read once, on first use. An unset, non-numeric, zero or negative value falls back to 1.0, as
  // atof gives 0 for text without a number.
  static const double scale = [] {
    const char* text = std::getenv("ZUM_FUZZ_TIME_SCALE");
    const double value = text != nullptr ? std::atof(text) : 0.0;
    return value > 0.0 ? value : 1.0;
  }();
  return scale;
}

}  // namespace

void fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

void requireWellFormedMidi(const Bytes& file, const char* what) {
  const std::string error = zum::testing::midiStructureError(file);
  if (!error.empty()) fail("%s: malformed MIDI file: %s", what, error.c_str());
}

// With a scale of 1, 1,000,000 units at 2 microseconds each may take 0.5 + 2 = 2.5 s. The clock is
// read last because start_ is declared last.
TimeBound::TimeBound(const char* what, double units, double microsecondsPerUnit)
    : what_(what),
      units_(units),
      limitSeconds_(timeScale() * (kAllowanceSeconds + units * microsecondsPerUnit * 1e-6)),
      start_(std::chrono::steady_clock::now()) {}

void TimeBound::check() const {
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
  if (spent.count() > limitSeconds_) {
    fail("%s took %.3f s for %.0f units of work, above its bound of %.3f s", what_, spent.count(),
         units_, limitSeconds_);
  }
}

ConversionOptions fuzzConversionOptions() {
  ConversionOptions options;
  options.maxPartSize = std::uint64_t{4} << 20;
  return options;
}

const std::string& scratchDirectory() {
  struct Directory {
    Directory() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "zum2midi-fuzz-XXXXXX").string();
      // mkdtemp replaces the X characters in place, so pattern must be writable and holds the real
      // name afterwards.
      if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory");
      path = pattern;
    }
    ~Directory() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static const Directory directory;
  return directory.path;
}

Bytes readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace zum::fuzz
