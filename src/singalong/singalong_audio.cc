// The parts of the sing-along files that need the audio libraries.
#include "singalong/singalong_outputs.h"

namespace zum {

std::optional<std::string> resolveSoundFont(const std::string& named, std::string& error) {
  if (!named.empty()) {
    if (!checkSoundFont(named, error)) return std::nullopt;
    return named;
  }
  auto found = findDefaultSoundFont();
  if (!found) {
    error = missingSoundFontMessage();
    return std::nullopt;
  }
  if (!checkSoundFont(*found, error)) return std::nullopt;
  return found;
}

}  // namespace zum
