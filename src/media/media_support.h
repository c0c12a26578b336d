// The sound, the karaoke video and the web app, as the command line of
// zum2midi-media uses them.
#pragma once

#include "driver/media_support.h"

namespace zum {

const MediaSupport& fullMediaSupport();

}  // namespace zum
