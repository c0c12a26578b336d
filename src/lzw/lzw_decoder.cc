#include "lzw/lzw_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

#include "common/x86_intrinsics.h"

namespace zum {
namespace {

constexpr std::uint32_t kTableSize = 4096;
constexpr std::uint32_t kLastRoot = 256;
// Entries 257..4095 are defined in turn, so an entry lives for exactly this
// many definitions before its number comes round again.
constexpr std::uint32_t kCycleLength = kLzwEndCode - kLzwFirstFreeCode + 1;
// A chain that has not reached a root after this many prefix steps loops.
constexpr int kMaxExpansionSteps = 4095;
// The normal path stores at most 4095 bytes before giving up, the
// repeated-first-byte path one more.
constexpr std::size_t kStackSize = 4096;
// Codes that define entries 257..270 and 4081..4095 are traced.
constexpr std::uint32_t kUntracedFirst = 271;
constexpr std::uint32_t kUntracedLast = 4080;

constexpr std::uint32_t kForever = std::numeric_limits<std::uint32_t>::max();

// The literal dictionary (prefix and suffix of every entry) is what the
// format defines. Spelling a code by walking it costs one dependent load per
// byte, so each code also remembers where its string can be copied from:
// entry X = (prev, b) is defined right after prev's string was written and
// the next string (starting with b) followed it, so its string is those
// bytes of the output. That copy stays true until some entry of X's prefix
// chain is redefined. Definitions go round the entries in a fixed order, so
// the copy expires after a known number of definitions: `expiry` holds the
// reading of a clock that counts definitions from which on the copy is no
// longer trusted. Expired codes are spelled from the dictionary and their
// copy is refreshed. Roots copy from a constant table and never expire.
//
// An entry's suffix is not kept apart: it is the last byte of its copy,
// expired or not. The copy made at the definition ends with the byte that
// followed the previous string, which is the suffix; a refreshed copy is the
// entry spelled, which ends with it too. (The one copy that is not the
// entry's string, made by the repeated-first-byte path when the remembered
// byte is no longer the first, never to be copied from, is given a source
// whose last byte is the suffix.)
struct Copy {
  const std::uint8_t* source;
  std::uint32_t length;
  std::uint32_t expiry;
};

// The copies are kept as two arrays of 8-byte elements (sources, and
// lengths with expiries) so that an entry's number indexes both directly.
struct Span {
  std::uint32_t length;
  std::uint32_t expiry;
};

struct Tables {
  const std::uint8_t* sources[kTableSize];
  Span spans[kTableSize];
  std::uint32_t prefix[kTableSize];

  std::uint8_t suffix(std::uint32_t code) const {
    return *reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(sources[code]) +
                                                  spans[code].length - 1);
  }
  Copy copy(std::uint32_t code) const {
    return Copy{sources[code], spans[code].length, spans[code].expiry};
  }
  void setCopy(std::uint32_t code, const Copy& copy) {
    sources[code] = copy.source;
    spans[code] = Span{copy.length, copy.expiry};
  }
};

// A short string is appended by rewriting the 8 output bytes that end with
// it (see appendShort), so its source is read from 8 bytes before its end.
constexpr std::size_t kWindow = 8;
constexpr bool kWindowed = std::endian::native == std::endian::little;

// Strings stored in whole moves of this many bytes (see copyChunks).
constexpr std::size_t kChunk = kLzwSlack;

// Root strings, after kWindow - 1 bytes of padding for that read and with
// kChunk - 1 after them for copyChunks.
constexpr auto kRootBytes = [] {
  std::array<std::uint8_t, kWindow - 1 + kLastRoot + kChunk> bytes{};
  for (std::uint32_t i = 0; i <= kLastRoot; ++i) {
    bytes[kWindow - 1 + i] = static_cast<std::uint8_t>(i);
  }
  return bytes;
}();

// The code at bit position `position` of data: even codes start on a byte,
// odd ones in the middle of one.
inline std::uint32_t codeAt(const std::uint8_t* data, std::size_t position) {
  const std::uint8_t* const pair = data + position / 8;
  const std::uint32_t shift = (static_cast<std::uint32_t>(position) & 4) ^ 4;
  return ((std::uint32_t{pair[0]} << 8 | pair[1]) >> shift) & 0xFFF;
}

// The two codes of the three bytes at pair.
inline std::uint32_t firstOfPair(const std::uint8_t* pair) {
  return (std::uint32_t{pair[0]} << 8 | pair[1]) >> 4;
}
inline std::uint32_t secondOfPair(const std::uint8_t* pair) {
  return (std::uint32_t{pair[1]} << 8 | pair[2]) & 0xFFF;
}

// The code stream read by bit position: code i occupies bits 12i to 12i + 11.
// Gives the same codes as filling a bit buffer a byte at a time would (the
// tests' reference reader), without its loop.
class CodeStream {
 public:
  explicit CodeStream(ByteSpan source)
      : data_(source.data()),
        size_(source.size()),
        // Only whole codes count; a final part of a code is dropped.
        end_((source.size() / 3 * 2 + (source.size() % 3 == 2 ? 1 : 0)) * 12) {}

  std::uint32_t next() {
    if (position_ == end_) return kLzwEndCode;
    const std::uint32_t code = codeAt(data_, position_);
    position_ += 12;
    return code;
  }

  // The number of input bytes readCode would have loaded into its bit
  // buffer by now: it keeps more than 24 bits ahead of the codes taken.
  std::size_t loadedBytes() const { return std::min(size_, (position_ + 20) / 8); }

  // For a reader of its own that takes codes two at a time (three bytes
  // each pair): the data, and the position as bits taken so far.
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t position() const { return position_; }
  // Whether the next code lies in a whole pair (with its partner, if it is
  // the first of the two).
  bool inWholePair() const { return position_ < size_ / 3 * 24; }
  // The position after the last whole code.
  std::size_t endPosition() const { return end_; }
  void seek(std::size_t position) { position_ = position; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t end_;
  std::size_t position_ = 0;
};

// Copies a string whose source ends at or before dst (they never overlap).
// Most strings are short: they get a few fixed-size moves, overlapping where
// the length is not a power of two, instead of a library call. Nothing beyond
// dst + length is touched.
inline void copyString(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t length) {
  if (length < 4) {
    // 1 to 3 bytes: first, middle and last.
    dst[0] = src[0];
    dst[length / 2] = src[length / 2];
    dst[length - 1] = src[length - 1];
  } else if (length <= 8) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + length - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + length - 4, &tail, 4);
  } else if (length <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + length - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + length - 8, &tail, 8);
  } else {
    std::memcpy(dst, src, length);
  }
}

// Appends a string of 1 to 8 bytes at dst without touching anything after
// it and without the length-dependent branches of copyString: the 8 bytes
// ending at dst + length are stored at once, made of the output's last bytes
// (kept in `last`, the 8 bytes before dst) and the string, read as the 8
// bytes ending at src + length. Needs 8 bytes of output before dst and 8
// readable bytes ending at src + length. Little-endian layout.
inline void appendShort(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t length,
                        std::uint64_t& last) {
  std::uint64_t string;
  std::memcpy(&string, src + length - kWindow, kWindow);
  const std::uint32_t bits = 8 * length;
  // Two shifts: a shift by 64 is not defined.
  const std::uint64_t kept = (last >> (bits - 8)) >> 8;
  const std::uint64_t window = kept | (string & (~std::uint64_t{0} << (64 - bits)));
  std::memcpy(dst + length - kWindow, &window, kWindow);
  last = window;
}

// Appends a string of any length at dst without touching anything after it,
// and keeps `last` (the 8 bytes before dst) up to date for the next string.
// A string of fewer than 8 bytes is written by appendShort's window, merged
// with one shift; a longer one by whole moves, and `last` then comes from
// the source's end, which holds the same bytes (the source ends at or before
// dst), rather than from the bytes just stored. Needs what appendShort needs.
inline void appendString(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t length,
                         std::uint64_t& last) {
  if (kWindowed && length < kWindow) {
    std::uint64_t string;
    std::memcpy(&string, src + length - kWindow, kWindow);
    const std::uint32_t bits = 8 * length;
    const std::uint64_t window = (last >> bits) | (string & (~std::uint64_t{0} << (64 - bits)));
    std::memcpy(dst + length - kWindow, &window, kWindow);
    last = window;
  } else if (length <= 2 * kWindow && length >= kWindow) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, src, kWindow);
    std::memcpy(&tail, src + length - kWindow, kWindow);
    std::memcpy(dst, &head, kWindow);
    std::memcpy(dst + length - kWindow, &tail, kWindow);
    last = tail;
  } else {
    copyString(dst, src, length);
    std::memcpy(&last, src + length - kWindow, kWindow);
  }
}

// The moves of copyChunks after the first.
inline void copyMoreChunks(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t length) {
  for (std::uint32_t done = kChunk; done < length; done += kChunk) {
    std::uint8_t chunk[kChunk];
    std::memcpy(chunk, src + done, kChunk);
    std::memcpy(dst + done, chunk, kChunk);
  }
}

// Copies a string in whole kChunk-byte moves, so that all strings up to
// kChunk bytes take the same path: it stores up to kChunk - 1 bytes past
// dst + length and reads as far past src + length. The source ends at or
// before dst, so each move reads only bytes already final or stored by an
// earlier move, except past the string's end, where what is stored does not
// matter.
inline void copyChunks(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t length) {
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
#else
  std::uint8_t chunk[kChunk];
  std::memcpy(chunk, src, kChunk);
  std::memcpy(dst, chunk, kChunk);
#endif
  if (length > kChunk) [[unlikely]] copyMoreChunks(dst, src, length);
}

// The source of a copy that is never copied from (its expiry is 0) but
// still gives its entry's suffix, `last`, as its byte at length - 1: it
// ends at that root's byte. Only that byte is ever read through it.
const std::uint8_t* sourceEndingIn(std::uint8_t last, std::uint32_t length) {
  return reinterpret_cast<const std::uint8_t*>(
      reinterpret_cast<std::uintptr_t>(&kRootBytes[kWindow - 1 + last]) - (length - 1));
}

// Spells code backwards from top (exclusive) down into the scratch stack and
// returns the position of its first byte, or null after kMaxExpansionSteps
// steps. oldestAge: the number of definitions made since the oldest entry of
// the chain was defined, which dates the spelling.
const std::uint8_t* expandCode(const Tables& tables, std::uint32_t code, std::uint32_t lastDefined,
                               std::uint8_t* top, std::uint32_t& oldestAge) {
  std::uint32_t maxAge = 0;
  int steps = 0;
  while (code > kLastRoot) {
    *--top = tables.suffix(code);
    // Entries up to lastDefined belong to the current round, the others to
    // the previous one.
    const std::uint32_t age =
        code <= lastDefined ? lastDefined - code : lastDefined + kCycleLength - code;
    maxAge = std::max(maxAge, age);
    code = tables.prefix[code];
    if (++steps == kMaxExpansionSteps) return nullptr;
  }
  *--top = static_cast<std::uint8_t>(code);
  oldestAge = maxAge;
  return top;
}

// The lowest-numbered entry on the chain of prefixes from code (code
// itself included), kForever for a root. A chain that loops is cut after
// kMaxExpansionSteps steps, having met all its entries by then.
std::uint32_t earliestOfChain(const Tables& tables, std::uint32_t code) {
  std::uint32_t earliest = kForever;
  for (int steps = 0; code > kLastRoot && steps < kMaxExpansionSteps; ++steps) {
    earliest = std::min(earliest, code);
    code = tables.prefix[code];
  }
  return earliest;
}

[[gnu::cold, gnu::noinline]] void traceCode(Console& console, std::uint32_t code, bool wrapped) {
  if (wrapped) console.print("*");
  console.print("%02X ", code);
}

// GCC merges the neighbouring loads of an entry's length and expiry into a
// vector register and takes them apart again, which costs the chunked
// common-case loop three instructions a code; clang does not.
#if defined(__GNUC__) && !defined(__clang__)
#define ZUM_SCALAR_ONLY [[gnu::optimize("no-tree-slp-vectorize")]]
#else
#define ZUM_SCALAR_ONLY
#endif

// Where decoding stands between two codes: what the common-case loop takes
// over and hands back.
struct DecodeState {
  std::uint32_t code;  // read, not yet taken
  std::uint8_t* target;
  std::uint32_t next;
  std::uint32_t previous;
  std::uint64_t last;  // the kWindow output bytes before target
  Copy previousCopy;
};

// The loop of the common case (see decodeLzw) when no room is lent past the
// destination, its state in locals.
[[gnu::always_inline]] inline void runCommon(Tables& tables, CodeStream& stream,
                                             const std::uint8_t* outEnd, std::uint32_t clockBase,
                                             DecodeState& state) {
  std::uint32_t code = state.code;
  std::uint8_t* at = state.target;
  std::uint32_t defining = state.next;
  std::uint32_t prior = state.previous;
  // The previous string's length and its copy's expiry, which bound the
  // entry made after the next string: prior's copy as it stands.
  std::uint32_t priorLength = tables.spans[prior].length;
  std::uint32_t priorExpiry = tables.spans[prior].expiry;
  std::uint64_t window = state.last;
  const std::uint32_t base = clockBase;
  // Whether a string fits, as one addition and a comparison (as addresses:
  // the end of a string that does not fit may lie beyond the buffer).
  const std::uintptr_t roomEnd = reinterpret_cast<std::uintptr_t>(outEnd);
  // Codes are read here two to a pair of three bytes, as long as whole
  // pairs remain; `odd` when the next code is the second of the pair at
  // `in`.
  const std::uint8_t* const codes = stream.data();
  const std::uint8_t* const pairsEnd = codes + stream.size() / 3 * 3;
  const std::uint8_t* in = codes + stream.position() / 24 * 3;
  bool odd = stream.position() % 24 != 0;
  bool tail = false;
  for (;;) {
    const std::uint8_t* const source = tables.sources[code];
    const std::uint32_t length = tables.spans[code].length;
    const std::uint32_t expiry = tables.spans[code].expiry;
    const std::uint32_t clock = base + defining;
    if (expiry <= clock || reinterpret_cast<std::uintptr_t>(at) + length > roomEnd) break;
    appendString(at, source, length, window);
    // Through the tables rather than pointers of their own: one base
    // register for all of them.
    tables.prefix[defining] = prior;
    // The entry is the previous string, which ends here, and this
    // string's first byte; its copy expires no later than the previous
    // string's.
    tables.setCopy(defining, Copy{at - priorLength, priorLength + 1,
                                  std::min(priorExpiry, clock + 1 + kCycleLength)});
    ++defining;
    prior = code;
    priorLength = length;
    priorExpiry = expiry;
    at += length;
    if (odd) {
      code = secondOfPair(in);
      in += 3;
      odd = false;
    } else if (in != pairsEnd) {
      code = firstOfPair(in);
      odd = true;
    } else {
      // The last code or two, if any, as the stream reads them.
      stream.seek(static_cast<std::size_t>(in - codes) * 8);
      code = stream.next();
      tail = true;
      break;
    }
    if (code >= defining || defining > kUntracedLast) break;
  }
  if (!tail) stream.seek(static_cast<std::size_t>(in - codes) * 8 + (odd ? 12 : 0));
  state.code = code;
  if (defining != state.next) {
    state.previousCopy = Copy{at - priorLength, priorLength, priorExpiry};
    state.target = at;
    state.next = defining;
    state.previous = prior;
    state.last = window;
  }
}

// The batched loop reads codes ahead, a batch at a time, so that taking one
// is a single load; the batch's last code is marked so that it stops the
// loop without a count of its own.
constexpr std::uint32_t kBatchCodes = 256;
// Added to the last code of a batch: it is then never below the clock.
constexpr std::uint32_t kBatchEnd = 1u << 31;
// The loop numbers entries by the clock, whose reading plus a code must stay
// below kBatchEnd. (Songs are far below this: a definition writes a byte.)
constexpr std::uint32_t kBatchedClockLimit = kBatchEnd - 2 * kTableSize;

// Where readCodes puts `count` codes: raw[i] each code, biased[i] the same
// plus `bias`.
struct CodeBatch {
  std::uint32_t* raw;
  std::uint32_t* biased;
  std::uint32_t bias;
};

// Reads codes from `in`, the start of a pair, 8 codes from 12 bytes at a
// time while at least 8 more are wanted and 16 bytes can be loaded there.
// Returns the number read: a multiple of 8, at most count.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZUM_SSSE3_CODES 1
[[gnu::target("ssse3")]] std::uint32_t readCodeVectors(const std::uint8_t* in,
                                                        const std::uint8_t* end,
                                                        std::uint32_t count, CodeBatch batch) {
  // The 16-bit lanes: code 2k from bytes 3k and 3k+1 (its upper 12 bits),
  // code 2k+1 from bytes 3k+1 and 3k+2 (the lower 12).
  const __m128i order = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i evenLanes = _mm_set1_epi32(0x0000FFFF);
  const __m128i oddLanes = _mm_set1_epi32(0x0FFF0000);
  const __m128i bias = _mm_set1_epi32(static_cast<int>(batch.bias));
  const __m128i zero = _mm_setzero_si128();
  std::uint32_t taken = 0;
  for (; taken + 8 <= count && end - in >= 16; taken += 8, in += 12) {
    const __m128i pairs = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), order);
    const __m128i codes = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(pairs, 4), evenLanes),
                                       _mm_and_si128(pairs, oddLanes));
    const __m128i low = _mm_unpacklo_epi16(codes, zero);
    const __m128i high = _mm_unpackhi_epi16(codes, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(batch.raw + taken), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(batch.raw + taken + 4), high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(batch.biased + taken), _mm_add_epi32(low, bias));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(batch.biased + taken + 4), _mm_add_epi32(high, bias));
  }
  return taken;
}

// The same 32 codes (48 bytes) at a time with AVX-512 (VBMI's byte permute
// puts each code's two bytes in a 16-bit lane), while at least 32 more are
// wanted and 64 bytes can be loaded there.
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] std::uint32_t readWideCodeVectors(
    const std::uint8_t* in, const std::uint8_t* end, std::uint32_t count, CodeBatch batch) {
  // Lane 2k: bytes 3k + 1 (low) and 3k (high); lane 2k + 1: bytes 3k + 2
  // and 3k + 1.
  alignas(64) static constexpr std::uint8_t kOrder[64] = {
      1,  0,  2,  1,  4,  3,  5,  4,  7,  6,  8,  7,  10, 9,  11, 10, 13, 12, 14, 13, 16, 15,
      17, 16, 19, 18, 20, 19, 22, 21, 23, 22, 25, 24, 26, 25, 28, 27, 29, 28, 31, 30, 32, 31,
      34, 33, 35, 34, 37, 36, 38, 37, 40, 39, 41, 40, 43, 42, 44, 43, 46, 45, 47, 46};
  const __m512i order = _mm512_load_si512(kOrder);
  // Even lanes hold their code in the upper 12 bits, odd ones in the lower.
  const __m512i shifts = _mm512_set1_epi32(0x00000004);
  const __m512i low12 = _mm512_set1_epi16(0x0FFF);
  const __m512i bias = _mm512_set1_epi32(static_cast<int>(batch.bias));
  std::uint32_t taken = 0;
  for (; taken + 32 <= count && end - in >= 64; taken += 32, in += 48) {
    const __m512i bytes = _mm512_loadu_si512(in);
    const __m512i codes = _mm512_and_si512(
        _mm512_srlv_epi16(_mm512_permutexvar_epi8(order, bytes), shifts), low12);
    const __m512i low = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(codes));
    const __m512i high = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(codes, 1));
    _mm512_storeu_si512(batch.raw + taken, low);
    _mm512_storeu_si512(batch.raw + taken + 16, high);
    _mm512_storeu_si512(batch.biased + taken, _mm512_add_epi32(low, bias));
    _mm512_storeu_si512(batch.biased + taken + 16, _mm512_add_epi32(high, bias));
  }
  return taken;
}
#else
#define ZUM_SSSE3_CODES 0
#endif

// Reads the `count` codes from bit position `position` on (all whole codes
// of the data) into batch: AVX-512 or SSSE3 where it can, one pair at a time
// after.
inline void readCodes(const std::uint8_t* data, std::size_t size, std::size_t position,
                      std::uint32_t count, CodeBatch batch) {
  std::uint32_t taken = 0;
  const auto put = [&batch](std::uint32_t at, std::uint32_t code) {
    batch.raw[at] = code;
    batch.biased[at] = code + batch.bias;
  };
  if (position % 24 != 0 && count > 0) {
    put(taken++, codeAt(data, position));
    position += 12;
  }
  const std::uint8_t* in = data + position / 8;
#if ZUM_SSSE3_CODES
  if (count - taken >= 32 && cpuHasAvx512Vbmi()) {
    const std::uint32_t read = readWideCodeVectors(
        in, data + size, count - taken, CodeBatch{batch.raw + taken, batch.biased + taken, batch.bias});
    taken += read;
    in += read / 2 * 3;
  }
  if (count - taken >= 8 && cpuHasSsse3()) {
    const std::uint32_t read = readCodeVectors(in, data + size, count - taken,
                                               CodeBatch{batch.raw + taken, batch.biased + taken,
                                                         batch.bias});
    taken += read;
    in += read / 2 * 3;
  }
#else
  static_cast<void>(size);
#endif
  for (; taken + 2 <= count; taken += 2, in += 3) {
    put(taken, firstOfPair(in));
    put(taken + 1, secondOfPair(in));
  }
  if (taken < count) put(taken, firstOfPair(in));
}

// The common case with room lent past the destination, the converter's:
// what runCommon does, with the codes read ahead a batch at a time, the
// strings stored by whole 16-byte moves and the prefixes of a batch's
// entries (the codes taken before each) written after it. Inside, an entry
// is numbered by the clock reading at its definition (its number plus
// clockBase) and codes are read with clockBase added, so that one counter
// both dates the copies and numbers the entries. Not inlined: its registers
// are then allocated for the loop alone.
//
// Which copies can go stale where they are used. After the numbering wraps,
// a code above the next entry is invalid: the codes of a round are the
// roots and its own entries, and the previous code, whose copy a new entry
// extends, is one of them. An entry of the round leads, by its prefixes, to
// earlier entries of the same round only, since they are redefined before
// it and it cannot be named while they are redefined and it is not; the only
// links into the round before are the round's first two entries, whose
// prefixes are the codes read before it began. So a copy defined here
// expires only with those links: it keeps the previous string's expiry, and
// the round's first two entries get the expiry their chains of prefixes set
// (see finish in decodeLzw). In the first round nothing expires at all: the
// loop leaves out the test and gives every copy kForever.
template <bool kFirstRound>
[[gnu::noinline]] ZUM_SCALAR_ONLY void runBatched(Tables& tables, CodeStream& stream,
                                                  const std::uint8_t* outEnd,
                                                  std::uint32_t clockBase, DecodeState& state) {
  // The tables, addressed by clock readings.
  const std::uintptr_t byClock8 =
      reinterpret_cast<std::uintptr_t>(&tables) - std::uintptr_t{clockBase} * 8;
  const auto sourceAt = [byClock8](std::uintptr_t clock) -> const std::uint8_t*& {
    return *reinterpret_cast<const std::uint8_t**>(byClock8 + offsetof(Tables, sources) + clock * 8);
  };
  const auto spanAt = [byClock8](std::uintptr_t clock) -> Span& {
    return *reinterpret_cast<Span*>(byClock8 + offsetof(Tables, spans) + clock * 8);
  };

  // Clock readings and codes (with clockBase added) as address-sized
  // numbers: they index the tables.
  std::uintptr_t code = state.code + clockBase;
  std::uint8_t* at = state.target;
  std::uintptr_t clock = clockBase + state.next;
  std::uint32_t prior = state.previous;
  std::uint32_t priorLength = tables.spans[prior].length;
  std::uint32_t priorExpiry = tables.spans[prior].expiry;
  const std::uintptr_t roomEnd = reinterpret_cast<std::uintptr_t>(outEnd);
  const std::size_t endPosition = stream.endPosition();
  std::size_t position = stream.position();  // after `code`
  // raw[0] the code at hand, raw[1 + i] and biased[i] the codes after it.
  std::uint32_t raw[kBatchCodes + 1];
  std::uint32_t biased[kBatchCodes];
  raw[0] = state.code;
  for (;;) {
    // As many codes as may be taken before the numbering reaches the traced
    // entries, the last of them to hand on.
    const auto wanted =
        std::min(kBatchCodes, kUntracedLast + 1 - static_cast<std::uint32_t>(clock - clockBase));
    const auto whole = static_cast<std::uint32_t>(
        std::min<std::size_t>(wanted, (endPosition - position) / 12));
    readCodes(stream.data(), stream.size(), position, whole, CodeBatch{raw + 1, biased, clockBase});
    if (whole < wanted) {
      biased[whole] = kLzwEndCode + clockBase;
    } else {
      biased[wanted - 1] += kBatchEnd;
    }
    const std::uintptr_t clockStart = clock;
    // biased[i] is read after the code taken at clock reading clockStart + i.
    const std::uintptr_t codesByClock =
        reinterpret_cast<std::uintptr_t>(biased) - (clockStart + 1) * sizeof biased[0];
    bool stopped = false;
    // One code: the previous string's length and expiry in (pl, pe), this
    // one's left in (nl, ne). False when the code is not taken (stopped) or
    // the next one must not be taken here.
    const auto step = [&](std::uint32_t pl, std::uint32_t pe, std::uint32_t& nl,
                          std::uint32_t& ne) {
      const std::uint8_t* const source = sourceAt(code);
      const std::uint32_t length = spanAt(code).length;
      const std::uint32_t expiry = kFirstRound ? kForever : spanAt(code).expiry;
      if ((!kFirstRound && expiry <= clock) ||
          reinterpret_cast<std::uintptr_t>(at) + length > roomEnd) {
        stopped = true;
        return false;
      }
      copyChunks(at, source, length);
      // The entry is the previous string, which ends here, and this
      // string's first byte; its copy expires with the previous string's.
      sourceAt(clock) = at - pl;
      if constexpr (kFirstRound) {
        // Length and expiry in one store, by one addition.
        const std::uint64_t span = std::uint64_t{pl} + (1 + (std::uint64_t{kForever} << 32));
        std::memcpy(&spanAt(clock), &span, sizeof span);
      } else {
        spanAt(clock) = Span{pl + 1, pe};
      }
      ++clock;
      nl = length;
      ne = expiry;
      at += length;
      code = *reinterpret_cast<const std::uint32_t*>(codesByClock + clock * sizeof biased[0]);
      return code < clock;
    };
    // Two codes a round, the lengths and expiries trading places, so that
    // none is moved between registers.
    std::uint32_t otherLength = 0;
    std::uint32_t otherExpiry = 0;
    for (;;) {
      if (!step(priorLength, priorExpiry, otherLength, otherExpiry)) {
        if (!stopped) {
          priorLength = otherLength;
          priorExpiry = otherExpiry;
        }
        break;
      }
      if (!step(otherLength, otherExpiry, priorLength, priorExpiry)) {
        if (stopped) {
          priorLength = otherLength;
          priorExpiry = otherExpiry;
        }
        break;
      }
    }
    // A code was read for each one taken.
    const auto taken = static_cast<std::uint32_t>(clock - clockStart);
    position = std::min(position + 12 * std::size_t{taken}, endPosition);
    if (taken > 0) {
      std::uint32_t* const prefixes = tables.prefix + (clockStart - clockBase);
      prefixes[0] = prior;
      std::memcpy(prefixes + 1, raw, (taken - 1) * sizeof raw[0]);
      prior = raw[taken - 1];
    }
    if (stopped || code < kBatchEnd) break;
    code -= kBatchEnd;
    if (code >= clock || clock - clockBase > kUntracedLast) break;
    raw[0] = static_cast<std::uint32_t>(code - clockBase);
  }
  stream.seek(position);
  state.code = static_cast<std::uint32_t>(code - clockBase);
  if (const auto defining = static_cast<std::uint32_t>(clock - clockBase); defining != state.next) {
    state.previousCopy = Copy{at - priorLength, priorLength, priorExpiry};
    state.target = at;
    state.next = defining;
    state.previous = prior;
    // state.last is left alone: with slack nothing reads the window.
  }
}

}  // namespace

LzwResult decodeLzw(ByteSpan source, MutableByteSpan destination, Console& console,
                    std::size_t slack) {
  LzwResult result;
  CodeStream stream(source);
  std::uint32_t code = stream.next();
  if (destination.empty()) {
    result.status = LzwStatus::kDestinationFull;
    return result;
  }
  // The count is reported as a signed 32-bit number.
  std::uint8_t* const out = destination.data();
  std::uint8_t* const outEnd =
      out + std::min<std::size_t>(destination.size(), std::numeric_limits<std::int32_t>::max());
  const bool chunked = slack >= kLzwSlack;
  // A console that keeps nothing is not given the trace at all.
  const bool tracing = !console.discards();

  // The tables (about 80 KB) live on the stack: no allocation for each
  // part, nothing held between parts, and under an address-space limit the
  // room comes out of the stack that is reserved anyway. Nothing needs
  // clearing: every entry is defined before it is read.
  Tables storage;
  Tables* const tables = &storage;
  for (std::uint32_t root = 0; root <= kLastRoot; ++root) {
    tables->setCopy(root, Copy{&kRootBytes[kWindow - 1 + root], 1, kForever});
  }
  std::uint8_t stack[kStackSize];

  // The first code is written as its low byte whatever its value. Where it
  // is used again (prefix of entry 257, repeated-first-byte path) it stands
  // for that single byte, so an entry never leads to one never defined.
  out[0] = static_cast<std::uint8_t>(code);
  std::uint8_t* target = out + 1;
  std::uint32_t next = kLzwFirstFreeCode;
  // Copies expire by a clock that counts definitions: clockBase + next. Only
  // the wrap of the numbering moves the base.
  std::uint32_t clockBase = 0;
  std::uint32_t previous = code & 0xFF;
  // The previous string as written, and until when the previous code still
  // spells it.
  Copy previousCopy{out, 1, kForever};
  // The last kWindow bytes of the output, once there are that many, for
  // appendShort (not used with slack, so not kept then).
  std::uint64_t last = 0;
  const auto windowed = [&] { return static_cast<std::size_t>(target - out) >= kWindow; };
  const auto reloadLast = [&](const std::uint8_t* end) {
    if (!chunked && static_cast<std::size_t>(end - out) >= kWindow) {
      std::memcpy(&last, end - kWindow, kWindow);
    }
  };

  // After a string of `length` bytes has been written at target: trace the
  // code, define the next entry as the decoder's dictionary requires (prefix
  // the previous code, suffix the string's first byte, which is the last of
  // the given copy) with that copy, and move on. Returns the expiry given to
  // the entry's copy.
  const auto finish = [&](std::uint32_t length, Copy entry) {
    target += length;
    if (next - kUntracedFirst > kUntracedLast - kUntracedFirst) {
      const bool wrapped = next > kLzwEndCode;
      if (wrapped) {
        next = kLzwFirstFreeCode;
        clockBase += kCycleLength;
      }
      if (tracing) traceCode(console, code, wrapped);
    }
    // A round's first two entries extend strings of codes read before it
    // began, which hold until the first entry of their chains is redefined
    // in this round (at once if that has happened).
    if (clockBase != 0 && next <= kLzwFirstFreeCode + 1) {
      if (const std::uint32_t earliest = earliestOfChain(*tables, previous); earliest != kForever) {
        entry.expiry = std::min(entry.expiry, clockBase + earliest + 1);
      }
    }
    tables->prefix[next] = previous;
    // The entry lives until its number comes round again.
    const std::uint32_t expiry = std::min(entry.expiry, clockBase + next + 1 + kCycleLength);
    // Too near the start of the output for appendShort to read from: the
    // entry is spelled on first use and copied from there. (With slack
    // appendShort is not used, and copies read forwards only.)
    entry.expiry =
        chunked || static_cast<std::size_t>(target - out) >= kWindow + length ? expiry : 0;
    tables->setCopy(next, entry);
    ++next;
    previous = code;
    return expiry;
  };

  // Spells a code from the dictionary into the scratch stack below top and
  // writes it at target. False, with the status set, on an expansion error
  // or when the string does not fit the destination.
  const auto writeSpelled = [&](std::uint32_t spelled, std::uint8_t* top, std::uint32_t& length,
                                std::uint8_t& firstByte, std::uint32_t& oldestAge) {
    const std::uint8_t* first = expandCode(*tables, spelled, next - 1, top, oldestAge);
    if (first == nullptr) {
      console.print("Fatal error during code expansion.\n");
      result.status = LzwStatus::kExpansionError;
      return false;
    }
    length = static_cast<std::uint32_t>(stack + kStackSize - first);
    if (length > static_cast<std::size_t>(outEnd - target)) {
      result.status = LzwStatus::kDestinationFull;
      return false;
    }
    std::memcpy(target, first, length);
    reloadLast(target + length);
    firstByte = *first;
    return true;
  };

  for (;;) {
    code = stream.next();

    // The common case on its own, in a loop of its own whose state lives in
    // registers: a code already defined, whose copy still holds, fitting
    // the destination, while no trace is due and the numbering does not
    // wrap (so also not the end code). The first code it cannot take goes
    // on to the general step below. It starts once kWindow bytes are out:
    // appendShort then has its 8 bytes of output before the target, and
    // every copy it trusts can be read through the window (a copy that
    // would reach before the output's start is given no trust when made,
    // and a copy defined here ends 7 bytes before the target).
    if (code < next && next - kUntracedFirst <= kUntracedLast - kUntracedFirst && windowed() &&
        stream.inWholePair()) {
      DecodeState state{code, target, next, previous, last, previousCopy};
      if (chunked && clockBase < kBatchedClockLimit) {
        if (clockBase == 0) {
          runBatched<true>(*tables, stream, outEnd, clockBase, state);
        } else {
          runBatched<false>(*tables, stream, outEnd, clockBase, state);
        }
      } else {
        runCommon(*tables, stream, outEnd, clockBase, state);
      }
      code = state.code;
      target = state.target;
      next = state.next;
      previous = state.previous;
      last = state.last;
      previousCopy = state.previousCopy;
    }

    if (code == kLzwEndCode) break;

    std::uint8_t* const written = target;
    const std::uint32_t clock = clockBase + next;
    if (code < next) {
      const Copy copy = tables->copy(code);
      std::uint32_t length = copy.length;
      std::uint32_t expiry = copy.expiry;
      std::uint8_t firstByte;
      if (expiry > clock) {
        if (length > static_cast<std::size_t>(outEnd - target)) {
          result.status = LzwStatus::kDestinationFull;
          break;
        }
        if (kWindowed && !chunked && length <= kWindow && windowed()) {
          appendShort(target, copy.source, length, last);
        } else {
          copyString(target, copy.source, length);
          reloadLast(target + length);
        }
        firstByte = copy.source[0];
      } else {
        std::uint32_t oldestAge = 0;
        if (!writeSpelled(code, stack + kStackSize, length, firstByte, oldestAge)) break;
        expiry = clock - oldestAge + kCycleLength;
        tables->setCopy(code, Copy{target, length, chunked || windowed() ? expiry : 0});
      }
      // The new entry is the previous string and the byte after it.
      finish(length, Copy{previousCopy.source, previousCopy.length + 1, previousCopy.expiry});
      previousCopy = Copy{written, length, expiry};
    } else if (code == next) {
      // The string being defined is needed already: the previous string
      // followed by its own first byte. The new entry is this string.
      const std::uint8_t previousFirst = previousCopy.source[0];
      std::uint32_t length;
      std::uint32_t expiry = previousCopy.expiry;
      std::uint8_t firstByte = previousFirst;
      const std::uint8_t* entrySource = written;
      if (expiry > clock) {
        length = previousCopy.length + 1;
        if (length > static_cast<std::size_t>(outEnd - target)) {
          result.status = LzwStatus::kDestinationFull;
          break;
        }
        copyString(target, previousCopy.source, previousCopy.length);
        target[previousCopy.length] = previousFirst;
        reloadLast(target + length);
      } else {
        // The previous code's chain has changed since it was written: spell
        // it as the dictionary stands now, after the remembered first byte.
        std::uint8_t* const bottom = stack + kStackSize - 1;
        *bottom = previousFirst;
        std::uint32_t oldestAge = 0;
        if (!writeSpelled(previous, bottom, length, firstByte, oldestAge)) break;
        // Unless the remembered byte still is the first byte, the entry
        // (previous code, first byte) differs from what was written.
        expiry = firstByte == previousFirst ? clock - oldestAge + kCycleLength : 0;
        if (firstByte != previousFirst) entrySource = sourceEndingIn(firstByte, length);
      }
      expiry = finish(length, Copy{entrySource, length, expiry});
      previousCopy = Copy{written, length, expiry};
    } else {
      console.print("Invalid code: offset:%X new:%X next:%X\n",
                    static_cast<unsigned>(stream.loadedBytes()), code, next);
      result.status = LzwStatus::kInvalidCode;
      break;
    }
  }

  result.count = static_cast<std::int32_t>(target - out);
  return result;
}

}  // namespace zum
