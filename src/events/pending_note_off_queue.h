// Note-offs waiting for their time. The archive stores a note once, with a
// duration; the converter writes the note-on at once and queues the note-off
// here. Entries are kept in insertion order; popDue takes out the one with the
// smallest time, the earliest added among equal times.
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
  std::int32_t count() const { return static_cast<std::int32_t>(entries_.size()); }

 private:
  std::vector<PendingNoteOff> entries_;  // insertion order
};

}  // namespace zum
