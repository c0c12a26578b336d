#include "lzw/lzw_encoder.h"
