// Process exit statuses. Every program of the project ends through these.
#pragma once

namespace zum {

enum class ExitStatus : int {
  kConverted = 0,     // output written
  kFailed = 1,        // nothing written (no output file created or left behind)
  kUsage = 2,         // no song-number argument, or options that do not parse
  kDamaged = 3,       // output written, but a part was damaged
  kInterrupted = 130, // stopped by a signal (128 + SIGINT); what was done is kept
};

// The status of a run over many items: 1 if any failed, else 3 if any was
// damaged, else 0.
constexpr ExitStatus worstStatus(ExitStatus a, ExitStatus b) {
  const auto rank = [](ExitStatus s) {
    switch (s) {
      case ExitStatus::kConverted:
        return 0;
      case ExitStatus::kDamaged:
        return 1;
      case ExitStatus::kFailed:
        return 2;
      case ExitStatus::kUsage:
        return 3;
      case ExitStatus::kInterrupted:
        return 4;
    }
    return 4;
  };
  return rank(a) >= rank(b) ? a : b;
}

}  // namespace zum
