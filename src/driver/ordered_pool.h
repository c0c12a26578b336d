// Running many items on a few threads with their results taken in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/interrupt.h"

namespace zum {

// Runs work(i) for i in [0, count) on up to `jobs` threads and hands every
// result to emit(i, result) on the calling thread, in order of i; tick(finished)
// is called after each batch of results and at least every 100 ms. Workers run
// at most a window of items ahead of the last one emitted, so a slow reader
// of the results holds the run back instead of letting results pile up in
// memory. The calling thread is woken only when half a window is waiting
// (or every 100 ms), not once per item: a wake-up per song would cost a
// context switch per song. Once an interruption is requested workers take no
// new items; the items under way are finished and emitted. The same when
// *cancelled turns true (set by work or emit when the rest is pointless).
//
// When the system refuses a thread (address space or thread limits), the run
// goes on with the threads it has; with none at all the calling thread does
// the work itself. Returns the number of threads that worked (0: the calling
// thread alone). work must not throw; emit and tick may, after which the
// workers finish their items and the exception goes on.
template <typename Result>
unsigned runOrdered(std::size_t count, unsigned jobs, const std::function<Result(std::size_t)>& work,
                    const std::function<void(std::size_t, Result&)>& emit,
                    const std::function<void(std::size_t)>& tick,
                    const std::atomic<bool>* cancelled = nullptr) {
  // No more threads than items.
  const unsigned wanted =
      static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(jobs, count)));
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  std::vector<std::optional<Result>> results(count);
  std::mutex mutex;
  std::condition_variable ready;  // half a window waiting, or a worker gone
  std::condition_variable room;   // the window moved
  std::size_t window = 512 * std::size_t{wanted};
  std::size_t next = 0;
  std::size_t emitted = 0;
  std::size_t finished = 0;
  unsigned running = 0;
  bool stop = false;  // the calling thread gave up (emit or tick threw)
  const auto ending = [&] {
    return stop || interruptRequested() || (cancelled != nullptr && cancelled->load());
  };

  // Enough results to emit that waking the calling thread is worth it.
  const auto halfWindowReady = [&] {
    return finished - emitted >= window / 2 && emitted < count && results[emitted];
  };

  const auto workerLoop = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      while (!ending() && next < count && next >= emitted + window) {
        ready.notify_one();
        room.wait_for(lock, kPeriod);
      }
      if (ending() || next >= count) break;
      const std::size_t i = next++;
      lock.unlock();
      Result result = work(i);
      lock.lock();
      results[i] = std::move(result);
      ++finished;
      if (halfWindowReady()) ready.notify_one();
    }
    --running;
    ready.notify_one();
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
  }

  if (workers.empty()) {
    for (std::size_t i = 0; i < count && !ending(); ++i) {
      Result result = work(i);
      emit(i, result);
      tick(i + 1);
    }
    return 0;
  }

  // Whatever happens on this thread, the workers are stopped and joined.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::mutex& mutex;
    bool& stop;
    std::condition_variable& room;
    ~Joiner() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      room.notify_all();
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joiner{workers, mutex, stop, room};

  std::unique_lock lock(mutex);
  const auto emitAt = [&](std::size_t i) {
    Result result = std::move(*results[i]);
    results[i].reset();
    lock.unlock();
    emit(i, result);
    lock.lock();
  };
  for (;;) {
    ready.wait_for(lock, kPeriod, [&] { return running == 0 || halfWindowReady(); });
    const std::size_t before = emitted;
    while (emitted < count && results[emitted]) {
      emitAt(emitted);
      ++emitted;
    }
    if (emitted != before) room.notify_all();
    if (running == 0) break;
    const std::size_t done = finished;
    lock.unlock();
    tick(done);
    lock.lock();
  }
  // After an interruption or a cancellation: whatever was finished, in order.
  for (; emitted < count; ++emitted) {
    if (results[emitted]) emitAt(emitted);
  }
  const std::size_t done = finished;
  lock.unlock();
  tick(done);
  return static_cast<unsigned>(workers.size());
}

}  // namespace zum
