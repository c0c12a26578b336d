// Graceful interruption for long runs: after watchInterrupts(), the first
// SIGINT, SIGTERM or SIGHUP only sets a flag that the run polls between songs,
// so every file being written is finished or removed before the run stops.
// A second signal ends the process at once with the usual status.
#pragma once

namespace zum {

void watchInterrupts();
bool interruptRequested();
// The signal that asked for the interruption, 0 when none did.
int interruptSignal();

}  // namespace zum
