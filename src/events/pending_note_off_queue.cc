#include "events/pending_note_off_queue.h"

#include <cstddef>

namespace zum {
namespace {

constexpr std::uint64_t kTimeOffset = std::uint64_t{1} << 31;

std::int32_t timeOf(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(key >> 32) -
                                   static_cast<std::int64_t>(kTimeOffset));
}

}  // namespace

void PendingNoteOffQueue::addNoteOff(std::int32_t time, std::uint8_t note, std::uint8_t velocity,
                                     std::uint8_t channel) {
  // The insertion number only has to grow while entries are queued: when
  // the queue empties it starts again, so it never wraps in practice (a
  // queue would need 2^32 entries at once).
  if (heap_.empty()) sequence_ = 0;
  const std::uint64_t biased = static_cast<std::uint64_t>(std::int64_t{time} + std::int64_t{kTimeOffset});
  const Entry entry{biased << 32 | sequence_++, note, velocity, channel};
  // Sift up.
  std::size_t hole = heap_.size();
  heap_.push_back(entry);
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (heap_[parent].key <= entry.key) break;
    heap_[hole] = heap_[parent];
    hole = parent;
  }
  heap_[hole] = entry;
}

std::optional<PendingNoteOff> PendingNoteOffQueue::popDue(std::int32_t limit) {
  if (heap_.empty()) return std::nullopt;
  const Entry top = heap_.front();
  const std::int32_t time = timeOf(top.key);
  if (time > limit) return std::nullopt;

  // Sift the last entry down from the root.
  const Entry moved = heap_.back();
  heap_.pop_back();
  const std::size_t size = heap_.size();
  if (size > 0) {
    std::size_t hole = 0;
    for (;;) {
      std::size_t child = 2 * hole + 1;
      if (child >= size) break;
      if (child + 1 < size && heap_[child + 1].key < heap_[child].key) ++child;
      if (moved.key <= heap_[child].key) break;
      heap_[hole] = heap_[child];
      hole = child;
    }
    heap_[hole] = moved;
  }
  return PendingNoteOff{time, top.note, top.velocity, top.channel};
}

}  // namespace zum
