// What every fuzz target shares: a failure that stops the run with a reason,
// a bound on the time one input may take, the MIDI structure check, and a
// scratch directory for the targets that write files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "driver/song_conversion.h"

namespace zum::fuzz {

// Prints the reason on standard error and aborts, so libFuzzer (or the seed
// replay) records the input as a finding.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Aborts unless file is a well-formed MIDI file as the converter writes it.
void requireWellFormedMidi(const Bytes& file, const char* what);

// The work one input may cost: a fixed allowance plus a share per unit of
// work (an input byte, or a byte of a part as long as its claimed length).
// The environment variable ZUM_FUZZ_TIME_SCALE multiplies both, for slow
// machines and unoptimised builds.
class TimeBound {
 public:
  TimeBound(const char* what, double units, double microsecondsPerUnit);
  // Aborts when the time since construction is above the bound.
  void check() const;

 private:
  const char* what_;
  double units_;
  double limitSeconds_;
  std::chrono::steady_clock::time_point start_;
};

// Conversion options for the targets that run whole conversions: the
// decoded-part limit is lowered to 4 MiB, so that an input claiming the most
// its stream allows (2,561 bytes per input byte) stays a run of well under a
// second under the sanitizers; the refusal above the limit is exercised too.
ConversionOptions fuzzConversionOptions();

// A fresh directory under the system's temporary directory, made on first
// use and removed with everything in it when the process ends.
const std::string& scratchDirectory();

// The whole content of a file (empty when it cannot be read).
Bytes readWholeFile(const std::string& path);

}  // namespace zum::fuzz
