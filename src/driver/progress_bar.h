// A one-line progress bar on a terminal, repainted in place, never wider
// than the terminal (so it never wraps).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace zum {

// "1:23" or "1:02:03".
std::string clockText(double seconds);

// The bar's line for a terminal of `columns` columns: at most columns - 1
// characters (the last column left free, where some terminals wrap), the bar
// shrinking or dropped before any number is.
std::string progressLine(std::size_t done, std::size_t total, double rate, int columns);

class ProgressBar {
 public:
  // stream nullptr: no bar.
  ProgressBar(std::FILE* stream, std::size_t total);

  void update(std::size_t done);
  // Clears the bar so that a line can be printed in its place.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  int columns() const;

  std::FILE* stream_;
  std::size_t total_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastPaint_{};
  bool shown_ = false;
};

}  // namespace zum
