#include "events/pending_note_off_queue.h"

namespace zum {

void PendingNoteOffQueue::addNoteOff(std::int32_t time, std::uint8_t note, std::uint8_t velocity,
                                     std::uint8_t channel) {
  entries_.push_back(PendingNoteOff{time, note, velocity, channel});
}

std::optional<PendingNoteOff> PendingNoteOffQueue::popDue(std::int32_t limit) {
  if (entries_.empty()) return std::nullopt;
  // Only a strictly smaller time replaces the minimum, so equal times come out
  // in the order they were added. The queue holds only the notes sounding at
  // once, so a linear scan beats keeping it sorted.
  auto earliest = entries_.begin();
  for (auto it = entries_.begin() + 1; it != entries_.end(); ++it) {
    if (it->time < earliest->time) earliest = it;
  }
  if (earliest->time > limit) return std::nullopt;
  const PendingNoteOff due = *earliest;
  entries_.erase(earliest);
  return due;
}

}  // namespace zum
