// The one version of both programs.
#pragma once

namespace zum {

inline constexpr const char* kVersion = "1.2.0";

}  // namespace zum
