#include "lyrics/lyric_track.h"
