/*
 * Hands back pending note-offs by time, equal times in the order they were added. Entries sit in a
 * ring slot picked by the low bits of their time, and a tick that outgrows its own 32 places
 * continues in a growable array. When a time cannot be fitted, addSlow moves the whole ring into a
 * binary heap and adds there from then on. Both forms share count_ and earliest_, and ring entries
 * hold no time, so earliest_ must be right whenever a slot is turned back into a time.
 */
#include "events/pending_note_off_queue.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zum {
namespace {

constexpr std::int64_t kTimeOffset = std::int64_t{1} << 31;

// Adding 2^31 makes unsigned key order follow signed time order: -1 becomes 0x7FFFFFFF and 0
// becomes 0x80000000. The sequence number in the low half breaks ties by insertion order.
std::uint64_t heapKey(std::int32_t time, std::uint32_t sequence) {
  return static_cast<std::uint64_t>(std::int64_t{time} + kTimeOffset) << 32 | sequence;
}

std::int32_t heapTime(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(key >> 32) - kTimeOffset);
}

}  // namespace

PendingNoteOffQueue::PendingNoteOffQueue() = default;

PendingNoteOffQueue::~PendingNoteOffQueue() = default;

void PendingNoteOffQueue::addSlow(std::int32_t time, std::uint32_t packed) {
  if (!inHeap_) {
    // The bound on the latest time is tightened before giving the ring up.
    latestBound_ = ringLatest();
    if (widenRing(time)) {
      pushRing(static_cast<std::uint32_t>(time) & (kRingSize - 1), packed);
      ++count_;
      return;
    }
    // Must run before earliest_ takes the new time, because the move works out each tick's time
    // from the old value.
    moveRingToHeap();
  }
  pushHeap(time, packed);
  if (time < earliest_) earliest_ = time;
  ++count_;
}

void PendingNoteOffQueue::pushSpill(std::uint32_t slot, std::uint32_t packed) {
  if (!spills_) spills_ = std::make_unique<Spill[]>(kRingSize);
  Spill& spill = spills_[slot];
  if (!isSpilled(slot)) {
    // The tick's own entries, all 32 of them, go first.
    spill.data.assign(entries_[slot].begin(), entries_[slot].end());
    spill.head = 0;
    spilled_[slot / 64] |= std::uint64_t{1} << (slot % 64);
    ++spilledTicks_;
  } else if (spill.head >= kInlineEntries && spill.head * 2 >= spill.data.size()) {
    // Entries taken out one by one leave room at the front.
    const auto taken = static_cast<std::ptrdiff_t>(spill.head);
    // Runs once at least 32 entries, and at least half the array, are taken, so no more entries
    // move than are dropped: with 40 of 80 taken, 40 move; with 40 of 100, nothing does.
    spill.data.erase(spill.data.begin(), spill.data.begin() + taken);
    spill.head = 0;
  }
  spill.data.push_back(packed);
}

// Needs at least one entry, and earliest_ on a tick in use. The packed word holds channel, note
// and velocity from the low byte up.
PendingNoteOff PendingNoteOffQueue::takeFromRing() {
  const std::uint32_t slot = static_cast<std::uint32_t>(earliest_) & (kRingSize - 1);
  std::uint32_t packed;
  bool empty;
  if (isSpilled(slot)) {
    Spill& spill = spills_[slot];
    packed = spill.data[spill.head++];
    empty = spill.head == spill.data.size();
    if (empty) {
      unspill(slot);
      // Taking spilled entries moves head and leaves size_ alone, so it is cleared here.
      size_[slot] = 0;
    }
  } else {
    // The rest of the tick, at most 31 entries, moves up one place.
    std::uint32_t* const entries = entries_[slot].data();
    packed = entries[0];
    const std::uint32_t rest = size_[slot] - 1u;
    std::memmove(entries, entries + 1, rest * sizeof(std::uint32_t));
    size_[slot] = static_cast<std::uint8_t>(rest);
    empty = rest == 0;
  }
  const PendingNoteOff due{earliest_, static_cast<std::uint8_t>(packed >> 8),
                           static_cast<std::uint8_t>(packed >> 16),
                           static_cast<std::uint8_t>(packed)};
  --count_;
  if (empty) emptied(slot);
  return due;
}

std::int32_t PendingNoteOffQueue::ringLatest() const {
  // The tick in use farthest round the ring from the earliest one.
  const std::uint32_t start = static_cast<std::uint32_t>(earliest_) & (kRingSize - 1);
  std::uint32_t farthest = 0;
  for (std::uint32_t index = 0; index < kWords; ++index) {
    std::uint64_t word = used_[index];
    while (word != 0) {
      const std::uint32_t slot = index * 64 + static_cast<std::uint32_t>(std::countr_zero(word));
      word &= word - 1;
      // The mask lets the distance wrap: in a ring of 256, slot 4 seen from start 250 is 10 ticks
      // on.
      farthest = std::max(farthest, (slot - start) & (kRingSize - 1));
    }
  }
  return earliest_ + static_cast<std::int32_t>(farthest);
}

void PendingNoteOffQueue::moveRingToHeap() {
  // Tick by tick from the earliest, each tick in its order: the insertion
  // numbers given here keep every equal-time order.
  heap_.clear();
  sequence_ = 0;
  const std::uint32_t start = static_cast<std::uint32_t>(earliest_) & (kRingSize - 1);
  for (std::uint32_t offset = 0; offset < kRingSize; ++offset) {
    const std::uint32_t slot = (start + offset) & (kRingSize - 1);
    const std::int32_t time = earliest_ + static_cast<std::int32_t>(offset);
    if (isSpilled(slot)) {
      const Spill& spill = spills_[slot];
      // Entries before head have already come out and must not return.
      for (std::size_t i = spill.head; i < spill.data.size(); ++i) pushHeap(time, spill.data[i]);
      unspill(slot);
    } else {
      for (std::uint32_t i = 0; i < size_[slot]; ++i) pushHeap(time, entries_[slot][i]);
    }
    size_[slot] = 0;
  }
  used_.fill(0);
  inHeap_ = true;
}

void PendingNoteOffQueue::pushHeap(std::int32_t time, std::uint32_t packed) {
  const HeapEntry entry{heapKey(time, sequence_++), packed};
  std::size_t hole = heap_.size();
  heap_.push_back(entry);
  // Later parents move down until the entry's place is found. Entries from moveRingToHeap arrive
  // in ascending key order, so they stay at the end.
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (heap_[parent].key < entry.key) break;
    heap_[hole] = heap_[parent];
    hole = parent;
  }
  heap_[hole] = entry;
}

PendingNoteOff PendingNoteOffQueue::takeFromHeap() {
  const HeapEntry top = heap_.front();
  const HeapEntry moved = heap_.back();
  heap_.pop_back();
  const std::size_t size = heap_.size();
  // The last entry refills the root: the smaller child moves up until neither child is earlier
  // than it.
  if (size > 0) {
    std::size_t hole = 0;
    for (;;) {
      std::size_t child = 2 * hole + 1;
      if (child >= size) break;
      if (child + 1 < size && heap_[child + 1].key < heap_[child].key) ++child;
      if (moved.key < heap_[child].key) break;
      heap_[hole] = heap_[child];
      hole = child;
    }
    heap_[hole] = moved;
  }
  --count_;
  // An emptied heap has no front to read, so earliest_ then keeps its old value.
  if (count_ > 0) earliest_ = heapTime(heap_.front().key);
  return PendingNoteOff{heapTime(top.key), static_cast<std::uint8_t>(top.packed >> 8),
                        static_cast<std::uint8_t>(top.packed >> 16),
                        static_cast<std::uint8_t>(top.packed)};
}

}  // namespace zum
