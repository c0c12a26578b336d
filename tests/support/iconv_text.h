// Text converted by the C library's iconv, for tests that check our encodings
// against it.
#pragma once

#include <iconv.h>

#include <string>

namespace zum::testing {

// text from one encoding to another; "(no converter)" when iconv has none,
// "(failed)" when the text does not convert.
inline std::string convertWithIconv(const std::string& text, const char* from, const char* to) {
  const iconv_t handle = iconv_open(to, from);
  if (handle == reinterpret_cast<iconv_t>(-1)) return "(no converter)";
  std::string out(text.size() * 8 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* outPos = out.data();
  std::size_t outLeft = out.size();
  const std::size_t result = iconv(handle, &in, &inLeft, &outPos, &outLeft);
  iconv(handle, nullptr, nullptr, &outPos, &outLeft);
  iconv_close(handle);
  if (result == static_cast<std::size_t>(-1)) return "(failed)";
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace zum::testing
