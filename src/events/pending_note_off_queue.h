// Note-offs waiting for their time. The archive stores a note once, with a
// duration; the converter writes the note-on at once and queues the note-off
// here. popDue takes out the entry with the smallest time, the earliest added
// among equal times. The entries form a binary min-heap keyed on (time,
// insertion number), so adding and taking out cost O(log n) however many
// notes sound at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zum {

struct PendingNoteOff {
  std::int32_t time = 0;  // absolute tick, on the midiClock scale
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  std::uint8_t channel = 0;  // 0..15
};

class PendingNoteOffQueue {
 public:
  void addNoteOff(std::int32_t time, std::uint8_t note, std::uint8_t velocity,
                  std::uint8_t channel);
  // The entry with the smallest time if that time is at most limit; none
  // (and nothing changes) otherwise.
  std::optional<PendingNoteOff> popDue(std::int32_t limit);
  std::int32_t count() const { return static_cast<std::int32_t>(heap_.size()); }

 private:
  struct Entry {
    // (time << 32) | insertion number: one comparison orders by time, then
    // by insertion. Times are non-negative on the midiClock scale; the
    // offset keeps the order right for any 32-bit time.
    std::uint64_t key;
    std::uint8_t note;
    std::uint8_t velocity;
    std::uint8_t channel;
  };

  std::vector<Entry> heap_;  // heap_[0] is the smallest key
  std::uint32_t sequence_ = 0;
};

}  // namespace zum
