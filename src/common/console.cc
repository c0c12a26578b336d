#include "common/console.h"

#include <cstdarg>
#include <vector>

namespace zum {

void Console::print(const char* format, ...) {
  if (discards()) return;
  char small[256];
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(copy);
    return;
  }
  const auto size = static_cast<std::size_t>(needed);
  if (size < sizeof small) {
    va_end(copy);
    write(std::string_view(small, size));
    return;
  }
  std::vector<char> large(size + 1);
  std::vsnprintf(large.data(), large.size(), format, copy);
  va_end(copy);
  write(std::string_view(large.data(), size));
}

void StreamConsole::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream_);
}

}  // namespace zum
