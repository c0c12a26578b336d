// Any byte stream decodes without writing past the destination, and the
// count never exceeds the capacity. The first two input bytes choose the
// capacity, so short and tight destinations are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lzw/lzw_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t capacity = (std::size_t{data[0]} << 8 | data[1]) * 4;
  constexpr std::size_t kGuard = 64;
  std::vector<std::uint8_t> buffer(capacity + kGuard, 0xA5);
  zum::NullConsole console;
  const zum::LzwResult result =
      zum::decodeLzw({data + 2, size - 2}, {buffer.data(), capacity}, console);
  if (result.count < 0 || static_cast<std::size_t>(result.count) > capacity) std::abort();
  for (std::size_t i = capacity; i < buffer.size(); ++i) {
    if (buffer[i] != 0xA5) std::abort();
  }
  return 0;
}
