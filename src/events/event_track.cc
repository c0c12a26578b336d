#include "events/event_track.h"
