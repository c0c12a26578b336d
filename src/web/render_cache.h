// Rendered files of songs (the audio), made on the first request and kept
// within a byte budget, least recently used first out. A song asked for by
// several requests at once is rendered once; at most maxRenders songs render
// at a time, and at most maxWaiting requests wait for a render slot, so a
// crowd of requests for new songs is refused instead of piling up threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zum {

struct Rendered {
  std::shared_ptr<const std::string> bytes;  // null when the render failed
  std::string error;                         // why, when it failed
  bool busy = false;                         // refused: too many renders waiting
};

class RenderCache {
 public:
  using Render = std::function<Rendered(std::uint32_t song)>;

  RenderCache(std::size_t maxBytes, unsigned maxRenders, std::size_t maxWaiting, Render render);

  // The song's rendered bytes, rendering them when they are not kept.
  Rendered get(std::uint32_t song);

  std::size_t cachedBytes() const;
  std::size_t rendersDone() const;

 private:
  struct Pending {
    bool done = false;
    Rendered result;
    std::condition_variable finished;
  };
  struct Kept {
    std::shared_ptr<const std::string> bytes;
    std::list<std::uint32_t>::iterator use;
  };

  void keep(std::uint32_t song, const std::shared_ptr<const std::string>& bytes);

  const std::size_t maxBytes_;
  const unsigned maxRenders_;
  const std::size_t maxWaiting_;
  const Render render_;

  mutable std::mutex mutex_;
  std::condition_variable slotFree_;
  unsigned running_ = 0;
  std::size_t waiting_ = 0;
  std::size_t bytes_ = 0;
  std::size_t renders_ = 0;
  std::map<std::uint32_t, Kept> kept_;
  std::list<std::uint32_t> uses_;  // most recent first
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace zum
