// Search keys for song texts: what people type to find a Vietnamese title on
// a keyboard without its accents. "Xuân Về" and "xuan ve" fold to the same
// key; so do "Đêm" and "dem".
#pragma once

#include <string>
#include <string_view>

namespace zum {

// The search key of UTF-8 text: Latin letters lowered and stripped of their
// marks (precomposed, or followed by combining marks U+0300..U+036F), đ and Đ
// as d, every run of white space as one blank, leading and trailing blanks
// dropped. Other characters are kept as they are; an invalid byte sequence is
// dropped.
std::string foldForSearch(std::string_view utf8);

}  // namespace zum
