// The evening's queue, shared by every page: anyone adds a song (with the
// singer's name if they like), the player screen takes them in order. Held in
// memory only, and bounded, so a page left adding songs cannot grow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zum {

struct QueueEntry {
  std::uint64_t id = 0;  // unique for the server's lifetime
  std::uint32_t song = 0;
  std::string singer;    // UTF-8, may be empty
};

struct QueueState {
  std::uint64_t version = 0;  // changes whenever the queue does
  std::optional<QueueEntry> playing;
  std::vector<QueueEntry> waiting;  // in the order they will play
};

class PlayQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 200;
  static constexpr std::size_t kMaxSingerBytes = 64;

  enum class AddResult { kAdded, kFull, kBadSinger };

  // Appends a song; kBadSinger when the name is longer than kMaxSingerBytes,
  // not UTF-8 or holds control characters.
  AddResult add(std::uint32_t song, std::string_view singer, std::uint64_t* id = nullptr);
  // Takes a waiting entry out; false when there is none with that id.
  bool remove(std::uint64_t id);
  // The player moves on: the first waiting entry becomes the one playing
  // (none when nothing waits).
  QueueState advance();
  QueueState state() const;

 private:
  mutable std::mutex mutex_;
  QueueState state_;
  std::uint64_t nextId_ = 1;
};

}  // namespace zum
