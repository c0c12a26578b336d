/*
 * Paints a song counter with average speed and estimated time left over a single terminal line.
 * Each repaint measures the terminal, has the text built to fit, and overwrites the previous one
 * without a newline. Other output to the same terminal should be preceded by clear(), which also
 * lets the next update paint at once.
 */
#include "driver/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/console.h"

namespace zum {

std::string clockText(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 becomes 60 and prints as 1:00, not
  // 0:60.
  const auto total = static_cast<long long>(seconds + 0.5);
  if (total >= 3600) return formatText("%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return formatText("%lld:%02lld", total / 60, total % 60);
}

std::string progressLine(std::size_t done, std::size_t total, double rate, int columns) {
  std::string left = "--:--";
  if (rate > 0) left = clockText(static_cast<double>(total - done) / rate);
  const std::string counts = formatText("%zu/%zu songs", done, total);
  const std::string speed = formatText("  %.0f songs/s", rate);
  const std::string remaining = "  " + left + " left";
  const auto room = static_cast<std::size_t>(std::max(1, columns - 1));

  // The numbers first; then as much of the bar as fits, up to 30 marks.
  std::string numbers = counts + speed + remaining;
  if (numbers.size() > room) numbers = counts + remaining;
  if (numbers.size() > room) numbers = counts;
  constexpr std::size_t kWidest = 30;
  constexpr std::size_t kNarrowest = 5;
  const std::size_t framing = 3;  // "[" "] "
  std::string line;
  // With 30 columns and 5/10 songs at 1 song/s, room is 29: dropping the speed leaves 21
  // characters, and 21 + 3 + 5 just fits a bar of 5, with 2 marks filled.
  if (numbers.size() + framing + kNarrowest <= room) {
    const std::size_t width = std::min(kWidest, room - numbers.size() - framing);
    // An empty run counts as complete, which also avoids dividing by zero.
    const auto filled = total == 0 ? width
                                   : static_cast<std::size_t>(static_cast<double>(width) *
                                                              static_cast<double>(done) /
                                                              static_cast<double>(total));
    std::string bar(filled, '#');
    bar.resize(width, '.');
    line = "[" + bar + "] ";
  }
  line += numbers;
  if (line.size() > room) line.resize(room);
  return line;
}

ProgressBar::ProgressBar(std::FILE* stream, std::size_t total) : stream_(stream), total_(total) {}

int ProgressBar::columns() const {
  winsize size{};
  if (::ioctl(::fileno(stream_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  // Reached when the stream has no terminal size to report; text that is not a positive number
  // falls through to 80.
  if (const char* text = std::getenv("COLUMNS")) {
    const int value = std::atoi(text);
    if (value > 0) return value;
  }
  return 80;
}

void ProgressBar::update(std::size_t done) {
  if (stream_ == nullptr) return;
  const auto now = Clock::now();
  // The final count skips the 100 ms throttle, so the finished state is painted.
  if (done < total_ && now - lastPaint_ < std::chrono::milliseconds(100)) return;
  lastPaint_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  const std::string line = progressLine(done, total_, rate, columns());
  // Erasing to the line's end removes the tail of a longer previous line.
  std::fprintf(stream_, "\r\033[K%s", line.c_str());
  std::fflush(stream_);
  shown_ = true;
}

void ProgressBar::clear() {
  if (stream_ == nullptr || !shown_) return;
  std::fprintf(stream_, "\r\033[K");
  std::fflush(stream_);
  shown_ = false;
  lastPaint_ = {};
}

}  // namespace zum
