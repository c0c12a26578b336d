/*
 * Limits stereo audio one frame at a time in step(); process() and flush() loop over it, with real
 * input and with silence. The frame number count_ indexes both rings, delay_ and minima_, and
 * dates the queue entries, so blocks may be cut anywhere but must arrive in order.
 */
#include "audio/peak_limiter.h"

#include <algorithm>
#include <cmath>

namespace zum {

PeakLimiter::PeakLimiter(float ceiling, int sampleRate)
    : ceiling_(ceiling),
      window_(std::max<std::size_t>(
          2, static_cast<std::size_t>(std::lround(kLookAheadSeconds * sampleRate)))),
      release_(1.0 - std::exp(-1.0 / (kReleaseSeconds * sampleRate))),
      delay_(window_ * 2, 0.0f),
      minima_(window_, 1.0) {
  minimaSum_ = static_cast<double>(window_);
  // At most 2 * window_ expired entries and window_ + 1 live ones coexist, so the queue stays
  // within this reservation.
  queue_.reserve(window_ * 4);
}

bool PeakLimiter::step(float left, float right, float& outLeft, float& outRight) {
  const std::size_t n = count_++;
  // Both channels get the gain of the louder one, which keeps the stereo balance: with ceiling 0.9
  // and samples 0.3 and -3.6, needed is 0.25.
  const double peak = static_cast<double>(std::max(std::fabs(left), std::fabs(right)));
  const double ceiling = static_cast<double>(ceiling_);
  const double needed = peak > ceiling ? ceiling / peak : 1.0;
  envelope_ = std::min(needed, envelope_ + (1.0 - envelope_) * release_);

  // Sliding minimum of the envelope over frames n - window_ + 1 .. n.
  while (queue_.size() > queueHead_ && queue_.back().second >= envelope_) queue_.pop_back();
  queue_.emplace_back(n, envelope_);
  while (queue_[queueHead_].first + window_ <= n) ++queueHead_;
  if (queueHead_ > window_ * 2) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queueHead_));
    queueHead_ = 0;
  }
  const double minimum = queue_[queueHead_].second;

  // Average of the minima over the window.
  double& slot = minima_[n % window_];
  minimaSum_ += minimum - slot;
  slot = minimum;
  const double gain = minimaSum_ / static_cast<double>(window_);

  // x[n] goes into its slot; the window's oldest frame, x[n - window_ + 1],
  // is in the next one and leaves now.
  const std::size_t at = (n % window_) * 2;
  delay_[at] = left;
  delay_[at + 1] = right;
  if (n + 1 < window_) return false;
  const std::size_t oldest = ((n + 1) % window_) * 2;
  // Rounding in the running sum could lift a sample just past the ceiling; the clamp keeps the
  // bound exact.
  const auto limit = [&](float sample) {
    const float value = static_cast<float>(static_cast<double>(sample) * gain);
    return std::clamp(value, -ceiling_, ceiling_);
  };
  outLeft = limit(delay_[oldest]);
  outRight = limit(delay_[oldest + 1]);
  return true;
}

std::size_t PeakLimiter::process(const float* in, std::size_t frames, float* out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    if (step(in[2 * i], in[2 * i + 1], out[2 * written], out[2 * written + 1])) ++written;
  }
  return written;
}

std::size_t PeakLimiter::flush(float* out) {
  std::size_t written = 0;
  // After only 10 frames with a latency of 65, the first 55 pushes write nothing and the last 10
  // release them.
  for (std::size_t i = 0; i < latency(); ++i) {
    if (step(0.0f, 0.0f, out[2 * written], out[2 * written + 1])) ++written;
  }
  return written;
}

}  // namespace zum
