#include "lzw/lzw_decoder.h"
