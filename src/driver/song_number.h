// The song number of the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/console.h"

namespace zum {

// The song number of the command-line text: optional leading white space, an
// optional sign, then decimal digits up to the first other character. None,
// after printing why, when the text has no digits or the value is outside
// 1..65,536 (including values that do not fit in 32 bits).
std::optional<std::uint32_t> parseSongNumber(std::string_view text, Console& console);

}  // namespace zum
