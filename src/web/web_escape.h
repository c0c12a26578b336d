// Texts from the archive reach a page only through these: HTML text with its
// markup characters as references, JSON with every string valid UTF-8 and
// no character that could close a script or start markup.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zum {

// &, <, >, " and ' as character references.
std::string escapeHtml(std::string_view text);

// The JSON text of value: invalid UTF-8 in its strings replaced by U+FFFD, and
// <, >, & and the line separators U+2028/U+2029 written as \u escapes.
std::string safeJson(const nlohmann::json& value);

}  // namespace zum
