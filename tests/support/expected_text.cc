/*
 * Splits both texts into lines and reports the first pair that differs, along with the whole
 * actual output.
 */
#include "expected_text.h"

#include <vector>

namespace zum::testing {
namespace {

// Splits on '\n', keeping a last line without newline as a line of its own.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // The mark makes a missing final newline count as a difference: "a" becomes "a<no newline>",
      // while "a" with a newline stays "a". Empty text has no lines.
      lines.push_back(text.substr(start) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

::testing::AssertionResult matchesLines(const std::string& expected, const std::string& actual) {
  const auto want = splitLines(expected);
  const auto got = splitLines(actual);
  for (std::size_t i = 0; i < want.size() || i < got.size(); ++i) {
    const bool haveWant = i < want.size();
    const bool haveGot = i < got.size();
    // Both lines must exist, so "*" does not match a missing line, and surplus actual lines fail
    // too.
    if (haveWant && haveGot && (want[i] == "*" || want[i] == got[i])) continue;
    return ::testing::AssertionFailure()
           << "line " << i + 1 << " differs\n  expected: " << (haveWant ? want[i] : "<end>")
           << "\n  actual:   " << (haveGot ? got[i] : "<end>") << "\nwhole output:\n"
           << actual;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zum::testing
