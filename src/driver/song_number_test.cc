/*
 * Runs parseSongNumber over one table of texts and compares both the returned number and the exact
 * console output, so an accepted text must also print nothing.
 */
#include "driver/song_number.h"

#include <optional>

#include <gtest/gtest.h>

namespace zum {
namespace {

struct ParseCase {
  const char* text;
  std::optional<std::uint32_t> number;
  const char* message;
};

// The table covers both ends of the range: 1 and 65536 pass, 0 and 65537 do not. In " \n" the
// quoted form shows the newline as \x0A, and the last row's message drops the two leading zeros
// and the trailing x.
TEST(ParseSongNumber, ReadsLeadingDecimalAndRejectsWhatCannotBeLookedUp) {
  const ParseCase cases[] = {
      {"0042", 42, ""},
      {"12abc", 12, ""},
      {" +7", 7, ""},
      {"\t\n\v\f\r 3", 3, ""},
      {"1", 1, ""},
      {"65536", 65536, ""},
      {"", std::nullopt, "Song number text \"\" has no digits\n"},
      {"abc", std::nullopt, "Song number text \"abc\" has no digits\n"},
      {"+", std::nullopt, "Song number text \"+\" has no digits\n"},
      {"-", std::nullopt, "Song number text \"-\" has no digits\n"},
      {" \n", std::nullopt, "Song number text \" \\x0A\" has no digits\n"},
      {"-5", std::nullopt, "Song number -5 is out of range (1 to 65536)\n"},
      {"0", std::nullopt, "Song number 0 is out of range (1 to 65536)\n"},
      {"-0", std::nullopt, "Song number 0 is out of range (1 to 65536)\n"},
      {"65537", std::nullopt, "Song number 65537 is out of range (1 to 65536)\n"},
      // 2^32 + 1 would wrap to 1 in 32 bits.
      {"4294967297", std::nullopt, "Song number 4294967297 is out of range (1 to 65536)\n"},
      {"-4294967295", std::nullopt, "Song number -4294967295 is out of range (1 to 65536)\n"},
      {"0099999999999999999999x", std::nullopt,
       "Song number 99999999999999999999 is out of range (1 to 65536)\n"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A new console for each row keeps one row's message out of the next comparison.
    StringConsole console;
    EXPECT_EQ(parseSongNumber(c.text, console), c.number);
    EXPECT_EQ(console.text(), c.message);
  }
}

}  // namespace
}  // namespace zum
