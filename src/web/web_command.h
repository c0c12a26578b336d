// `ZUM2MIDI --serve`: reads the archive once, then serves the web app until
// SIGINT, SIGTERM or SIGHUP, and ends with 128 + that signal's number.
#pragma once

#include "driver/cli.h"
#include "driver/exit_status.h"

namespace zum {

ExitStatus runWebServer(const ServeRequest& request);

}  // namespace zum
