// Note-offs waiting for their time. The archive stores a note once, with a
// duration; the converter writes the note-on at once and queues the note-off
// here. popDue takes out the entry with the smallest time, the earliest added
// among equal times.
//
// In a conversion every waiting note-off ends within 256 ticks of the
// earliest one (a note lasts at most 255 ticks). While that holds, entries
// sit in a ring of 256 ticks, each tick up to 32 entries of its own in
// insertion order (a tick with more moves them all to an array of its own),
// and a bitmap of the ticks in use: adding and taking out cost O(1) however
// many notes sound at once, and a tick's entries are read in a row. An
// entry that would stretch the waiting times over more than 256 ticks moves
// everything into a binary min-heap keyed on (time, insertion number),
// O(log n) per entry, until the queue is empty again. Nothing is allocated
// per entry once the arrays have grown.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  PendingNoteOffQueue();
  PendingNoteOffQueue(const PendingNoteOffQueue&) = delete;
  PendingNoteOffQueue& operator=(const PendingNoteOffQueue&) = delete;
  ~PendingNoteOffQueue();

  [[gnu::always_inline]] void addNoteOff(std::int32_t time, std::uint8_t note,
                                         std::uint8_t velocity, std::uint8_t channel) {
    const std::uint32_t packed = pack(note, velocity, channel);
    if (count_ == 0) {
      // Empty: back to the ring, starting at this time.
      inHeap_ = false;
      earliest_ = time;
      latestBound_ = time;
    } else if (inHeap_ || !widenRing(time)) {
      addSlow(time, packed);
      return;
    }
    pushRing(static_cast<std::uint32_t>(time) & (kRingSize - 1), packed);
    ++count_;
  }

  // The entry with the smallest time if that time is at most limit; none
  // (and nothing changes) otherwise.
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

  // Takes out every entry due by limit, in the order popDue gives them, a
  // time at a time: emit(time, entries, n) gets the n entries of that time,
  // each packed as channel | note << 8 | velocity << 16.
  template <typename Emit>
  [[gnu::always_inline]] void takeDue(std::int32_t limit, Emit&& emit) {
    while (hasDue(limit)) {
      if (inHeap_) {
        const PendingNoteOff due = takeFromHeap();
        const std::uint32_t packed = pack(due.note, due.velocity, due.channel);
        emit(due.time, &packed, std::uint32_t{1});
        continue;
      }
      const std::uint32_t slot = static_cast<std::uint32_t>(earliest_) & (kRingSize - 1);
      const std::int32_t time = earliest_;
      const std::uint32_t* entries;
      std::uint32_t n;
      if (isSpilled(slot)) [[unlikely]] {
        Spill& spill = spills_[slot];
        entries = spill.data.data() + spill.head;
        n = static_cast<std::uint32_t>(spill.data.size() - spill.head);
        unspill(slot);
      } else {
        entries = entries_[slot].data();
        n = size_[slot];
      }
      size_[slot] = 0;
      count_ -= static_cast<std::int32_t>(n);
      // The entries stay where they are until the next add: emit may not
      // add to the queue.
      emptied(slot);
      emit(time, entries, n);
    }
  }

  // The ring's bookkeeping, for a hot loop to hold in locals between
  // loadRing() and storeRing(): the compiler cannot keep members in
  // registers across the loop's stores through byte pointers. Only while
  // ringHolds(clock); meanwhile the queue's own members are stale and
  // nothing but addToRing and takeDueFromRing may touch it. The loop keeps
  // what a conversion keeps: every waiting time in [clock, clock + 255]
  // for its clock, which never goes back. No tick has an array of its own
  // then, and none gets one.
  struct RingState {
    std::int32_t count;
    std::int32_t earliest;  // INT32_MAX when empty, so that nothing is due
    std::array<std::uint64_t, 4> used;
  };
  bool ringHolds(std::int32_t clock) const {
    if (count_ == 0) return true;
    return !inHeap_ && spilledTicks_ == 0 && earliest_ >= clock &&
           std::int64_t{latestBound_} - clock < std::int64_t{kRingSize};
  }
  RingState loadRing() const {
    if (count_ == 0) return RingState{0, INT32_MAX, used_};
    return RingState{count_, earliest_, used_};
  }
  // clock: the loop's clock at the end.
  void storeRing(const RingState& ring, std::int32_t clock) {
    count_ = ring.count;
    inHeap_ = false;
    earliest_ = ring.earliest;
    latestBound_ = clock + static_cast<std::int32_t>(kRingSize - 1);
    used_ = ring.used;
  }

  // addNoteOff on a loaded ring, packed as pack() gives it, for a time in
  // [clock, clock + 255]. False, with nothing changed, when its tick is full
  // (addNoteOff after storeRing takes it then).
  [[gnu::always_inline]] bool addToRing(RingState& ring, std::int32_t time, std::uint32_t packed) {
    const std::uint32_t slot = static_cast<std::uint32_t>(time) & (kRingSize - 1);
    const std::uint32_t size = size_[slot];
    if (size == kInlineEntries) [[unlikely]] return false;
    // The sentinel of an empty ring makes the earliest time this one.
    if (time < ring.earliest) ring.earliest = time;
    entries_[slot][size] = packed;
    size_[slot] = static_cast<std::uint8_t>(size + 1);
    ring.used[slot / 64] |= std::uint64_t{1} << (slot % 64);
    ++ring.count;
    return true;
  }

  // takeDue on a loaded ring.
  template <typename Emit>
  [[gnu::always_inline]] void takeDueFromRing(RingState& ring, std::int32_t limit, Emit&& emit) {
    while (ring.earliest <= limit) {
      const std::int32_t time = ring.earliest;
      const std::uint32_t slot = static_cast<std::uint32_t>(time) & (kRingSize - 1);
      const std::uint32_t n = size_[slot];
      const std::uint32_t* const entries = entries_[slot].data();
      ring.count -= static_cast<std::int32_t>(n);
      size_[slot] = 0;
      ring.used[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
      if (ring.count == 0) {
        ring.earliest = INT32_MAX;
      } else {
        ring.earliest = time + static_cast<std::int32_t>(distanceToNextUsed(ring.used, slot));
      }
      // The entries stay where they are until the next add.
      emit(time, entries, n);
    }
  }

  static std::uint32_t pack(std::uint8_t note, std::uint8_t velocity, std::uint8_t channel) {
    return std::uint32_t{channel} | std::uint32_t{note} << 8 | std::uint32_t{velocity} << 16;
  }

 private:
  static constexpr std::uint32_t kRingSize = 256;
  static constexpr std::uint32_t kWords = kRingSize / 64;
  // Entries a tick holds before it gets an array of its own. Chords make
  // ticks with more than eight endings common in real songs (about fifteen
  // ticks a song outgrew eight, each an allocation in a new queue), and
  // rarely more than 32; 32 KB is still small beside a song's buffers.
  static constexpr std::uint32_t kInlineEntries = 32;

  // The entries of a tick that outgrew its own, data[head..), in insertion
  // order.
  struct Spill {
    std::vector<std::uint32_t> data;
    std::size_t head = 0;
  };
  struct HeapEntry {
    std::uint64_t key;  // biased time << 32 | insertion number
    std::uint32_t packed;
  };

  // Whether time fits the ring's 256 ticks beside the waiting ones; if so,
  // the bounds take it in.
  bool widenRing(std::int32_t time) {
    const std::int32_t earliest = time < earliest_ ? time : earliest_;
    const std::int32_t latest = time > latestBound_ ? time : latestBound_;
    if (std::int64_t{latest} - earliest >= std::int64_t{kRingSize}) return false;
    earliest_ = earliest;
    latestBound_ = latest;
    return true;
  }

  void pushRing(std::uint32_t slot, std::uint32_t packed) {
    const std::uint32_t size = size_[slot];
    if (size < kInlineEntries) {
      entries_[slot][size] = packed;
      size_[slot] = static_cast<std::uint8_t>(size + 1);
    } else {
      // Full, or spilled already (a spilled tick keeps a full size).
      pushSpill(slot, packed);
    }
    used_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }

  bool isSpilled(std::uint32_t slot) const {
    return (spilled_[slot / 64] >> (slot % 64) & 1) != 0;
  }
  // After a spilled tick's entries are all taken out. Its array is kept
  // for the queue's life; the entries stay in it until the next add.
  void unspill(std::uint32_t slot) {
    spilled_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
    --spilledTicks_;
  }

  PendingNoteOff takeFromRing();

  // After the earliest tick's entries are all taken out: clears its bit and
  // moves earliest_ on to the next tick in use, going round the ring.
  void emptied(std::uint32_t slot) {
    used_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
    if (count_ == 0) return;
    earliest_ += static_cast<std::int32_t>(distanceToNextUsed(used_, slot));
  }

  // How many ticks on from slot, going round the ring, the next tick in
  // use lies (some other tick must be in use).
  static std::uint32_t distanceToNextUsed(const std::array<std::uint64_t, kWords>& used,
                                          std::uint32_t slot) {
    const std::uint32_t from = (slot + 1) & (kRingSize - 1);
    const std::uint32_t index = from / 64;
    const std::uint32_t shift = from % 64;
    // The 64 ticks from there on, across two words, with no branch on where
    // the word ends: the next tick in use is most often among them.
    const std::uint64_t word = used[index] >> shift |
                               used[(index + 1) % kWords] << 1 << (63 - shift);
    if (word != 0) [[likely]] return 1 + static_cast<std::uint32_t>(std::countr_zero(word));
    std::uint32_t distance = 64;
    // The next 64 ticks in turn, round to slot.
    for (std::uint32_t step = 1;; ++step, distance += 64) {
      const std::uint32_t at = (from + 64 * step) & (kRingSize - 1);
      const std::uint64_t next = used[at / 64] >> shift |
                                 used[(at / 64 + 1) % kWords] << 1 << (63 - shift);
      if (next != 0) return distance + 1 + static_cast<std::uint32_t>(std::countr_zero(next));
    }
  }

  void addSlow(std::int32_t time, std::uint32_t packed);
  [[gnu::noinline]] void pushSpill(std::uint32_t slot, std::uint32_t packed);
  PendingNoteOff takeFromHeap();
  // The highest tick in use, by the bitmap.
  std::int32_t ringLatest() const;
  void moveRingToHeap();
  void pushHeap(std::int32_t time, std::uint32_t packed);

  std::int32_t count_ = 0;
  std::int32_t earliest_ = 0;  // the smallest waiting time when count_ > 0
  bool inHeap_ = false;

  // Ring: entries of tick t at entries_[t % 256][0..size_), or in
  // spills_[t % 256] where spilled_ says so (size_ is then 32), in use
  // where used_ says so. latestBound_ is at least the highest waiting time.
  std::array<std::array<std::uint32_t, kInlineEntries>, kRingSize> entries_;
  std::array<std::uint8_t, kRingSize> size_{};
  std::array<std::uint64_t, kWords> used_{};
  std::int32_t latestBound_ = 0;
  std::array<std::uint64_t, kWords> spilled_{};
  std::uint32_t spilledTicks_ = 0;
  std::unique_ptr<Spill[]> spills_;

  // Heap, heap_[0] smallest.
  std::vector<HeapEntry> heap_;
  std::uint32_t sequence_ = 0;
};

}  // namespace zum
