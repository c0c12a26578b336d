#include "common/console.h"

#include <string>

#include <gtest/gtest.h>

namespace zum {
namespace {

// Texts longer than the formatting buffer take a second path; both must give
// the whole text, and diagnostics stay apart from the texts.
TEST(Console, FormatsShortAndLongTextsWhole) {
  StringConsole console;
  const std::string longArgument(1000, 'x');
  console.print("short %d\n", 42);
  console.print("long %s|%d\n", longArgument.c_str(), 7);
  console.printError("reason %s\n", longArgument.c_str());
  EXPECT_EQ(console.text(), "short 42\nlong " + longArgument + "|7\n");
  EXPECT_EQ(console.errors(), "reason " + longArgument + "\n");
  // Exactly at the buffer's edge: 255 characters fit with the zero, 256 do not.
  for (const std::size_t length : {std::size_t{255}, std::size_t{256}}) {
    console.clear();
    const std::string text(length, 'y');
    console.print("%s", text.c_str());
    EXPECT_EQ(console.text(), text);
  }
}

TEST(Console, NullConsoleDropsTextsAndErrors) {
  NullConsole console;
  EXPECT_TRUE(console.discards());
  console.print("%s", "dropped");
  console.printError("%s", "dropped");
}

}  // namespace
}  // namespace zum
