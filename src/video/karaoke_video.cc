#include "video/karaoke_video.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "video/ffmpeg_util.h"
#include "video/subtitle_frames.h"

namespace zum {

namespace {

// ---- the MP4 in memory ----
// The muxer writes through one cursor; for the moov-first layout it reopens
// "the file" to read the media data back while moving it up (its second pass),
// which io_open below answers with a second cursor over the same bytes.

struct MemoryCursor {
  Bytes* bytes;
  std::int64_t position = 0;
};

int writeMemory(void* opaque, std::uint8_t* data, int size) {
  auto* cursor = static_cast<MemoryCursor*>(opaque);
  const auto end = static_cast<std::size_t>(cursor->position) + static_cast<std::size_t>(size);
  if (end > cursor->bytes->size()) cursor->bytes->resize(end);
  std::memcpy(cursor->bytes->data() + cursor->position, data, static_cast<std::size_t>(size));
  cursor->position += size;
  return size;
}

int readMemory(void* opaque, std::uint8_t* data, int size) {
  auto* cursor = static_cast<MemoryCursor*>(opaque);
  const auto available = static_cast<std::int64_t>(cursor->bytes->size()) - cursor->position;
  if (available <= 0) return AVERROR_EOF;
  const auto count = static_cast<int>(std::min<std::int64_t>(available, size));
  std::memcpy(data, cursor->bytes->data() + cursor->position, static_cast<std::size_t>(count));
  cursor->position += count;
  return count;
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
  auto* cursor = static_cast<MemoryCursor*>(opaque);
  const auto size = static_cast<std::int64_t>(cursor->bytes->size());
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += cursor->position;
      break;
    case SEEK_END:
      offset += size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  cursor->position = offset;
  return offset;
}

constexpr int kIoBufferSize = 1 << 16;

AVIOContext* openMemory(Bytes& bytes, bool writable) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return nullptr;
  auto* cursor = new MemoryCursor{&bytes};
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferSize, writable ? 1 : 0, cursor,
                                       writable ? nullptr : readMemory,
                                       writable ? writeMemory : nullptr, seekMemory);
  if (io == nullptr) {
    av_free(buffer);
    delete cursor;
    return nullptr;
  }
  io->seekable = AVIO_SEEKABLE_NORMAL;
  return io;
}

void closeMemory(AVIOContext* io) {
  if (io == nullptr) return;
  avio_flush(io);
  delete static_cast<MemoryCursor*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}

int reopenMemory(AVFormatContext* format, AVIOContext** io, const char*, int flags,
                 AVDictionary**) {
  if ((flags & AVIO_FLAG_WRITE) != 0) return AVERROR(EPERM);
  auto* bytes = static_cast<MemoryCursor*>(format->pb->opaque)->bytes;
  *io = openMemory(*bytes, false);
  return *io != nullptr ? 0 : AVERROR(ENOMEM);
}

int closeReopened(AVFormatContext*, AVIOContext* io) {
  closeMemory(io);
  return 0;
}

// ---- the encoding ----

class VideoEncoder {
 public:
  VideoEncoder(const KaraokeVideoInput& input, const VideoSettings& settings, KaraokeVideo& result)
      : input_(input), settings_(settings), result_(result) {}
  ~VideoEncoder() {
    if (format_ != nullptr) {
      closeMemory(format_->pb);
      format_->pb = nullptr;
      avformat_free_context(format_);
    }
    swr_free(&resampler_);
  }

  bool run();

 private:
  bool fail(const std::string& what, int status = 0) {
    result_.error = status < 0 ? what + ": " + ffmpegErrorText(status) : what;
    return false;
  }
  bool openOutput();
  bool openVideo();
  bool openAudio();
  bool encodeAudioUpTo(std::size_t sampleFrame);
  bool drain(AVCodecContext* codec, AVStream* stream);

  const KaraokeVideoInput& input_;
  const VideoSettings& settings_;
  KaraokeVideo& result_;
  AVFormatContext* format_ = nullptr;
  AVCodecContextPtr video_;
  AVCodecContextPtr audio_;
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVFramePtr audioFrame_;
  AVPacketPtr packet_{av_packet_alloc()};
  std::size_t audioDone_ = 0;  // sample frames encoded
};

bool VideoEncoder::openOutput() {
  int status = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr);
  if (status < 0) return fail("the MP4 muxer cannot be set up", status);
  format_->pb = openMemory(result_.mp4, true);
  if (format_->pb == nullptr) return fail("out of memory");
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  format_->io_open = reopenMemory;
  format_->io_close2 = closeReopened;
  return true;
}

bool VideoEncoder::openVideo() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return fail("the FFmpeg libraries have no libx264 encoder");
  video_.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = video_.get();
  c->width = settings_.width;
  c->height = settings_.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, settings_.fps};
  c->framerate = AVRational{settings_.fps, 1};
  c->sample_aspect_ratio = AVRational{1, 1};
  c->gop_size = settings_.fps * 5;  // a key frame every 5 s, for seeking
  c->thread_count = settings_.threads;
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "preset", settings_.preset.c_str(), 0);
  av_opt_set(c->priv_data, "profile", "high", 0);
  av_opt_set_double(c->priv_data, "crf", settings_.crf, 0);
  const int status = avcodec_open2(c, codec, nullptr);
  if (status < 0) return fail("libx264 cannot be opened", status);
  videoStream_ = avformat_new_stream(format_, nullptr);
  if (videoStream_ == nullptr) return fail("out of memory");
  videoStream_->time_base = c->time_base;
  videoStream_->avg_frame_rate = c->framerate;
  videoStream_->r_frame_rate = c->framerate;
  avcodec_parameters_from_context(videoStream_->codecpar, c);
  return true;
}

bool VideoEncoder::openAudio() {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return fail("the FFmpeg libraries have no AAC encoder");
  audio_.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = audio_.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = 44100;
  av_channel_layout_default(&c->ch_layout, 2);
  c->bit_rate = settings_.audioBitRate;
  c->time_base = AVRational{1, 44100};
  if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int status = avcodec_open2(c, codec, nullptr);
  if (status < 0) return fail("the AAC encoder cannot be opened", status);
  audioStream_ = avformat_new_stream(format_, nullptr);
  if (audioStream_ == nullptr) return fail("out of memory");
  audioStream_->time_base = c->time_base;
  avcodec_parameters_from_context(audioStream_->codecpar, c);

  AVChannelLayout stereo{};
  av_channel_layout_default(&stereo, 2);
  status = swr_alloc_set_opts2(&resampler_, &c->ch_layout, AV_SAMPLE_FMT_FLTP, 44100, &stereo,
                               AV_SAMPLE_FMT_FLT, input_.audio.sampleRate, 0, nullptr);
  if (status < 0 || (status = swr_init(resampler_)) < 0) {
    return fail("the audio cannot be converted for the AAC encoder", status);
  }
  audioFrame_.reset(av_frame_alloc());
  audioFrame_->format = AV_SAMPLE_FMT_FLTP;
  audioFrame_->sample_rate = 44100;
  av_channel_layout_copy(&audioFrame_->ch_layout, &c->ch_layout);
  audioFrame_->nb_samples = c->frame_size;
  status = av_frame_get_buffer(audioFrame_.get(), 0);
  if (status < 0) return fail("out of memory", status);
  return true;
}

// Moves every packet the encoder has ready into the muxer.
bool VideoEncoder::drain(AVCodecContext* codec, AVStream* stream) {
  for (;;) {
    const int status = avcodec_receive_packet(codec, packet_.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) return fail("encoding failed", status);
    av_packet_rescale_ts(packet_.get(), codec->time_base, stream->time_base);
    packet_->stream_index = stream->index;
    const int written = av_interleaved_write_frame(format_, packet_.get());
    if (written < 0) return fail("muxing failed", written);
  }
}

// Encodes the audio from where it stands up to sampleFrame (all of it at the
// end), in the encoder's frames of 1,024 samples; the last may be shorter.
bool VideoEncoder::encodeAudioUpTo(std::size_t sampleFrame) {
  const StereoSamples& audio = input_.audio;
  sampleFrame = std::min(sampleFrame, audio.frames);
  const auto frameSize = static_cast<std::size_t>(audio_->frame_size);
  while (audioDone_ < sampleFrame &&
         (sampleFrame - audioDone_ >= frameSize || sampleFrame == audio.frames)) {
    const std::size_t count = std::min(frameSize, audio.frames - audioDone_);
    int status = av_frame_make_writable(audioFrame_.get());
    if (status < 0) return fail("out of memory", status);
    const auto* in = reinterpret_cast<const std::uint8_t*>(audio.samples + 2 * audioDone_);
    status = swr_convert(resampler_, audioFrame_->data, static_cast<int>(count), &in,
                         static_cast<int>(count));
    if (status < 0) return fail("the audio cannot be converted", status);
    audioFrame_->nb_samples = status;
    audioFrame_->pts = static_cast<std::int64_t>(audioDone_);
    audioDone_ += count;
    if (status == 0) continue;
    status = avcodec_send_frame(audio_.get(), audioFrame_.get());
    if (status < 0) return fail("AAC encoding failed", status);
    if (!drain(audio_.get(), audioStream_)) return false;
  }
  return true;
}

bool VideoEncoder::run() {
  if (settings_.width <= 0 || settings_.height <= 0 || settings_.width % 2 != 0 ||
      settings_.height % 2 != 0 || settings_.fps <= 0) {
    return fail("the video size must be even and the frame rate positive");
  }
  if (input_.background == nullptr || input_.background->width != settings_.width ||
      input_.background->height != settings_.height || input_.font == nullptr) {
    return fail("no background of the video's size, or no font");
  }
  if (input_.audio.sampleRate != 44100) return fail("the audio must be at 44,100 Hz");
  std::string error;
  std::unique_ptr<SubtitleFrames> words =
      SubtitleFrames::create(input_.subtitles, *input_.font, *input_.background, error);
  if (!words) return fail(error);
  if (!openOutput() || !openVideo() || !openAudio()) return false;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+faststart", 0);
  int status = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (status < 0) return fail("the MP4 header cannot be written", status);

  // As many frames as cover the audio: the video ends less than a frame
  // after the sound.
  const std::size_t sampleRate = 44100;
  const auto fps = static_cast<std::size_t>(settings_.fps);
  const std::size_t frameCount =
      std::max<std::size_t>(1, (input_.audio.frames * fps + sampleRate - 1) / sampleRate);
  AVFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = settings_.width;
  frame->height = settings_.height;
  if ((status = av_frame_get_buffer(frame.get(), 0)) < 0) return fail("out of memory", status);
  const std::uint8_t* planesAt = nullptr;
  for (std::size_t i = 0; i < frameCount; ++i) {
    if (i % 64 == 0 && input_.progress &&
        !input_.progress(static_cast<double>(i) / static_cast<double>(frameCount))) {
      result_.stopped = true;
      return fail("stopped");
    }
    // The encoder may still hold the last picture; then a copy is drawn on.
    if ((status = av_frame_make_writable(frame.get())) < 0) return fail("out of memory", status);
    const bool fresh = frame->data[0] != planesAt;
    planesAt = frame->data[0];
    FramePlanes planes;
    for (int p = 0; p < 3; ++p) {
      planes.data[p] = frame->data[p];
      planes.stride[p] = frame->linesize[p];
    }
    const auto milliseconds = static_cast<long long>(i * 1000 / fps);
    if (words->draw(milliseconds, planes, fresh || i == 0)) ++result_.framesDrawn;
    frame->pts = static_cast<std::int64_t>(i);
    if ((status = avcodec_send_frame(video_.get(), frame.get())) < 0) {
      return fail("H.264 encoding failed", status);
    }
    if (!drain(video_.get(), videoStream_)) return false;
    if (!encodeAudioUpTo((i + 1) * sampleRate / fps)) return false;
  }
  result_.frames = frameCount;
  if (!encodeAudioUpTo(input_.audio.frames)) return false;
  avcodec_send_frame(video_.get(), nullptr);
  avcodec_send_frame(audio_.get(), nullptr);
  if (!drain(video_.get(), videoStream_) || !drain(audio_.get(), audioStream_)) return false;
  if ((status = av_write_trailer(format_)) < 0) return fail("the MP4 cannot be finished", status);
  avio_flush(format_->pb);
  return true;
}

}  // namespace

KaraokeVideo encodeKaraokeVideo(const KaraokeVideoInput& input, const VideoSettings& settings) {
  silenceFfmpegLogs();
  KaraokeVideo result;
  {
    VideoEncoder encoder(input, settings, result);
    result.ok = encoder.run();
  }
  if (!result.ok) result.mp4 = Bytes();
  return result;
}

}  // namespace zum
