#include "archive/archive_file_set.h"
