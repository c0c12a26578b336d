/*
 * Examines finished media files from the outside. Stream facts come from running ffprobe and
 * parsing its JSON, while pictures and sound are decoded in-process: an Input opens one stream of
 * the wanted type and hands its frames to a callback, which copies them out. The box listing uses
 * no library and walks the raw bytes.
 */
#include "decoded_video.h"

#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace zum::testing {

namespace {

// Owns the demuxer and decoder contexts. Both free functions accept null pointers, so an Input
// whose open failed halfway is cleaned up as well. decode may only be called after open has
// returned true.
struct Input {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  int stream = -1;
  ~Input() {
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
  bool open(const std::filesystem::path& file, AVMediaType type) {
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(format, type, -1, -1, &decoder, 0);
    if (stream < 0) return false;
    codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, format->streams[stream]->codecpar);
    codec->thread_count = 1;
    return avcodec_open2(codec, decoder, nullptr) == 0;
  }
  // Calls take(frame) for every decoded frame of the stream, in order, until
  // it returns false.
  template <typename Take>
  void decode(Take take) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool more = true;
    bool flushed = false;
    while (more) {
      // Frames are taken out before more input goes in: one packet may yield no frame or several,
      // and EAGAIN means that the decoder wants another packet.
      const int status = avcodec_receive_frame(codec, frame);
      if (status == 0) {
        more = take(frame);
        continue;
      }
      if (status != AVERROR(EAGAIN) || flushed) break;
      if (av_read_frame(format, packet) < 0) {
        // At the end of the file a null packet makes the decoder give up the frames it still
        // holds. The loop then ends on the first status other than 0.
        avcodec_send_packet(codec, nullptr);
        flushed = true;
        continue;
      }
      if (packet->stream_index == stream) avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

}  // namespace

nlohmann::json probeMedia(const std::filesystem::path& file) {
  const std::string command =
      "ffprobe -v error -show_streams -show_format -of json '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // A shell that cannot find ffprobe also ends with a nonzero status, so that case is covered here
  // too.
  if (::pclose(pipe) != 0) return nullptr;
  // The false turns exceptions off: malformed text gives a discarded value instead of a throw.
  return nlohmann::json::parse(text, nullptr, false);
}

std::vector<YuvImage> decodePicturesAt(const std::filesystem::path& file,
                                       const std::vector<double>& seconds) {
  std::vector<YuvImage> pictures;
  Input input;
  if (!input.open(file, AVMEDIA_TYPE_VIDEO)) return pictures;
  const AVRational base = input.format->streams[input.stream]->time_base;
  // pictures.size() is also the index of the next time to serve. Frames pass only once, which is
  // why the times must ascend. If the video ends early, the result is shorter than seconds.
  input.decode([&](AVFrame* frame) {
    // Timestamps count in units of the time base: 512 at 1/12800 is 0.04 s. At 25 frames a second
    // that frame serves the times from 0.04 up to, but not including, 0.08, and each of them gets
    // its own copy.
    const double shownAt = static_cast<double>(frame->best_effort_timestamp) * av_q2d(base);
    const double frameLength = 1.0 / av_q2d(input.codec->framerate);
    // The picture on screen at a time is the last one that starts at or before it.
    while (pictures.size() < seconds.size() && seconds[pictures.size()] < shownAt + frameLength &&
           seconds[pictures.size()] >= shownAt - 1e-9) {
      YuvImage image(frame->width, frame->height);
      for (int row = 0; row < frame->height; ++row) {
        // Rows are copied one by one because linesize may include padding beyond the width.
        std::copy_n(frame->data[0] + row * frame->linesize[0], frame->width,
                    image.y.begin() + row * frame->width);
      }
      // The chroma planes are read at half the width and half the height, as in 8-bit planar
      // 4:2:0.
      for (int row = 0; row < frame->height / 2; ++row) {
        std::copy_n(frame->data[1] + row * frame->linesize[1], frame->width / 2,
                    image.u.begin() + row * (frame->width / 2));
        std::copy_n(frame->data[2] + row * frame->linesize[2], frame->width / 2,
                    image.v.begin() + row * (frame->width / 2));
      }
      pictures.push_back(std::move(image));
    }
    return pictures.size() < seconds.size();
  });
  return pictures;
}

std::vector<float> decodeAudio(const std::filesystem::path& file, int& sampleRate) {
  std::vector<float> samples;
  Input input;
  if (!input.open(file, AVMEDIA_TYPE_AUDIO)) return samples;
  sampleRate = input.codec->sample_rate;
  SwrContext* converter = nullptr;
  AVChannelLayout stereo{};
  av_channel_layout_default(&stereo, 2);
  // Input and output rates are equal, so only the sample format and the channel layout change, and
  // a frame never needs room for more than its own nb_samples.
  swr_alloc_set_opts2(&converter, &stereo, AV_SAMPLE_FMT_FLT, sampleRate, &input.codec->ch_layout,
                      input.codec->sample_fmt, sampleRate, 0, nullptr);
  swr_init(converter);
  input.decode([&](AVFrame* frame) {
    const std::size_t at = samples.size();
    // Makes room for the whole frame, two floats per sample (1024 samples take 2048), and
    // afterwards cuts back to what was converted. A negative result, an error, adds nothing.
    samples.resize(at + 2 * static_cast<std::size_t>(frame->nb_samples));
    auto* out = reinterpret_cast<std::uint8_t*>(samples.data() + at);
    const int converted =
        swr_convert(converter, &out, frame->nb_samples,
                    const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    samples.resize(at + 2 * static_cast<std::size_t>(std::max(0, converted)));
    return true;
  });
  swr_free(&converter);
  return samples;
}

std::vector<std::string> topLevelBoxes(const std::string& bytes) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
    // A box starts with a big-endian 32-bit size that counts the header, then a four-character
    // name: bytes 00 00 00 18 mean 24, so the next box starts 24 bytes on. Size 1 means that a
    // 64-bit size follows the name, and 0 that the box reaches to the end.
    std::uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    names.push_back(bytes.substr(at + 4, 4));
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (std::size_t i = 0; i < 8; ++i) size = size << 8 | byte(at + 8 + i);
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    // A box cannot be smaller than its 8-byte header; stopping here also keeps the walk from
    // standing still. The name of such a box is already in the list.
    if (size < 8) break;
    at += size;
  }
  return names;
}

}  // namespace zum::testing
