/*
 * Checks the pictures behind the words and the font that draws them, against real files and a real
 * decoder. The gradient is tested by its pixels. An image built byte by byte is written to a
 * temporary directory, loaded back through the same call the program uses, and sampled along its
 * middle row to prove the scaling and cropping. Unusable files must give the exact reason, and the
 * font search must name the letter it cannot draw.
 */
#include "video/background.h"

#include <gtest/gtest.h>

#include <fstream>

#include "process.h"
#include "video/lyric_font.h"

namespace zum {
namespace {

using testing::TempDir;

// A 24-bit BMP, width x height, red on the left third, green in the middle,
// blue on the right.
std::string threeBandBmp(int width, int height) {
  // BMP rows are padded to a multiple of four bytes: 10 pixels take 30 bytes and are stored as 32,
  // while 300 pixels take 900 and need no padding.
  const int rowBytes = (width * 3 + 3) & ~3;
  std::string file;
  const auto le = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  file += "BM";
  // The 54 bytes are the 14-byte file header and the 40-byte info header, so the pixels start
  // right behind them.
  le(static_cast<std::uint32_t>(54 + rowBytes * height), 4);
  le(0, 4);
  le(54, 4);
  le(40, 4);
  le(static_cast<std::uint32_t>(width), 4);
  // A positive height means the rows run from the bottom up, which makes no difference here
  // because every row is the same.
  le(static_cast<std::uint32_t>(height), 4);
  le(1, 2);
  le(24, 2);
  le(0, 4);
  le(static_cast<std::uint32_t>(rowBytes * height), 4);
  le(2835, 4);
  le(2835, 4);
  le(0, 4);
  le(0, 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int band = x * 3 / width;
      file += static_cast<char>(band == 2 ? 255 : 0);  // blue
      file += static_cast<char>(band == 1 ? 255 : 0);  // green
      file += static_cast<char>(band == 0 ? 255 : 0);  // red
    }
    file.append(static_cast<std::size_t>(rowBytes - width * 3), '\0');
  }
  return file;
}

TEST(Background, GradientIsCalmAndDark) {
  const YuvImage image = makeGradientBackground(64, 36);
  ASSERT_EQ(image.y.size(), 64u * 36u);
  for (int row = 0; row < 36; ++row) {
    const auto* line = &image.y[static_cast<std::size_t>(row) * 64];
    // The colour may change only from row to row, so each row must equal its own first pixel
    // throughout.
    EXPECT_EQ(std::count(line, line + 64, line[0]), 64) << "row " << row;
    EXPECT_LT(line[0], 60) << "row " << row;  // white words stand out
  }
  EXPECT_NE(image.v.front(), image.v.back());
}

TEST(Background, ImageCoversTheFrameCutToTheMiddle) {
  TempDir dir;
  // Three times as wide as high onto 16:9: the outer bands are cut, so the
  // middle band takes more of the frame than a third.
  std::ofstream(dir.path() / "bands.bmp", std::ios::binary) << threeBandBmp(300, 100);
  std::string error;
  const auto image = loadBackgroundImage((dir.path() / "bands.bmp").string(), 160, 90, error);
  ASSERT_TRUE(image) << error;
  ASSERT_EQ(image->width, 160);
  ASSERT_EQ(image->height, 90);
  const YuvColor red = yuvFromRgb(255, 0, 0);
  const YuvColor green = yuvFromRgb(0, 255, 0);
  const YuvColor blue = yuvFromRgb(0, 0, 255);
  // Row 45 is the middle of the 90 rows.
  const auto lumaAt = [&](int x) { return int{image->y[static_cast<std::size_t>(45 * 160 + x)]}; };
  // Cropping 270 columns to 160 cuts 55 from each side, which leaves red about 35 columns, green
  // 90 and blue 35. Columns 2, 80 and 157 therefore lie well inside their bands.
  EXPECT_NEAR(lumaAt(2), red.y, 3);
  EXPECT_NEAR(lumaAt(80), green.y, 3);
  EXPECT_NEAR(lumaAt(157), blue.y, 3);
  // Scaled by 0.9 to 270 x 90: the green band is 90 of the 160 columns.
  int greenColumns = 0;
  for (int x = 0; x < 160; ++x) greenColumns += std::abs(lumaAt(x) - green.y) < 8;
  EXPECT_NEAR(greenColumns, 90, 3);
}

TEST(Background, UnusableImagesAreRefusedWithTheReason) {
  TempDir dir;
  // The unnamed stream is closed at the end of the statement, so the text is in the file before
  // the loader opens it.
  std::ofstream(dir.path() / "notes.txt") << "not a picture at all\n";
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{(dir.path() / "missing.png").string(), "No such file or directory"},
                        Case{(dir.path() / "notes.txt").string(), "Invalid data found when processing input"}}) {
    std::string error;
    EXPECT_FALSE(loadBackgroundImage(c.path, 160, 90, error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

TEST(LyricFont, HoldsEveryVietnameseLetterOrSaysWhichIsMissing) {
  std::string error;
  const auto font = findLyricFont("Đêm trăng bến cũ, mưa xuân phố núi: ỷ ỹ ự ậ", error);
  ASSERT_TRUE(font) << error;
  EXPECT_EQ((*font)->family, "DejaVu Sans");
  ASSERT_FALSE((*font)->files.empty());
  EXPECT_GT((*font)->files[0].data.size(), 100000u);
  EXPECT_FALSE(findLyricFont("tiếng 中", error));
  EXPECT_NE(error.find("has no glyph for U+4E2D"), std::string::npos) << error;
}

}  // namespace
}  // namespace zum
