#include "archive/song_index.h"
