// Large buffers backed by huge pages, where the system offers them: a buffer
// of tens of megabytes filled once otherwise takes one page fault, and one
// page cleared, for every 4 KiB of it.
#pragma once

#include <cstddef>

namespace zum {

// Buffers smaller than this are left as they are: they are few pages, and
// the allocator mostly hands them out again from memory already touched.
inline constexpr std::size_t kHugePageAdviceMinimum = std::size_t{4} << 20;

// Asks for huge pages for the whole huge pages within [data, data + size)
// before they are first touched; a hint only, ignored where the system
// does not take it, and nothing for a buffer below kHugePageAdviceMinimum.
// The memory stays the allocator's: it is freed as usual.
void adviseHugePages(void* data, std::size_t size);

}  // namespace zum
