#include "archive/archive_writer.h"
