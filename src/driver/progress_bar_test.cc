#include "driver/progress_bar.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace zum {
namespace {

// The line never reaches the terminal's last column, so it never wraps; the
// bar shrinks and goes before the numbers do, and the speed before the rest.
TEST(ProgressLine, FitsEveryTerminalWidth) {
  for (const int columns : {1, 10, 20, 40, 60, 76, 77, 80, 200}) {
    SCOPED_TRACE(columns);
    const std::string line = progressLine(3210, 65536, 1234.0, columns);
    EXPECT_LE(static_cast<int>(line.size()), std::max(1, columns - 1));
  }
  const std::pair<int, const char*> cases[] = {
      {80, "[###############...............] 5/10 songs  1 songs/s  0:05 left"},
      {50, "[#######.......] 5/10 songs  1 songs/s  0:05 left"},
      {40, "5/10 songs  1 songs/s  0:05 left"},
      {30, "[##...] 5/10 songs  0:05 left"},
      {20, "[###...] 5/10 songs"},
      {15, "5/10 songs"},
      {10, "5/10 song"},
  };
  for (const auto& [columns, line] : cases) EXPECT_EQ(progressLine(5, 10, 1.0, columns), line) << columns;
  EXPECT_EQ(progressLine(0, 10, 0.0, 30), "0/10 songs  --:-- left");
}

}  // namespace
}  // namespace zum
