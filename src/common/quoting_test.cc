/*
 * Checks both escaping functions on plain text, control characters and backslashes.
 */
#include "common/quoting.h"

#include <gtest/gtest.h>

namespace zum {
namespace {

TEST(Quoting, PlainTextStaysAsItIsAndControlCharactersAreEscaped) {
  EXPECT_EQ(escapedControls("123"), "123");
  EXPECT_EQ(escapedControls("a\\b"), "a\\b");  // nothing to escape: as typed
  EXPECT_EQ(escapedControls("1\x1B[31m"), "1\\x1B[31m");
  EXPECT_EQ(escapedControls("a\\b\n"), "a\\\\b\\x0A");
  EXPECT_EQ(escapedControls(std::string("\x7F\x01", 2)), "\\x7F\\x01");
  // The tab becomes exactly two hex digits, so the d after it stays text.
  EXPECT_EQ(quoted("a\"b\\c\td"), "\"a\\\"b\\\\c\\x09d\"");
}

}  // namespace
}  // namespace zum
