#include "lzw/lzw_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bit_reader.h"
#include "lzw/lzw_encoder.h"

namespace zum {
namespace {

using Codes = std::vector<std::uint16_t>;

constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kGuardLength = 64;

struct Decoded {
  Bytes bytes;
  LzwStatus status = LzwStatus::kComplete;
  std::string console;
  bool untouchedPastCount = true;  // nothing written beyond the count
  bool untouchedPastRoom = true;   // nothing written beyond capacity + slack
};

// Decodes into a span of a larger guard-filled buffer so that any write past
// the returned count, or past the room lent, shows.
Decoded decodeWithSlack(ByteSpan source, std::size_t capacity, std::size_t slack) {
  Bytes buffer(capacity + slack + kGuardLength, kGuard);
  StringConsole console;
  const LzwResult result =
      decodeLzw(source, MutableByteSpan(buffer.data(), capacity), console, slack);
  Decoded decoded;
  const auto count = static_cast<std::size_t>(result.count);
  decoded.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  decoded.status = result.status;
  decoded.console = console.text();
  const auto guarded = [&](std::size_t from) {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(),
                       [](std::uint8_t b) { return b == kGuard; });
  };
  decoded.untouchedPastCount = guarded(count);
  decoded.untouchedPastRoom = guarded(capacity + slack);
  return decoded;
}

// Decodes without slack and with kLzwSlack bytes lent past the capacity
// (the stores in whole moves): both must stop at the same place with the
// same bytes, trace and status, and the second must keep within its room.
// Gives the first.
Decoded decode(ByteSpan source, std::size_t capacity) {
  const Decoded exact = decodeWithSlack(source, capacity, 0);
  const Decoded lent = decodeWithSlack(source, capacity, kLzwSlack);
  EXPECT_EQ(lent.status, exact.status);
  EXPECT_EQ(lent.bytes, exact.bytes);
  EXPECT_EQ(lent.console, exact.console);
  EXPECT_TRUE(lent.untouchedPastRoom);
  return exact;
}

Decoded decode(ByteSpan source) { return decode(source, 1 << 16); }

std::string hexItem(unsigned code) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X ", code);
  return text;
}

// The format followed step by step, with growable storage: the oracle for
// the decoder's shortcuts on streams whose dictionary wraps and changes.
Decoded referenceDecode(ByteSpan source, std::size_t capacity) {
  Decoded d;
  std::vector<std::uint32_t> prefix(4096);
  std::vector<std::uint8_t> suffix(4096);
  BitReader reader;
  std::uint32_t code = readCode(source, reader, true);
  if (capacity == 0) {
    d.status = LzwStatus::kDestinationFull;
    return d;
  }
  d.bytes.push_back(static_cast<std::uint8_t>(code));
  std::uint32_t next = 257;
  std::uint32_t previous = code & 0xFF;
  std::uint8_t previousFirst = d.bytes[0];
  for (;;) {
    code = readCode(source, reader, false);
    if (code == 4095) break;
    Bytes backwards;
    auto expand = [&](std::uint32_t c) {
      for (int steps = 0; c > 256;) {
        backwards.push_back(suffix[c]);
        c = prefix[c];
        if (++steps == 4095) return false;
      }
      backwards.push_back(static_cast<std::uint8_t>(c));
      return true;
    };
    bool spelled;
    if (code < next) {
      spelled = expand(code);
    } else if (code == next) {
      backwards.push_back(previousFirst);
      spelled = expand(previous);
    } else {
      char line[96];
      std::snprintf(line, sizeof line, "Invalid code: offset:%X new:%X next:%X\n",
                    static_cast<unsigned>(reader.inputPosition), code, next);
      d.console += line;
      d.status = LzwStatus::kInvalidCode;
      break;
    }
    if (!spelled) {
      d.console += "Fatal error during code expansion.\n";
      d.status = LzwStatus::kExpansionError;
      break;
    }
    if (backwards.size() > capacity - d.bytes.size()) {
      d.status = LzwStatus::kDestinationFull;
      break;
    }
    const std::uint8_t first = backwards.back();
    d.bytes.insert(d.bytes.end(), backwards.rbegin(), backwards.rend());
    if (next > 4095) {
      next = 257;
      d.console += "*";
    }
    if (next > 4080 || next < 271) d.console += hexItem(code);
    prefix[next] = previous;
    suffix[next] = first;
    ++next;
    previous = code;
    previousFirst = first;
  }
  return d;
}

// Codes 1.. as roots: code i is rootAt(i); entry 255 + i spells
// rootAt(i - 1), rootAt(i).
std::uint16_t rootAt(std::size_t i) { return static_cast<std::uint16_t>(i * 7 % 256); }

Codes rootCodes(std::size_t count) {
  Codes codes;
  for (std::size_t i = 1; i <= count; ++i) codes.push_back(rootAt(i));
  return codes;
}

Bytes rootBytes(std::size_t count) {
  Bytes bytes;
  for (std::size_t i = 1; i <= count; ++i) bytes.push_back(static_cast<std::uint8_t>(rootAt(i)));
  return bytes;
}

struct ExampleCase {
  const char* name;
  Bytes input;
  Bytes expected;
  std::string console;
  LzwStatus status;
};

TEST(LzwDecoder, WorkedExamples) {
  const ExampleCase cases[] = {
      {"bytes run out after two codes", {0x04, 0x10, 0xFF}, {0x41, 0xFF}, "FF ",
       LzwStatus::kComplete},
      {"code equal to next repeats the first byte", {0x04, 0x11, 0x01}, {0x41, 0x41, 0x41},
       "101 ", LzwStatus::kComplete},
      {"code 256 is the byte 00", packCodes(Codes{0x041, 0x100}), {0x41, 0x00}, "100 ",
       LzwStatus::kComplete},
      {"first code 256", packCodes(Codes{0x100, 0x041}), {0x00, 0x41}, "41 ",
       LzwStatus::kComplete},
      {"empty input", {}, {0xFF}, "", LzwStatus::kComplete},
      {"one byte of input", {0x12}, {0xFF}, "", LzwStatus::kComplete},
      {"first code 4095 is written", packCodes(Codes{0xFFF, 0x041, 0x042}), {0xFF, 0x41, 0x42},
       "41 42 ", LzwStatus::kComplete},
      {"second code 4095 ends", packCodes(Codes{0x041, 0xFFF, 0x042}), {0x41}, "",
       LzwStatus::kComplete},
      {"entry 257 takes a high first code as its low byte",
       packCodes(Codes{0xFFF, 0x041, 0x101}), {0xFF, 0x41, 0xFF, 0x41}, "41 101 ",
       LzwStatus::kComplete},
      {"repeated path after a high first code", packCodes(Codes{0x123, 0x101}),
       {0x23, 0x23, 0x23}, "101 ", LzwStatus::kComplete},
      // Offset 7: the reader has already loaded bytes of the codes after it.
      {"code beyond next", packCodes(Codes{0x041, 0x042, 0x103, 0x041, 0x041}), {0x41, 0x42},
       "42 Invalid code: offset:7 new:103 next:102\n", LzwStatus::kInvalidCode},
  };
  for (const ExampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.input);
    EXPECT_EQ(d.bytes, c.expected);
    EXPECT_EQ(d.console, c.console);
    EXPECT_EQ(d.status, c.status);
    EXPECT_TRUE(d.untouchedPastCount);
  }
}

TEST(LzwDecoder, ReadCodeTakesTwelveBitsMostSignificantFirst) {
  const Bytes input = {0xAB, 0xCD, 0xEF, 0x12};
  BitReader reader;
  EXPECT_EQ(readCode(input, reader, true), 0xABCu);
  EXPECT_EQ(readCode(input, reader, false), 0xDEFu);
  EXPECT_EQ(reader.inputPosition, 4u);
  // Eight bits are left: not a code.
  EXPECT_EQ(readCode(input, reader, false), 4095u);
  // Reset drops the held bits but keeps the position.
  reader.inputPosition = 1;
  reader.bitCount = 7;
  reader.buffer = 0xFFFFFFFF;
  EXPECT_EQ(readCode(input, reader, true), 0xCDEu);
}

TEST(LzwDecoder, TraceCoversOnlyTheFirstFourteenDefinitions) {
  const Decoded d = decode(packCodes(rootCodes(20)));
  EXPECT_EQ(d.bytes, rootBytes(20));
  std::string expected;
  for (std::size_t i = 2; i <= 15; ++i) expected += hexItem(rootAt(i));
  EXPECT_EQ(d.console, expected);
}

// 3840 root codes define entries 257..4095. The code after them is still
// compared with 4096, so 4094 is accepted; it prints "*" and its item and
// redefines 257. Old entries from the new next on are rejected.
TEST(LzwDecoder, NumberingWrapsAfterEntry4095) {
  Codes codes = rootCodes(3840);
  codes.push_back(4094);   // spells rootAt(3838) rootAt(3839), defines 257
  codes.push_back(257);    // now rootAt(3840) rootAt(3838)
  codes.push_back(0x104);  // next is 0x103
  const Bytes input = packCodes(codes);
  const Decoded d = decode(input);

  Bytes expected = rootBytes(3840);
  for (std::size_t i : {3838u, 3839u, 3840u, 3838u}) {
    expected.push_back(static_cast<std::uint8_t>(rootAt(i)));
  }
  EXPECT_EQ(d.bytes, expected);
  EXPECT_EQ(d.status, LzwStatus::kInvalidCode);

  std::string trace;
  for (std::size_t i = 2; i <= 15; ++i) trace += hexItem(rootAt(i));
  for (std::size_t i = 3826; i <= 3840; ++i) trace += hexItem(rootAt(i));
  char invalid[64];
  std::snprintf(invalid, sizeof invalid, "Invalid code: offset:%X new:104 next:103\n",
                static_cast<unsigned>(input.size()));
  EXPECT_EQ(d.console, trace + "*FFE 101 " + invalid);
}

// The code right after the wrap may name 257, which its own step redefines;
// a following repeated-first-byte code spells 257 as it stands then, after
// the first byte remembered from its old string.
TEST(LzwDecoder, RepeatedPathSpellsThePreviousCodeAsItStandsNow) {
  Codes codes = rootCodes(3840);
  codes.push_back(257);  // old 257: rootAt(1) rootAt(2); 257 := (rootAt(3840), rootAt(1))
  codes.push_back(258);  // new 257 + rootAt(1); 258 := (257, rootAt(3840))
  codes.push_back(258);
  const Decoded d = decode(packCodes(codes));

  Bytes expected = rootBytes(3840);
  for (std::size_t i : {1u, 2u, 3840u, 1u, 1u, 3840u, 1u, 3840u}) {
    expected.push_back(static_cast<std::uint8_t>(rootAt(i)));
  }
  EXPECT_EQ(d.bytes, expected);
  EXPECT_EQ(d.status, LzwStatus::kComplete);
  EXPECT_TRUE(d.console.ends_with("*101 102 102 "));
}

// After the wrap an entry can be redefined with a chain through itself;
// spelling it then runs into the step limit, on either path.
TEST(LzwDecoder, LoopingChainStopsWithExpansionError) {
  struct LoopCase {
    const char* name;
    Codes tail;
    std::size_t countBefore;
    std::string traceTail;
  };
  const LoopCase cases[] = {
      // 257 read as the last code of the round, then 257 := (257, 'A').
      {"normal path", {257, 0x41, 257}, 3839 + 2 + 1, "*41 "},
      // 257 := (258, x), then 258 := (258, y); the repeated path spells 257.
      {"repeated-first-byte path", {258, 258, 257, 259}, 3839 + 2 + 2 + 3, "*102 101 "},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Codes codes = rootCodes(3839);
    codes.insert(codes.end(), c.tail.begin(), c.tail.end());
    const Bytes input = packCodes(codes);
    const Decoded d = decode(input, 8000);
    EXPECT_EQ(d.status, LzwStatus::kExpansionError);
    EXPECT_EQ(d.bytes.size(), c.countBefore);
    EXPECT_EQ(d.bytes, referenceDecode(input, 8000).bytes);
    const std::string message = c.traceTail + "Fatal error during code expansion.\n";
    ASSERT_GE(d.console.size(), message.size());
    EXPECT_EQ(d.console.substr(d.console.size() - message.size()), message);
    EXPECT_TRUE(d.untouchedPastCount);
  }
}

TEST(LzwDecoder, StopsBeforeAStringThatDoesNotFit) {
  struct CapacityCase {
    Bytes input;
    std::size_t capacity;
    std::size_t count;
    LzwStatus status;
  };
  const Bytes repeated = {0x04, 0x11, 0x01};                     // 41 | 41 41
  const Bytes entry = packCodes(Codes{0x41, 0x42, 0x101, 0x43});  // 41 | 42 | 41 42 | 43
  const CapacityCase cases[] = {
      {repeated, 0, 0, LzwStatus::kDestinationFull},
      {repeated, 1, 1, LzwStatus::kDestinationFull},
      {repeated, 2, 1, LzwStatus::kDestinationFull},
      {repeated, 3, 3, LzwStatus::kComplete},
      {entry, 2, 2, LzwStatus::kDestinationFull},
      {entry, 3, 2, LzwStatus::kDestinationFull},
      {entry, 4, 4, LzwStatus::kDestinationFull},
      {entry, 5, 5, LzwStatus::kComplete},
  };
  for (const CapacityCase& c : cases) {
    SCOPED_TRACE(c.capacity);
    const Decoded d = decode(c.input, c.capacity);
    EXPECT_EQ(d.bytes.size(), c.count);
    EXPECT_EQ(d.status, c.status);
    EXPECT_TRUE(d.untouchedPastCount);
  }
}

// Valid code streams picked at random, biased the way encoders use the
// dictionary (recent entries, repeats, roots) plus arbitrary old entries, so
// the numbering wraps many times, entries are overwritten while chains still
// lead through them, and some chains end up looping. Optionally ending with
// a code beyond next and a few more.
Codes randomStream(std::mt19937& rng, std::size_t count, bool invalidEnd) {
  auto draw = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Codes codes = {static_cast<std::uint16_t>(draw(4096))};
  std::uint32_t next = 257;
  while (codes.size() < count) {
    const std::uint32_t pick = draw(100);
    std::uint32_t code;
    if (next == 4096 && pick < 70) {
      code = 257 + draw(pick < 35 ? 4 : 200);
    } else if (next == 258 && pick < 50) {
      code = next;
    } else if (pick < 20 || next == 257) {
      code = draw(257);
    } else if (pick < 35 && next <= 4094) {
      code = next;
    } else if (pick < 60) {
      code = next - 1 - draw(std::min<std::uint32_t>(next - 257, 40));
    } else {
      code = draw(std::min<std::uint32_t>(next, 4095));
    }
    codes.push_back(static_cast<std::uint16_t>(code));
    if (next > 4095) next = 257;
    ++next;
  }
  if (invalidEnd && next < 4094) {
    codes.push_back(4094);
    for (std::uint32_t i = draw(4); i > 0; --i) codes.push_back(static_cast<std::uint16_t>(draw(4095)));
  }
  return codes;
}

// Decoding into capacity bytes gives what the step-by-step decoding gives
// there, and writes nothing past its count.
void expectCutLikeReference(const Bytes& input, std::size_t capacity) {
  SCOPED_TRACE(capacity);
  const Decoded cut = decode(input, capacity);
  const Decoded expectedCut = referenceDecode(input, capacity);
  ASSERT_EQ(cut.status, expectedCut.status);
  ASSERT_EQ(cut.bytes, expectedCut.bytes);
  EXPECT_TRUE(cut.untouchedPastCount);
}

TEST(LzwDecoder, MatchesTheStepByStepDecodingOnChangingDictionaries) {
  std::mt19937 rng(20240611);
  int finished = 0;
  int loops = 0;
  int invalid = 0;
  for (int stream = 0; stream < 60; ++stream) {
    SCOPED_TRACE(stream);
    const Bytes input = packCodes(randomStream(rng, 30000, stream % 2 == 0));
    const Decoded expected = referenceDecode(input, std::size_t{1} << 40);
    const Decoded d = decode(input, expected.bytes.size() + 1);
    ASSERT_EQ(d.status, expected.status);
    ASSERT_EQ(d.bytes, expected.bytes);
    ASSERT_EQ(d.console, expected.console);
    EXPECT_TRUE(d.untouchedPastCount);
    finished += d.status == LzwStatus::kComplete;
    loops += d.status == LzwStatus::kExpansionError;
    invalid += d.status == LzwStatus::kInvalidCode;

    // Cut short anywhere, including inside a copied string.
    expectCutLikeReference(input, rng() % (expected.bytes.size() + 1));

    // The input itself cut at any byte: it may end after a whole pair of
    // codes, after the first code of a pair or inside one.
    for (std::size_t trim = 0; trim < 3; ++trim) {
      const std::size_t length = std::max<std::size_t>(rng() % input.size() / 3 * 3, 3) - trim;
      const Bytes shortInput(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
      const Decoded expectedShort = referenceDecode(shortInput, std::size_t{1} << 40);
      const Decoded cutInput = decode(shortInput, expectedShort.bytes.size() + 1);
      ASSERT_EQ(cutInput.status, expectedShort.status);
      ASSERT_EQ(cutInput.bytes, expectedShort.bytes);
      ASSERT_EQ(cutInput.console, expectedShort.console);
      EXPECT_TRUE(cutInput.untouchedPastCount);
    }
  }
  // Every ending must have been exercised for the comparison to mean much.
  EXPECT_GT(finished, 5);
  EXPECT_GT(loops, 5);
  EXPECT_GT(invalid, 5);
}

// A stream of `count` codes that stresses the first two entries after the
// numbering's first wrap, whose prefixes are the last two codes read before
// it (codes 3839 and 3840, counting from 0; code i defines entry 256 + i
// until the wrap): those are early entries (just past the traced ones), soon
// redefined, and the codes after the wrap mostly name the first entries. Their strings change as the entries they lead to are redefined,
// so a decoder that kept trusting their first copies would write old ones.
Codes wrapStream(std::mt19937& rng, std::size_t count) {
  Codes codes = randomStream(rng, std::min<std::size_t>(count, 3839), false);
  while (codes.size() < std::min<std::size_t>(count, 3841)) {
    codes.push_back(static_cast<std::uint16_t>(271 + rng() % 4));
  }
  std::uint32_t next = 258;  // defined by the next code after the wrap
  while (codes.size() < count) {
    const std::uint32_t pick = static_cast<std::uint32_t>(rng() % 10);
    std::uint32_t code;
    if (pick < 2) {
      code = static_cast<std::uint32_t>(rng() % 257);
    } else if (pick < 8) {
      code = 257 + static_cast<std::uint32_t>(rng() % std::min<std::uint32_t>(next - 257, 4));
    } else {
      code = next;
    }
    codes.push_back(static_cast<std::uint16_t>(code));
    ++next;
  }
  return codes;
}

// Streams that end just before, at and after the numbering's first wrap.
TEST(LzwDecoder, MatchesTheStepByStepDecodingAroundTheFirstWrap) {
  std::mt19937 rng(20240613);
  for (const std::size_t count : {3838u, 3839u, 3840u, 3841u, 3842u, 3870u, 3900u, 4100u}) {
    for (int stream = 0; stream < 4; ++stream) {
      SCOPED_TRACE(testing::Message() << count << " codes, stream " << stream);
      const Bytes input = packCodes(wrapStream(rng, count));
      const Decoded expected = referenceDecode(input, std::size_t{1} << 40);
      const Decoded d = decode(input, expected.bytes.size() + 1);
      ASSERT_EQ(d.status, expected.status);
      ASSERT_EQ(d.bytes, expected.bytes);
      ASSERT_EQ(d.console, expected.console);
    }
  }
}

// Mostly the latest few entries and the one being defined, so strings grow
// by a byte a code and most run far past the 16 bytes of one move: long
// copies whose sources lie just behind the write position. Up to 3838
// codes: the numbering stops short of its wrap.
Codes longStringStream(std::mt19937& rng, std::size_t count) {
  auto draw = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Codes codes = {static_cast<std::uint16_t>(draw(256))};
  std::uint32_t next = 257;
  while (codes.size() < count) {
    const std::uint32_t pick = draw(100);
    const std::uint32_t defined = next - 257;
    std::uint32_t code;
    if (pick < 1 || next == 257) {
      code = draw(257);
    } else if (pick < 20 && next <= 4094) {
      code = next;
    } else if (pick < 97) {
      code = next - 1 - (pick < 92 ? 0 : draw(std::min<std::uint32_t>(defined, 3)));
    } else {
      code = next - 1 - draw(std::min<std::uint32_t>(defined, 60));
    }
    codes.push_back(static_cast<std::uint16_t>(code));
    ++next;
  }
  return codes;
}

TEST(LzwDecoder, MatchesTheStepByStepDecodingOnLongStrings) {
  std::mt19937 rng(20240612);
  for (int stream = 0; stream < 6; ++stream) {
    SCOPED_TRACE(stream);
    const Codes codes = longStringStream(rng, 3000 + 160 * static_cast<std::size_t>(stream));
    const Bytes input = packCodes(codes);
    const Decoded expected = referenceDecode(input, std::size_t{1} << 40);
    // Strings average well over 20 bytes.
    ASSERT_GT(expected.bytes.size(), 20 * codes.size());
    ASSERT_EQ(expected.status, LzwStatus::kComplete);
    const Decoded d = decode(input, expected.bytes.size() + 1);
    ASSERT_EQ(d.status, expected.status);
    ASSERT_EQ(d.bytes, expected.bytes);
    ASSERT_EQ(d.console, expected.console);
    EXPECT_TRUE(d.untouchedPastCount);

    // Cut short, mostly inside a long string.
    expectCutLikeReference(input, rng() % (expected.bytes.size() + 1));
  }
}

}  // namespace
}  // namespace zum
