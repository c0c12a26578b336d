// Owning handles for the FFmpeg libraries' objects, and their error texts.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace zum {

struct AVFrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AVPacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct AVCodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameFree>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketFree>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextFree>;

// The libraries say nothing on standard error: every failure comes back as
// a status and is reported with the song it belongs to.
void silenceFfmpegLogs();

inline std::string ffmpegErrorText(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

}  // namespace zum
