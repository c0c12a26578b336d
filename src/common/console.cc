#include "common/console.h"

#include <cerrno>
#include <cstdarg>
#include <vector>

namespace zum {

namespace {

// Formats into a small buffer, or a large one when the text does not fit,
// and hands the text to sink.
template <typename Sink>
__attribute__((format(printf, 2, 0))) void format(Sink sink, const char* format,
                                                  std::va_list args) {
  char small[256];
  std::va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  if (needed < 0) {
    va_end(copy);
    return;
  }
  const auto size = static_cast<std::size_t>(needed);
  if (size < sizeof small) {
    va_end(copy);
    sink(std::string_view(small, size));
    return;
  }
  std::vector<char> large(size + 1);
  std::vsnprintf(large.data(), large.size(), format, copy);
  va_end(copy);
  sink(std::string_view(large.data(), size));
}

}  // namespace

std::string formatTextV(const char* format, std::va_list args) {
  std::string text;
  zum::format([&text](std::string_view formatted) { text = formatted; }, format, args);
  return text;
}

std::string formatText(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string text = formatTextV(format, args);
  va_end(args);
  return text;
}

void Console::print(const char* format, ...) {
  if (discards()) return;
  std::va_list args;
  va_start(args, format);
  zum::format([this](std::string_view text) { write(text); }, format, args);
  va_end(args);
}

void Console::printError(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  zum::format([this](std::string_view text) { writeError(text); }, format, args);
  va_end(args);
}

// A write that a signal cut short (EINTR: the interrupt handlers do not
// restart calls) is taken up again where it stopped; stdio keeps what it
// could not pass on.
void StreamConsole::write(std::string_view text) {
  while (!text.empty()) {
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream_);
    text.remove_prefix(written);
    if (text.empty()) break;
    if (errno == EINTR) {
      std::clearerr(stream_);
      continue;
    }
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
    break;
  }
}

int StreamConsole::finish() {
  for (;;) {
    errno = 0;
    if (std::fflush(stream_) == 0) break;
    if (errno == EINTR) {
      std::clearerr(stream_);
      continue;
    }
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
    break;
  }
  if (std::ferror(stream_) != 0 && error_ == 0) error_ = EIO;
  return error_;
}

void StreamConsole::writeError(std::string_view text) {
  // What the texts said so far comes first when both reach one terminal.
  std::fflush(stream_);
  std::fwrite(text.data(), 1, text.size(), errors_);
}

}  // namespace zum
