// Running many items on a few threads with their results taken in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/interrupt.h"

namespace zum {

// What the work on a chunk of items hands its results to, item by item from
// the chunk's first.
template <typename Result>
class ChunkOutput {
 public:
  // False once the run is ending: no further item of the chunk may start.
  virtual bool more() = 0;
  // The result of the chunk's next item.
  virtual void put(Result&& result) = 0;

 protected:
  ~ChunkOutput() = default;
};

// The most consecutive items a worker takes at once, and about how much work
// a claim should hold: claims of many short items save a lock per item,
// while long items are claimed one by one, so that their results come out as
// steadily as they are done.
inline constexpr std::size_t kMostItemsPerClaim = 64;
inline constexpr std::chrono::nanoseconds kClaimSpan = std::chrono::milliseconds(2);

// How many items a worker claims when `left` are left for `workers` and its
// items took perItem each (nanoseconds::max() while it has timed none): about
// kClaimSpan of them, at most a quarter of an even share of what is left (so
// that claims get small towards the end and the workers finish together), and
// from 1 up to kMostItemsPerClaim.
inline std::size_t itemsPerClaim(std::size_t left, std::size_t workers,
                                 std::chrono::nanoseconds perItem) {
  const std::size_t share = left / (4 * std::max<std::size_t>(1, workers));
  const std::size_t byTime = perItem.count() <= 0 ? kMostItemsPerClaim
                             : perItem >= kClaimSpan
                                 ? 1
                                 : static_cast<std::size_t>(kClaimSpan / perItem);
  return std::clamp<std::size_t>(std::min(share, byTime), 1, kMostItemsPerClaim);
}

// Runs the items [0, count) on up to `jobs` threads and hands every result to
// emit(i, result) on the calling thread, in order of i; tick(finished) is
// called after each batch of results and at least every 100 ms.
//
// A worker claims a chunk of consecutive items at once (see itemsPerClaim)
// and runs work(begin, end, output) on it: work asks output.more() before
// each item, from begin on, and hands each result to output.put(); once
// more() says false it starts no further item (the rest of the chunk is
// never run). A worker's output always says more: its chunk is finished,
// so that the items done are always the ones before some item. Each result
// is ready for emit as soon as it is put. The calling thread alone takes
// chunks of a quarter of what is left (at most kMostItemsPerClaim) and
// emits each result as it is put, its output saying no more once the run
// is ending.
//
// Workers run at most a window of items ahead of the last one emitted, so a
// slow reader of the results holds the run back instead of letting results
// pile up in memory. The calling thread is woken only when half a window is
// waiting (or every 100 ms), not once per item: a wake-up per song would
// cost a context switch per song. Once an interruption is requested workers
// claim no new chunks; the chunks under way (a few milliseconds of work
// each, a long item alone) are finished and emitted, so the results emitted
// are an unbroken run from the first item. The same when *cancelled turns
// true (set by work or emit when the rest is pointless).
//
// When the system refuses a thread (address space or thread limits), the run
// goes on with the threads it has; with none at all the calling thread does
// the work itself. Returns the number of threads that worked (0: the calling
// thread alone). work must not throw; emit and tick may, after which the
// workers finish their items and the exception goes on.
template <typename Result>
unsigned runOrderedChunks(
    std::size_t count, unsigned jobs,
    const std::function<void(std::size_t, std::size_t, ChunkOutput<Result>&)>& work,
    const std::function<void(std::size_t, Result&)>& emit,
    const std::function<void(std::size_t)>& tick, const std::atomic<bool>* cancelled = nullptr) {
  // No more threads than items.
  const unsigned wanted =
      static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(jobs, count)));
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  // The results of the window's items, item i in slot i % window; ready[slot]
  // is set to i + 1 (release) once the result of item i is there, and the
  // calling thread reads it (acquire) before it takes the result. A worker
  // starts item i only once item i - window has been emitted, so a slot is
  // free again when it is written.
  std::vector<std::optional<Result>> results;
  std::unique_ptr<std::atomic<std::size_t>[]> ready;
  std::mutex mutex;
  std::condition_variable waiting;  // half a window waiting, or a worker gone
  std::condition_variable room;   // the window moved
  std::size_t window = 512 * std::size_t{wanted};
  std::size_t next = 0;                      // under mutex
  std::atomic<std::size_t> emitted{0};       // written by the calling thread
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> wakeAsked{false};        // a worker asked for a wake-up
  unsigned running = 0;                      // under mutex
  std::atomic<bool> stop{false};  // the calling thread gave up (emit or tick threw)
  const auto ending = [&] {
    return stop.load(std::memory_order_relaxed) || interruptRequested() ||
           (cancelled != nullptr && cancelled->load());
  };

  const auto isDone = [&](std::size_t i) {
    return ready[i % window].load(std::memory_order_acquire) == i + 1;
  };
  // Enough results to emit that waking the calling thread is worth it.
  const auto halfWindowReady = [&] {
    const std::size_t first = emitted.load(std::memory_order_relaxed);
    return finished.load(std::memory_order_relaxed) - first >= window / 2 && first < count &&
           isDone(first);
  };

  // A claimed chunk is finished even when the run is ending: items left out
  // of it would be gaps among the results.
  class WorkerOutput final : public ChunkOutput<Result> {
   public:
    WorkerOutput(std::size_t begin, const std::function<void(std::size_t, Result&&)>& store)
        : at_(begin), store_(store) {}
    bool more() override { return true; }
    void put(Result&& result) override { store_(at_++, std::move(result)); }
    std::size_t at() const { return at_; }

   private:
    std::size_t at_;
    const std::function<void(std::size_t, Result&&)>& store_;
  };

  const std::function<bool()> endingFunction = ending;
  const std::function<void(std::size_t, Result&&)> store = [&](std::size_t i, Result&& result) {
    results[i % window] = std::move(result);
    ready[i % window].store(i + 1, std::memory_order_release);
    finished.fetch_add(1, std::memory_order_relaxed);
    if (halfWindowReady() && !wakeAsked.exchange(true)) {
      // Under the lock, so the calling thread cannot miss it between its
      // look at the results and its wait.
      std::lock_guard lock(mutex);
      waiting.notify_one();
    }
  };

  const auto workerLoop = [&] {
    auto perItem = std::chrono::nanoseconds::max();
    std::unique_lock lock(mutex);
    for (;;) {
      while (!ending() && next < count && next >= emitted.load() + window) {
        waiting.notify_one();
        room.wait_for(lock, kPeriod);
      }
      if (ending() || next >= count) break;
      const std::size_t begin = next;
      const std::size_t end =
          begin + std::min(itemsPerClaim(count - begin, window / 512, perItem),
                           emitted.load() + window - begin);
      next = end;
      lock.unlock();
      const auto started = std::chrono::steady_clock::now();
      WorkerOutput output(begin, store);
      work(begin, end, output);
      if (output.at() > begin) {
        perItem = (std::chrono::steady_clock::now() - started) / (output.at() - begin);
      }
      lock.lock();
    }
    --running;
    waiting.notify_one();
  };

  std::vector<std::thread> workers;
  workers.reserve(wanted);
  {
    std::lock_guard lock(mutex);
    for (unsigned w = 0; w < wanted; ++w) {
      try {
        workers.emplace_back(workerLoop);
        ++running;
      } catch (const std::system_error&) {
        break;  // fewer workers
      }
    }
    window = 512 * std::max<std::size_t>(1, workers.size());
    if (!workers.empty()) {
      results.resize(std::min(count, window));
      ready.reset(new std::atomic<std::size_t>[results.size()]());
    }
  }

  if (workers.empty()) {
    // The calling thread alone: each result is emitted as soon as it is put.
    class DirectOutput final : public ChunkOutput<Result> {
     public:
      DirectOutput(std::size_t begin, const std::function<void(std::size_t, Result&)>& emit,
                   const std::function<void(std::size_t)>& tick,
                   const std::function<bool()>& ending)
          : at_(begin), emit_(emit), tick_(tick), ending_(ending) {}
      bool more() override { return !ending_(); }
      void put(Result&& result) override {
        Result own = std::move(result);
        emit_(at_, own);
        ++at_;
        tick_(at_);
      }
      std::size_t at() const { return at_; }

     private:
      std::size_t at_;
      const std::function<void(std::size_t, Result&)>& emit_;
      const std::function<void(std::size_t)>& tick_;
      const std::function<bool()>& ending_;
    };
    for (std::size_t begin = 0; begin < count && !ending();) {
      const std::size_t end =
          begin + itemsPerClaim(count - begin, 1, std::chrono::nanoseconds::zero());
      DirectOutput output(begin, emit, tick, endingFunction);
      work(begin, end, output);
      if (output.at() != end) break;  // stopped within the chunk
      begin = end;
    }
    return 0;
  }

  // Whatever happens on this thread, the workers are stopped and joined.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::mutex& mutex;
    std::atomic<bool>& stop;
    std::condition_variable& room;
    ~Joiner() {
      {
        std::lock_guard lock(mutex);
        stop.store(true);
      }
      room.notify_all();
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joiner{workers, mutex, stop, room};

  std::unique_lock lock(mutex);
  const auto emitAt = [&](std::size_t i) {
    Result result = std::move(*results[i % window]);
    results[i % window].reset();
    lock.unlock();
    emit(i, result);
    lock.lock();
  };
  for (;;) {
    waiting.wait_for(lock, kPeriod, [&] { return running == 0 || halfWindowReady(); });
    wakeAsked.store(false);
    const std::size_t before = emitted.load();
    std::size_t first = before;
    while (first < count && isDone(first)) {
      emitAt(first);
      emitted.store(++first);
    }
    if (first != before) room.notify_all();
    if (running == 0) break;
    const std::size_t doneCount = finished.load();
    lock.unlock();
    tick(doneCount);
    lock.lock();
  }
  // After an interruption or a cancellation: whatever was finished, in order.
  const std::size_t first = emitted.load();
  for (std::size_t i = first; i < count && i < first + window; ++i) {
    if (isDone(i)) emitAt(i);
  }
  const std::size_t doneCount = finished.load();
  lock.unlock();
  tick(doneCount);
  return static_cast<unsigned>(workers.size());
}

// The same with work done item by item: work(i) is the result of item i.
template <typename Result>
unsigned runOrdered(std::size_t count, unsigned jobs,
                    const std::function<Result(std::size_t)>& work,
                    const std::function<void(std::size_t, Result&)>& emit,
                    const std::function<void(std::size_t)>& tick,
                    const std::atomic<bool>* cancelled = nullptr) {
  return runOrderedChunks<Result>(
      count, jobs,
      [&work](std::size_t begin, std::size_t end, ChunkOutput<Result>& output) {
        for (std::size_t i = begin; i < end && output.more(); ++i) output.put(work(i));
      },
      emit, tick, cancelled);
}

}  // namespace zum
