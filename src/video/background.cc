/*
 * Makes the still background of a video as a planar YUV 4:2:0 image, either a vertical gradient or
 * a picture file scaled and cropped to the frame. loadBackgroundImage silences FFmpeg's log, has
 * decodeFirstPicture open the file and decode one frame, scales that frame until it covers the
 * target, and copies out the middle. Failures come back as an empty result with a text in error.
 * Chroma planes have half the width and height, so the code works with even sizes and offsets
 * throughout.
 */
#include "video/background.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "video/ffmpeg_util.h"

namespace zum {

// Uses the BT.601 weights with limited range: black gives 16, 128, 128, and white gives a luma of
// 16 + 219 = 235. The clamp matters for inputs outside 0 to 255.
YuvColor yuvFromRgb(int red, int green, int blue) {
  const double r = red;
  const double g = green;
  const double b = blue;
  const auto clamp = [](double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  };
  return {clamp(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
          clamp(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255),
          clamp(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)};
}

YuvImage makeGradientBackground(int width, int height) {
  YuvImage image(width, height);
  const auto w = static_cast<std::size_t>(width);
  // Linear blend, rounded: from 16 to 46 at t = 0.5 gives 31.
  const auto mix = [](int top, int bottom, double t) {
    return static_cast<int>(std::lround(top + (bottom - top) * t));
  };
  for (int row = 0; row < height; ++row) {
    // A single row would divide by zero, so it takes the top colour.
    const double t = height > 1 ? static_cast<double>(row) / (height - 1) : 0.0;
    const YuvColor c = yuvFromRgb(mix(16, 46, t), mix(30, 18, t), mix(72, 64, t));
    std::memset(image.y.data() + static_cast<std::size_t>(row) * w, c.y, w);
    // One chroma row serves two luma rows and takes its colour from the even one.
    if (row % 2 == 0) {
      const std::size_t at = static_cast<std::size_t>(row / 2) * (w / 2);
      std::memset(image.u.data() + at, c.u, w / 2);
      std::memset(image.v.data() + at, c.v, w / 2);
    }
  }
  return image;
}

void silenceFfmpegLogs() {
  // The log level is global to the process, so it is set once, even when several threads load
  // images.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

namespace {

// The first picture of the file, decoded; null with error set.
AVFramePtr decodeFirstPicture(const std::string& path, std::string& error) {
  AVFormatContext* rawFormat = nullptr;
  int status = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
  if (status < 0) {
    error = ffmpegErrorText(status);
    return nullptr;
  }
  // Wrapped only after the open succeeded, as avformat_open_input frees its context itself on
  // failure. From here on every return closes the file.
  const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
      rawFormat, [](AVFormatContext* f) { avformat_close_input(&f); });
  if ((status = avformat_find_stream_info(format.get(), nullptr)) < 0) {
    error = ffmpegErrorText(status);
    return nullptr;
  }
  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (stream < 0 || decoder == nullptr) {
    error = "not an image (no picture in it)";
    return nullptr;
  }
  AVCodecContextPtr context(avcodec_alloc_context3(decoder));
  if (!context ||
      avcodec_parameters_to_context(context.get(), format->streams[stream]->codecpar) < 0 ||
      (status = avcodec_open2(context.get(), decoder, nullptr)) < 0) {
    error = "cannot decode its picture";
    return nullptr;
  }
  AVPacketPtr packet(av_packet_alloc());
  AVFramePtr frame(av_frame_alloc());
  bool flushed = false;
  // Asks for a picture first and feeds the decoder only when it answers EAGAIN. At the end of the
  // file a null packet makes it hand out pictures it was holding back; once that is sent, anything
  // but a picture ends the loop.
  for (;;) {
    status = avcodec_receive_frame(context.get(), frame.get());
    if (status == 0) return frame;
    if (status != AVERROR(EAGAIN) || flushed) break;
    status = av_read_frame(format.get(), packet.get());
    if (status < 0) {
      avcodec_send_packet(context.get(), nullptr);
      flushed = true;
      continue;
    }
    if (packet->stream_index == stream) avcodec_send_packet(context.get(), packet.get());
    // Each successful read hands over a reference to packet data, which has to be dropped for
    // packets of other streams too.
    av_packet_unref(packet.get());
  }
  // Running out of input is not a decoding fault, so it gets the plain text instead of FFmpeg's.
  error = status < 0 && status != AVERROR_EOF && status != AVERROR(EAGAIN)
              ? ffmpegErrorText(status)
              : "not an image (no picture in it)";
  return nullptr;
}

}  // namespace

std::optional<YuvImage> loadBackgroundImage(const std::string& path, int width, int height,
                                            std::string& error) {
  silenceFfmpegLogs();
  const AVFramePtr picture = decodeFirstPicture(path, error);
  if (!picture) return std::nullopt;
  // Both sizes are divisors in the scale below.
  if (picture->width <= 0 || picture->height <= 0) {
    error = "the picture has no size";
    return std::nullopt;
  }
  // Scaled so that it covers the frame, then the middle is cut out.
  const double scale = std::max(static_cast<double>(width) / picture->width,
                                static_cast<double>(height) / picture->height);
  // The mask rounds down to an even number, and max keeps that from falling below the frame. A
  // 1000x1000 picture for a 1920x1080 frame has scale 1.92 and becomes 1920x1920.
  const int scaledWidth = std::max(width, static_cast<int>(std::ceil(picture->width * scale)) & ~1);
  const int scaledHeight =
      std::max(height, static_cast<int>(std::ceil(picture->height * scale)) & ~1);
  SwsContext* scaler = sws_getContext(picture->width, picture->height,
                                      static_cast<AVPixelFormat>(picture->format), scaledWidth,
                                      scaledHeight, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                      nullptr, nullptr);
  if (scaler == nullptr) {
    error = "its pixel format cannot be converted";
    return std::nullopt;
  }
  YuvImage scaled(scaledWidth, scaledHeight);
  std::uint8_t* planes[4] = {scaled.y.data(), scaled.u.data(), scaled.v.data(), nullptr};
  const int strides[4] = {scaledWidth, scaledWidth / 2, scaledWidth / 2, 0};
  sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, planes, strides);
  sws_freeContext(scaler);

  YuvImage image(width, height);
  // Even offsets keep luma and chroma aligned. With 10 columns to spare, 5 becomes 4, and the
  // chroma planes start at column 2; in the square example above, top is 420 and chroma starts at
  // row 210.
  const int left = ((scaledWidth - width) / 2) & ~1;
  const int top = ((scaledHeight - height) / 2) & ~1;
  const auto at = [](int row, int stride, int column) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(stride) +
           static_cast<std::size_t>(column);
  };
  // Copied row by row, because the rows of the scaled image can be longer than those of the frame.
  for (int row = 0; row < height; ++row) {
    std::memcpy(&image.y[at(row, width, 0)], &scaled.y[at(row + top, scaledWidth, left)],
                static_cast<std::size_t>(width));
  }
  for (int row = 0; row < height / 2; ++row) {
    const std::size_t from = at(row + top / 2, scaledWidth / 2, left / 2);
    std::memcpy(&image.u[at(row, width / 2, 0)], &scaled.u[from], static_cast<std::size_t>(width / 2));
    std::memcpy(&image.v[at(row, width / 2, 0)], &scaled.v[from], static_cast<std::size_t>(width / 2));
  }
  return image;
}

}  // namespace zum
