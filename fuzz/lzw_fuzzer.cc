// Any byte stream decodes without writing past the destination, the count
// never exceeds the capacity, and the time follows the input and the
// capacity; with slack lent past the destination it decodes the same and
// writes only within the slack. The first two input bytes choose the capacity, so short and tight
// destinations are reached too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "lzw/lzw_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t capacity = (std::size_t{data[0]} << 8 | data[1]) * 4;
  constexpr std::size_t kGuard = 64;
  std::vector<std::uint8_t> buffer(capacity + kGuard, 0xA5);
  zum::NullConsole console;
  const zum::fuzz::TimeBound bound("decoding", static_cast<double>(size + capacity), 1.0);
  const zum::LzwResult result =
      zum::decodeLzw({data + 2, size - 2}, {buffer.data(), capacity}, console);
  bound.check();
  if (result.count < 0 || static_cast<std::size_t>(result.count) > capacity) {
    zum::fuzz::fail("decoder reported %d bytes for a capacity of %zu", result.count, capacity);
  }
  for (std::size_t i = capacity; i < buffer.size(); ++i) {
    if (buffer[i] != 0xA5) zum::fuzz::fail("decoder wrote past its capacity at %zu", i);
  }

  // With room lent past the capacity: the same stop, status and bytes, and
  // nothing written past the room.
  std::vector<std::uint8_t> lent(capacity + zum::kLzwSlack + kGuard, 0xA5);
  const zum::LzwResult withSlack = zum::decodeLzw({data + 2, size - 2}, {lent.data(), capacity},
                                                  console, zum::kLzwSlack);
  if (withSlack.count != result.count || withSlack.status != result.status) {
    zum::fuzz::fail("with slack the decoder stopped at %d, without at %d", withSlack.count,
                    result.count);
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(result.count); ++i) {
    if (lent[i] != buffer[i]) zum::fuzz::fail("with slack byte %zu differs", i);
  }
  for (std::size_t i = capacity + zum::kLzwSlack; i < lent.size(); ++i) {
    if (lent[i] != 0xA5) zum::fuzz::fail("decoder wrote past its slack at %zu", i);
  }
  return 0;
}
