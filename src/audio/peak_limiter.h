// A look-ahead peak limiter for interleaved stereo frames. The gain a frame
// needs (ceiling / its peak, at most 1) is followed by an envelope that falls
// at once and recovers over kReleaseSeconds; the envelope's minimum over the
// look-ahead window, averaged over the same window, is the gain applied to
// the frame that entered the window first. Every frame inside both windows
// took part in that minimum, so no frame leaves above the ceiling, and the
// gain changes smoothly over the window instead of stepping.
//
// Output lags input by latency() frames; flush() gives the last ones.
#pragma once

#include <cstddef>
#include <vector>

namespace zum {

class PeakLimiter {
 public:
  static constexpr double kLookAheadSeconds = 0.0015;
  static constexpr double kReleaseSeconds = 0.2;

  PeakLimiter(float ceiling, int sampleRate);

  // Takes frames from in, writes the frames that are through to out (room
  // for as many frames as taken); returns how many were written.
  std::size_t process(const float* in, std::size_t frames, float* out);

  // Pushes latency() frames of silence through to give the held frames
  // (room for latency() frames in out); call once, at the end. Returns how
  // many were written: with process(), as many frames as were taken.
  std::size_t flush(float* out);

  std::size_t latency() const { return window_ - 1; }

 private:
  // One frame in; one frame out once the window is full (true).
  bool step(float left, float right, float& outLeft, float& outRight);

  float ceiling_;
  std::size_t window_;
  double release_;  // the envelope's recovery per frame toward 1
  double envelope_ = 1.0;
  std::size_t count_ = 0;  // frames taken so far
  std::vector<float> delay_;  // the last window_ frames, interleaved
  std::vector<double> minima_;  // the envelope's window minima, for the average
  double minimaSum_ = 0;
  // Monotonic queue of (frame number, envelope) for the sliding minimum.
  std::vector<std::pair<std::size_t, double>> queue_;
  std::size_t queueHead_ = 0;
};

}  // namespace zum
