#include "events/pending_note_off_queue.h"

#include <algorithm>
#include <bit>

namespace zum {
namespace {

constexpr std::int64_t kTimeOffset = std::int64_t{1} << 31;

std::uint64_t heapKey(std::int32_t time, std::uint32_t sequence) {
  return static_cast<std::uint64_t>(std::int64_t{time} + kTimeOffset) << 32 | sequence;
}

std::int32_t heapTime(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(key >> 32) - kTimeOffset);
}

}  // namespace

void PendingNoteOffQueue::addNoteOff(std::int32_t time, std::uint8_t note, std::uint8_t velocity,
                                     std::uint8_t channel) {
  if (count_ == 0) {
    // Empty: back to the ring, starting at this time.
    inHeap_ = false;
    earliest_ = time;
    latestBound_ = time;
  } else if (!inHeap_) {
    // The ring holds times within 256 ticks of the earliest one. The bound
    // on the latest time is tightened before giving the ring up.
    const std::int64_t earliest = std::min<std::int64_t>(earliest_, time);
    if (std::max<std::int64_t>(latestBound_, time) - earliest >= kRingSize) {
      latestBound_ = ringLatest();
      if (std::max<std::int64_t>(latestBound_, time) - earliest >= kRingSize) moveRingToHeap();
    }
  }
  if (inHeap_) {
    pushHeap(time, note, velocity, channel);
    if (time < earliest_) earliest_ = time;
    ++count_;
    return;
  }

  std::int32_t node = freeNode_;
  if (node != kNone) {
    freeNode_ = nodes_[static_cast<std::size_t>(node)].next;
    nodes_[static_cast<std::size_t>(node)] = Node{kNone, note, velocity, channel};
  } else {
    node = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(Node{kNone, note, velocity, channel});
  }
  const std::uint32_t slot = static_cast<std::uint32_t>(time) & (kRingSize - 1);
  std::uint64_t& word = used_[slot / 64];
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  List& list = ring_[slot];
  if ((word & bit) != 0) {
    nodes_[static_cast<std::size_t>(list.tail)].next = node;
    list.tail = node;
  } else {
    word |= bit;
    list = List{node, node};
  }
  if (time < earliest_) earliest_ = time;
  if (time > latestBound_) latestBound_ = time;
  ++count_;
}

void PendingNoteOffQueue::advanceRing(std::uint32_t emptied) {
  used_[emptied / 64] &= ~(std::uint64_t{1} << (emptied % 64));
  if (count_ == 0) return;
  // The next tick in use after the emptied one, going round the ring.
  for (std::uint32_t step = 0; step <= kRingSize / 64; ++step) {
    const std::uint32_t index = ((emptied / 64) + step) % (kRingSize / 64);
    std::uint64_t word = used_[index];
    if (step == 0) word &= ~std::uint64_t{0} << (emptied % 64);  // from emptied on
    if (step == kRingSize / 64) {
      word = used_[emptied / 64] & ((std::uint64_t{1} << (emptied % 64)) - 1);
    }
    if (word == 0) continue;
    const std::uint32_t slot = index * 64 + static_cast<std::uint32_t>(std::countr_zero(word));
    earliest_ += static_cast<std::int32_t>((slot - emptied) & (kRingSize - 1));
    return;
  }
}

std::int32_t PendingNoteOffQueue::ringLatest() const {
  // The tick in use farthest round the ring from the earliest one.
  const std::uint32_t start = static_cast<std::uint32_t>(earliest_) & (kRingSize - 1);
  std::uint32_t farthest = 0;
  for (std::uint32_t index = 0; index < kRingSize / 64; ++index) {
    std::uint64_t word = used_[index];
    while (word != 0) {
      const std::uint32_t slot = index * 64 + static_cast<std::uint32_t>(std::countr_zero(word));
      word &= word - 1;
      farthest = std::max(farthest, (slot - start) & (kRingSize - 1));
    }
  }
  return earliest_ + static_cast<std::int32_t>(farthest);
}

void PendingNoteOffQueue::moveRingToHeap() {
  // Tick by tick from the earliest, each list in its order: the insertion
  // numbers given here keep every equal-time order.
  heap_.clear();
  sequence_ = 0;
  const std::uint32_t start = static_cast<std::uint32_t>(earliest_) & (kRingSize - 1);
  for (std::uint32_t offset = 0; offset < kRingSize; ++offset) {
    const std::uint32_t slot = (start + offset) & (kRingSize - 1);
    if ((used_[slot / 64] >> (slot % 64) & 1) == 0) continue;
    for (std::int32_t node = ring_[slot].head; node != kNone;) {
      const Node& entry = nodes_[static_cast<std::size_t>(node)];
      pushHeap(earliest_ + static_cast<std::int32_t>(offset), entry.note, entry.velocity,
               entry.channel);
      node = entry.next;
    }
  }
  used_.fill(0);
  nodes_.clear();
  freeNode_ = kNone;
  inHeap_ = true;
}

void PendingNoteOffQueue::pushHeap(std::int32_t time, std::uint8_t note, std::uint8_t velocity,
                                   std::uint8_t channel) {
  const HeapEntry entry{heapKey(time, sequence_++), note, velocity, channel};
  std::size_t hole = heap_.size();
  heap_.push_back(entry);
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
  if (count_ > 0) earliest_ = heapTime(heap_.front().key);
  return PendingNoteOff{heapTime(top.key), top.note, top.velocity, top.channel};
}

}  // namespace zum
