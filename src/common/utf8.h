// UTF-8, the one decoder and encoder of the tree. Decoding is strict: no
// overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zum {

// The character that starts at text[at], advancing at past it; none (at
// unchanged) when the bytes there are not a valid UTF-8 sequence.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at);

// Every character of text; none when any byte sequence is invalid.
std::optional<std::u32string> decodeUtf8(std::string_view text);

bool isValidUtf8(std::string_view text);

// Appends the UTF-8 form of a character (a surrogate or a value above
// U+10FFFF is written as U+FFFD).
void appendUtf8(std::string& out, char32_t character);

std::string encodeUtf8(std::u32string_view text);

// "U+0041 U+00E9" for a run of characters, for messages.
std::string codePointNames(std::u32string_view text);

}  // namespace zum
