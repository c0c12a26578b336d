#include "common/interrupt.h"

#include <csignal>

#include <atomic>

namespace zum {

namespace {

std::atomic<int> requested{0};

extern "C" void onInterrupt(int signalNumber) {
  int expected = 0;
  if (!requested.compare_exchange_strong(expected, signalNumber)) {
    // A second signal: stop now, as the default action would.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
  }
}

}  // namespace

void watchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns with EINTR
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

bool interruptRequested() { return requested.load(std::memory_order_relaxed) != 0; }

int interruptSignal() { return requested.load(std::memory_order_relaxed); }

}  // namespace zum
