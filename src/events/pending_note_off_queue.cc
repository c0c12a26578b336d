#include "events/pending_note_off_queue.h"
