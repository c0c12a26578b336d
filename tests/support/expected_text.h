// Compares console output with an expectation line by line; an expected line
// "*" stands for exactly one line of any content (a message whose wording is
// free), so the fixed texts around it are still checked exactly.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace zum::testing {

::testing::AssertionResult matchesLines(const std::string& expected, const std::string& actual);

}  // namespace zum::testing
