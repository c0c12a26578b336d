// How a song's outcome maps to the process exit status.
#pragma once

#include "common/exit_status.h"
#include "driver/song_conversion.h"

namespace zum {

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

}  // namespace zum
