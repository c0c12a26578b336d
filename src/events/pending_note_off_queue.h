// Note-offs waiting for their time. The archive stores a note once, with a
// duration; the converter writes the note-on at once and queues the note-off
// here. popDue takes out the entry with the smallest time, the earliest added
// among equal times.
//
// In a conversion every waiting note-off ends within 256 ticks of the
// earliest one (a note lasts at most 255 ticks). While that holds, entries
// sit in a ring of 256 first-in first-out lists, one per tick, with a bitmap
// of the lists in use: adding and taking out cost O(1) however many notes
// sound at once. An entry that would stretch the waiting times over more
// than 256 ticks moves everything into a binary min-heap keyed on (time,
// insertion number), O(log n) per entry, until the queue is empty again.
// Nothing is allocated per entry once the pools have grown.
#pragma once

#include <array>
#include <cstddef>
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
  // (and nothing changes) otherwise. Inline, so the entry is built in
  // registers at the call.
  std::optional<PendingNoteOff> popDue(std::int32_t limit) {
    if (!hasDue(limit)) return std::nullopt;
    return takeEarliest();
  }
  std::int32_t count() const { return count_; }

  // popDue in two steps, for loops that would otherwise copy the optional
  // around: whether an entry is due by limit, and taking out the earliest
  // entry (the queue must not be empty).
  bool hasDue(std::int32_t limit) const { return count_ > 0 && earliest_ <= limit; }
  PendingNoteOff takeEarliest() { return inHeap_ ? takeFromHeap() : takeFromRing(); }

 private:
  static constexpr std::int32_t kNone = -1;
  static constexpr std::uint32_t kRingSize = 256;

  struct Node {
    std::int32_t next;  // the next entry of the same tick, or kNone
    std::uint8_t note;
    std::uint8_t velocity;
    std::uint8_t channel;
  };
  struct List {
    std::int32_t head;
    std::int32_t tail;
  };
  struct HeapEntry {
    std::uint64_t key;  // biased time << 32 | insertion number
    std::uint8_t note;
    std::uint8_t velocity;
    std::uint8_t channel;
  };

  PendingNoteOff takeFromRing() {
    const std::uint32_t slot = static_cast<std::uint32_t>(earliest_) & (kRingSize - 1);
    List& list = ring_[slot];
    const std::int32_t node = list.head;
    Node& entry = nodes_[static_cast<std::size_t>(node)];
    const PendingNoteOff due{earliest_, entry.note, entry.velocity, entry.channel};
    list.head = entry.next;
    entry.next = freeNode_;
    freeNode_ = node;
    --count_;
    if (list.head == kNone) advanceRing(slot);
    return due;
  }
  PendingNoteOff takeFromHeap();

  void advanceRing(std::uint32_t emptied);
  // The highest tick in use, by the bitmap.
  std::int32_t ringLatest() const;
  void moveRingToHeap();
  void pushHeap(std::int32_t time, std::uint8_t note, std::uint8_t velocity,
                std::uint8_t channel);

  std::int32_t count_ = 0;
  std::int32_t earliest_ = 0;  // the smallest waiting time when count_ > 0
  bool inHeap_ = false;

  // Ring: list of tick t at ring_[t % 256], valid where the bitmap says so.
  // latestBound_ is at least the highest waiting time.
  std::array<List, kRingSize> ring_{};
  std::array<std::uint64_t, kRingSize / 64> used_{};
  std::int32_t latestBound_ = 0;
  std::vector<Node> nodes_;
  std::int32_t freeNode_ = kNone;

  // Heap, heap_[0] smallest.
  std::vector<HeapEntry> heap_;
  std::uint32_t sequence_ = 0;
};

}  // namespace zum
