#include "midi/midi_file.h"
