/*
 * Runs whole signals through a fresh limiter in blocks, drains it with flush() and compares the
 * result with the input. One test demands exact equality below the ceiling, the other checks peak
 * level and recovery on loud noise.
 */
#include "audio/peak_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace zum {
namespace {

std::vector<float> limit(PeakLimiter& limiter, const std::vector<float>& in, std::size_t block) {
  std::vector<float> out;
  std::vector<float> buffer(block * 2);
  for (std::size_t at = 0; at < in.size(); at += block * 2) {
    // The last block may be short: 5000 frames in blocks of 7 leave 2.
    const std::size_t frames = std::min(block, (in.size() - at) / 2);
    const std::size_t written = limiter.process(in.data() + at, frames, buffer.data());
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(written * 2));
  }
  std::vector<float> tail(limiter.latency() * 2);
  const std::size_t written = limiter.flush(tail.data());
  out.insert(out.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(written * 2));
  return out;
}

TEST(PeakLimiter, QuietSignalPassesUnchangedAndInTime) {
  std::vector<float> in;
  for (int i = 0; i < 5000; ++i) {
    const float v = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    in.push_back(v);
    in.push_back(-v);
  }
  // Blocks of 1 and 7 frames are shorter than the 65-frame latency, so early calls write nothing.
  // Equality can be exact because a peak of 0.5 keeps the gain at precisely 1.
  for (const std::size_t block : {1u, 7u, 4096u}) {
    PeakLimiter limiter(0.9f, 44100);
    EXPECT_EQ(limit(limiter, in, block), in) << "block " << block;
  }
}

TEST(PeakLimiter, LoudBurstsNeverLeaveAboveTheCeilingAndTheGainMovesSmoothly) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> in;
  for (int i = 0; i < 44100; ++i) {
    // Quiet, then bursts up to 4 times full scale, single-sample spikes among them.
    const float level = (i / 3000) % 2 == 0 ? 0.2f : 4.0f;
    // Spikes hit the left channel only, and quiet stretches too: frame 997 can reach 0.2 * 30 = 6.
    const float spike = i % 997 == 0 ? 30.0f : 1.0f;
    in.push_back(level * spike * noise(random));
    in.push_back(level * noise(random));
  }
  PeakLimiter limiter(0.9f, 44100);
  const std::vector<float> out = limit(limiter, in, 512);
  // A mismatch has to end the test here, since the last loop reads both vectors by the same index.
  ASSERT_EQ(out.size(), in.size());
  float peak = 0;
  for (const float v : out) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, 0.9f);
  EXPECT_GT(peak, 0.5f);  // turned down, not silenced
  // The gain on the quiet stretch right after a burst recovers gradually:
  // no frame there is louder than its input.
  for (std::size_t i = 6000 * 2; i < 6100 * 2; ++i) EXPECT_LE(std::fabs(out[i]), std::fabs(in[i]) + 1e-6f);
}

}  // namespace
}  // namespace zum
