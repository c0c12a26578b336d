// Echoing text that came from outside (command-line arguments, names built
// from them) without letting control characters reach the terminal.
#pragma once

#include <string>
#include <string_view>

namespace zum {

// The text as a one-line quotable string: in double quotes, with control
// characters as \xNN and quotes and backslashes escaped.
std::string quoted(std::string_view text);

// The text itself when it holds no control character; otherwise the text
// with control characters as \xNN and backslashes doubled, so that the
// escaped form cannot be confused with a text typed that way.
std::string escapedControls(std::string_view text);

}  // namespace zum
