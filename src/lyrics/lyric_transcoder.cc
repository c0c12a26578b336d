#include "lyrics/lyric_transcoder.h"
