#include "lzw/lzw_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lzw/lzw_decoder.h"

namespace zum {
namespace {

using Codes = std::vector<std::uint16_t>;

TEST(LzwEncoder, PacksCodesMostSignificantBitFirst) {
  EXPECT_EQ(packCodes(Codes{0xABC, 0xDEF, 0x123}), (Bytes{0xAB, 0xCD, 0xEF, 0x12, 0x30}));
  EXPECT_EQ(packCodes(Codes{0x041, 0x0FF}), (Bytes{0x04, 0x10, 0xFF}));
}

TEST(LzwEncoder, SmallInputs) {
  struct SmallCase {
    const char* name;
    Bytes data;
    bool terminate;
    Codes codes;
  };
  const SmallCase cases[] = {
      {"one byte", {0x41}, false, {0x41}},
      {"one byte, terminated", {0x41}, true, {0x41, 0xFFF}},
      {"two bytes", {0x41, 0x42}, false, {0x41, 0x42}},
      // Each run piece is the string that is being defined at that moment.
      {"run", Bytes(6, 0x61), false, {0x61, 0x101, 0x102}},
      {"entry reused", {0x41, 0x42, 0x41, 0x42, 0x41}, true, {0x41, 0x42, 0x101, 0x41, 0xFFF}},
  };
  for (const SmallCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeLzw(c.data, c.terminate), packCodes(c.codes));
  }
  // Nothing to encode: the stream is empty (and would decode to one FF).
  EXPECT_TRUE(encodeLzw({}, true).empty());
}

std::uint32_t draw(std::mt19937& rng, std::uint32_t n) {
  return static_cast<std::uint32_t>(rng() % n);
}

Bytes randomBytes(std::mt19937& rng, std::size_t size, std::uint32_t alphabet) {
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(draw(rng, alphabet));
  return bytes;
}

Bytes runs(std::mt19937& rng, std::size_t size) {
  Bytes bytes;
  while (bytes.size() < size) {
    const auto value = static_cast<std::uint8_t>(draw(rng, 4));
    bytes.insert(bytes.end(), 1 + draw(rng, 3000), value);
  }
  bytes.resize(size);
  return bytes;
}

Bytes periodic(std::mt19937& rng, std::size_t size, std::size_t period) {
  const Bytes block = randomBytes(rng, period, 256);
  Bytes bytes;
  while (bytes.size() < size) bytes.insert(bytes.end(), block.begin(), block.end());
  bytes.resize(size);
  return bytes;
}

// Short blocks of a three-letter alphabet, each repeated many times.
Bytes repeatedBlocks(std::mt19937& rng, std::size_t size) {
  Bytes bytes;
  while (bytes.size() < size) {
    Bytes block(1 + draw(rng, 12));
    for (auto& b : block) b = static_cast<std::uint8_t>(draw(rng, 3));
    const std::uint32_t repeats = 1 + draw(rng, 400);
    for (std::uint32_t r = 0; r < repeats; ++r) bytes.insert(bytes.end(), block.begin(), block.end());
    if (draw(rng, 2) == 1) bytes.push_back(static_cast<std::uint8_t>(draw(rng, 3)));
  }
  bytes.resize(size);
  return bytes;
}

// Text-like words, record-like binary and noise in alternating pieces.
Bytes mixed(std::mt19937& rng, std::size_t size) {
  static const char* const kWords[] = {"anh ", "em ", "yeu ", "mua ", "xuan ", "tinh ",
                                       "ngay ", "dem ", "song ", "nho "};
  Bytes bytes;
  while (bytes.size() < size) {
    const std::uint32_t kind = draw(rng, 4);
    const std::size_t piece = 200 + draw(rng, 4000);
    Bytes part;
    if (kind == 0) {
      while (part.size() < piece) {
        const std::string word = kWords[draw(rng, 10)];
        part.insert(part.end(), word.begin(), word.end());
      }
    } else if (kind == 1) {
      for (std::uint32_t tick = 0; part.size() < piece; tick += draw(rng, 40)) {
        const std::uint8_t record[] = {0x90, static_cast<std::uint8_t>(48 + draw(rng, 24)), 100,
                                       static_cast<std::uint8_t>(tick), static_cast<std::uint8_t>(tick >> 8)};
        part.insert(part.end(), std::begin(record), std::end(record));
      }
    } else if (kind == 2) {
      part = runs(rng, piece);
    } else {
      part = randomBytes(rng, piece, 256);
    }
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  bytes.resize(size);
  return bytes;
}

struct RoundTripCase {
  const char* name;
  std::function<Bytes(std::mt19937&)> make;
  // Upper bound of the encoded size relative to the input, where the data
  // is repetitive enough that long dictionary strings must have been used.
  double maxRatio;
};

TEST(LzwEncoder, DecoderGivesTheDataBack) {
  const RoundTripCase cases[] = {
      {"random bytes", [](std::mt19937& r) { return randomBytes(r, 200000, 256); }, 1.5},
      {"two letters", [](std::mt19937& r) { return randomBytes(r, 300000, 2); }, 0.2},
      {"five letters", [](std::mt19937& r) { return randomBytes(r, 300000, 5); }, 0.45},
      {"runs", [](std::mt19937& r) { return runs(r, 300000); }, 0.02},
      {"zeros", [](std::mt19937&) { return Bytes(300000, 0); }, 0.01},
      {"short period", [](std::mt19937& r) { return periodic(r, 300000, 7); }, 0.02},
      {"long period", [](std::mt19937& r) { return periodic(r, 300000, 1000); }, 0.7},
      {"mixed", [](std::mt19937& r) { return mixed(r, 400000); }, 0.8},
      // With this seed there is a point where a previous code's chain passes
      // through the entry its own step redefined, so the repeated-first-byte
      // code after it would no longer spell what the data holds.
      {"repeated blocks", [](std::mt19937&) {
         std::mt19937 own(1);
         return repeatedBlocks(own, 100000);
       }, 0.15},
  };
  std::mt19937 rng(7);
  for (const RoundTripCase& c : cases) {
    const Bytes data = c.make(rng);
    for (const bool terminate : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (terminate ? ", terminated" : ", unterminated"));
      const Bytes stream = encodeLzw(data, terminate);
      EXPECT_LT(static_cast<double>(stream.size()), c.maxRatio * static_cast<double>(data.size()));
      // Callers give the stated length plus ten bytes.
      Bytes decoded(data.size() + 10);
      NullConsole console;
      const LzwResult result = decodeLzw(stream, decoded, console);
      EXPECT_EQ(result.status, LzwStatus::kComplete);
      ASSERT_EQ(result.count, static_cast<std::int32_t>(data.size()));
      decoded.resize(data.size());
      EXPECT_TRUE(decoded == data);
    }
  }
}

TEST(LzwEncoder, EveryWrapOfTheNumberingIsTraced) {
  std::mt19937 rng(11);
  const Bytes data = mixed(rng, 200000);
  const Bytes stream = encodeLzw(data, false);
  // Unterminated: every whole 12-bit group is a code. The first defines
  // nothing; definitions 3840, 7679, ... start a new round.
  const std::size_t codes = stream.size() * 8 / 12;
  const std::size_t wraps = (codes - 2) / 3839;
  ASSERT_GE(wraps, 10u);

  Bytes decoded(data.size() + 10);
  StringConsole console;
  const LzwResult result = decodeLzw(stream, decoded, console);
  ASSERT_EQ(result.count, static_cast<std::int32_t>(data.size()));
  EXPECT_EQ(static_cast<std::size_t>(std::count(console.text().begin(), console.text().end(), '*')),
            wraps);
}

}  // namespace
}  // namespace zum
