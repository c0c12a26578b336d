// Process exit statuses, and how outcomes map to them. Every program of the
// project ends through these.
#pragma once

#include "driver/song_conversion.h"

namespace zum {

enum class ExitStatus : int {
  kConverted = 0,     // output written
  kFailed = 1,        // nothing written (no output file created or left behind)
  kUsage = 2,         // no song-number argument, or options that do not parse
  kDamaged = 3,       // output written, but a part was damaged
  kInterrupted = 130, // stopped by a signal (128 + SIGINT); what was done is kept
};

constexpr ExitStatus exitStatusFor(SongOutcome outcome) {
  switch (outcome) {
    case SongOutcome::kConverted:
      return ExitStatus::kConverted;
    case SongOutcome::kDamaged:
      return ExitStatus::kDamaged;
    case SongOutcome::kFailed:
      break;
  }
  return ExitStatus::kFailed;
}

// The status of a run over many songs: 1 if any failed, else 3 if any was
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
