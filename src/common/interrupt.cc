#include "common/interrupt.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>

namespace zum {

namespace {

std::atomic<int> requested{0};
std::atomic<bool> endAtOnce{false};

// The named temporary files that exist right now. A slot is free (0), being
// changed by its owner (1) or holds a path (2); only its owner writes the
// path, and only while the state is not 2, so the handler reads whole paths.
struct TemporarySlot {
  std::atomic<int> state{0};
  char path[4096] = {};
};
constexpr std::size_t kSlotCount = 64;
std::array<TemporarySlot, kSlotCount> temporaries;

extern "C" void onInterrupt(int signalNumber) {
  int expected = 0;
  if (!endAtOnce.load() && requested.compare_exchange_strong(expected, signalNumber)) return;
  // Ending now (a second signal, or a single-song run): no named partial
  // file may stay behind. unlink is async-signal-safe.
  for (TemporarySlot& slot : temporaries) {
    if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.path);
  }
  // The default action, as if there had been no handler. The signal is
  // blocked while its handler runs and is delivered on return.
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

void install(bool atOnce) {
  endAtOnce.store(atOnce);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // A write blocked on a full pipe or terminal carries on after the first
  // signal: without SA_RESTART it would fail with EINTR, and stdio drops a
  // buffer whose write failed, losing text already printed.
  action.sa_flags = SA_RESTART;
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

void watchInterrupts() { install(false); }

void endOnInterrupts() { install(true); }

bool interruptRequested() { return requested.load(std::memory_order_relaxed) != 0; }

int interruptSignal() { return requested.load(std::memory_order_relaxed); }

TemporaryFileGuard::TemporaryFileGuard(const std::string& path) {
  if (path.size() >= sizeof temporaries[0].path) return;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    int expected = 0;
    if (temporaries[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(temporaries[i].path, path.c_str(), path.size() + 1);
      temporaries[i].state.store(2, std::memory_order_release);
      slot_ = static_cast<int>(i);
      return;
    }
  }
}

TemporaryFileGuard::~TemporaryFileGuard() {
  if (slot_ >= 0) temporaries[static_cast<std::size_t>(slot_)].state.store(0, std::memory_order_release);
}

}  // namespace zum
