// Texts from the archive leave the server only as JSON (the page puts them
// in with textContent): every string valid UTF-8, and no character that
// could close a script or start markup even where JSON is read as HTML.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zum {

// The JSON text of value: invalid UTF-8 in its strings replaced by U+FFFD, and
// <, >, & and the line separators U+2028/U+2029 written as \u escapes.
std::string safeJson(const nlohmann::json& value);

}  // namespace zum
