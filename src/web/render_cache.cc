/*
 * Answers a request for a song from memory, by joining a render already running, or by rendering
 * it in the calling thread. One mutex guards the cache, the pending renders and the counters; it
 * is released while render_ runs, so other songs can be served meanwhile. uses_ orders the kept
 * songs by last use, and a Kept entry holds its place in that list.
 */
#include "web/render_cache.h"

#include <new>

namespace zum {

RenderCache::RenderCache(std::size_t maxBytes, unsigned maxRenders, std::size_t maxWaiting,
                         Render render)
    : maxBytes_(maxBytes),
      maxRenders_(maxRenders == 0 ? 1 : maxRenders),
      maxWaiting_(maxWaiting),
      render_(std::move(render)) {}

Rendered RenderCache::get(std::uint32_t song) {
  std::unique_lock lock(mutex_);
  if (const auto kept = kept_.find(song); kept != kept_.end()) {
    // splice moves the list node itself, so the stored iterator stays valid.
    uses_.splice(uses_.begin(), uses_, kept->second.use);
    return {kept->second.bytes, {}, false};
  }
  if (const auto pending = pending_.find(song); pending != pending_.end()) {
    // This copy keeps the Pending alive after the rendering thread erases it from pending_.
    // Requests waiting here do not count towards maxWaiting_.
    const std::shared_ptr<Pending> shared = pending->second;
    shared->finished.wait(lock, [&] { return shared->done; });
    return shared->result;
  }
  if (running_ >= maxRenders_) {
    if (waiting_ >= maxWaiting_) return {nullptr, "Too many songs are being prepared; try again", true};
    ++waiting_;
    slotFree_.wait(lock, [&] { return running_ < maxRenders_; });
    --waiting_;
    // Another request may have rendered it, or begun to, meanwhile.
    lock.unlock();
    return get(song);
  }
  ++running_;
  const auto pending = std::make_shared<Pending>();
  // Registered before the lock is released, so a second request for the song joins this render.
  pending_[song] = pending;
  lock.unlock();

  Rendered result;
  try {
    result = render_(song);
  } catch (const std::bad_alloc&) {
    result = {nullptr, "Not enough memory to prepare the song", false};
  }

  lock.lock();
  // A failed render is not kept, so a later request tries again.
  if (result.bytes) keep(song, result.bytes);
  ++renders_;
  --running_;
  pending->result = result;
  pending->done = true;
  pending_.erase(song);
  pending->finished.notify_all();
  slotFree_.notify_one();
  return result;
}

void RenderCache::keep(std::uint32_t song, const std::shared_ptr<const std::string>& bytes) {
  // A file larger than the whole budget is handed out but not kept; otherwise the loop below would
  // empty the cache for nothing.
  if (bytes->size() > maxBytes_) return;
  while (bytes_ + bytes->size() > maxBytes_ && !uses_.empty()) {
    const std::uint32_t oldest = uses_.back();
    uses_.pop_back();
    const auto it = kept_.find(oldest);
    bytes_ -= it->second.bytes->size();
    kept_.erase(it);
  }
  uses_.push_front(song);
  kept_[song] = {bytes, uses_.begin()};
  bytes_ += bytes->size();
}

std::size_t RenderCache::cachedBytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t RenderCache::rendersDone() const {
  const std::lock_guard lock(mutex_);
  return renders_;
}

}  // namespace zum
