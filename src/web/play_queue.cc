/*
 * Keeps the queue under one mutex, so calls from several threads see it whole. Songs enter at the
 * back through add, leave through remove, or move from the front into playing through advance. A
 * change raises version under the same lock, so a reader can compare versions to tell whether its
 * copy is stale.
 */
#include "web/play_queue.h"

#include <algorithm>

#include "common/utf8.h"

namespace zum {

namespace {

// The limit counts bytes, not letters: 64 bytes hold 21 letters of three bytes each.
bool isGoodSinger(std::string_view singer) {
  if (singer.size() > PlayQueue::kMaxSingerBytes) return false;
  const auto characters = decodeUtf8(singer);
  if (!characters) return false;
  return std::none_of(characters->begin(), characters->end(), [](char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029;
  });
}

}  // namespace

PlayQueue::AddResult PlayQueue::add(std::uint32_t song, std::string_view singer,
                                    std::uint64_t* id) {
  if (!isGoodSinger(singer)) return AddResult::kBadSinger;
  const std::lock_guard lock(mutex_);
  if (state_.waiting.size() >= kMaxWaiting) return AddResult::kFull;
  state_.waiting.push_back({nextId_, song, std::string(singer)});
  if (id != nullptr) *id = nextId_;
  ++nextId_;
  ++state_.version;
  return AddResult::kAdded;
}

// Searches the waiting entries alone, so the song already playing cannot be taken out.
bool PlayQueue::remove(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto it = std::find_if(state_.waiting.begin(), state_.waiting.end(),
                               [id](const QueueEntry& entry) { return entry.id == id; });
  if (it == state_.waiting.end()) return false;
  state_.waiting.erase(it);
  ++state_.version;
  return true;
}

QueueState PlayQueue::advance() {
  const std::lock_guard lock(mutex_);
  if (state_.waiting.empty()) {
    state_.playing.reset();
  } else {
    state_.playing = std::move(state_.waiting.front());
    state_.waiting.erase(state_.waiting.begin());
  }
  // Rises even when nothing was playing and nothing waited.
  ++state_.version;
  return state_;
}

QueueState PlayQueue::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace zum
