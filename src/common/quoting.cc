/*
 * Builds printable forms of a text byte by byte; bytes from 0x80 up pass unchanged, so UTF-8 text
 * stays readable.
 */
#include "common/quoting.h"

#include <algorithm>
#include <cstdio>

namespace zum {

namespace {

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
  // without this conversion.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void appendEscape(std::string& out, char c) {
  // An escape takes four characters and the terminating null.
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
  out += escape;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (isControl(c)) {
      appendEscape(out, c);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string escapedControls(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), isControl)) return std::string(text);
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (isControl(c)) {
      appendEscape(out, c);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zum
