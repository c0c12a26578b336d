/*
 * Turns a sound track, a background and a subtitle script into an MP4 held wholly in memory. The
 * input is checked first; then one thread encodes the sound, another draws pictures into a short
 * bounded queue, and the calling thread takes them out and encodes them. The two threads are
 * joined before their results are read, and only then are the stored packets merged by time and
 * written through memory-backed I/O callbacks. A failure or a stop request closes the queue and
 * raises a shared flag, so that both threads can be joined.
 */
#include "video/karaoke_video.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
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
  // Points at the caller's byte vector, not at its data, so a cursor stays usable when a write
  // grows the vector and moves its storage.
  Bytes* bytes;
  std::int64_t position = 0;
};

// Overwrites what is already there and grows the vector only past its end, since the muxer goes
// back to fill in sizes it did not know before. With 100 bytes held, 20 bytes written at position
// 90 replace ten and add ten.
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
  // The end of the data must be reported as AVERROR_EOF; a count of 0 is not an end of file to the
  // I/O layer.
  if (available <= 0) return AVERROR_EOF;
  const auto count = static_cast<int>(std::min<std::int64_t>(available, size));
  std::memcpy(data, cursor->bytes->data() + cursor->position, static_cast<std::size_t>(count));
  cursor->position += count;
  return count;
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
  auto* cursor = static_cast<MemoryCursor*>(opaque);
  const auto size = static_cast<std::int64_t>(cursor->bytes->size());
  // AVSEEK_FORCE is a flag that may be added to whence, so it is masked off before the comparison.
  // AVSEEK_SIZE asks for the size and must leave the position alone.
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
  // A position beyond the end is accepted: a read there reports the end, and a write fills the gap
  // with zeros through the resize.
  if (offset < 0) return AVERROR(EINVAL);
  cursor->position = offset;
  return offset;
}

constexpr int kIoBufferSize = 1 << 16;

// The returned context owns both its buffer and its cursor, and closeMemory releases them; the
// bytes stay the caller's and must outlive it. The buffer comes from av_malloc because the library
// may free or replace it. Null means nothing was left allocated.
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

// The flush comes first because it may still call writeMemory, which needs the cursor. The buffer
// is freed through io->buffer, as the library may have swapped the one it was given. Null is
// accepted for a muxer whose output was never opened.
void closeMemory(AVIOContext* io) {
  if (io == nullptr) return;
  avio_flush(io);
  delete static_cast<MemoryCursor*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}

int reopenMemory(AVFormatContext* format, AVIOContext** io, const char*, int flags,
                 AVDictionary**) {
  // Only reading is served: the second pass reads the media data back while the main context does
  // the writing.
  if ((flags & AVIO_FLAG_WRITE) != 0) return AVERROR(EPERM);
  // The main context's opaque pointer leads to the same vector, so the new cursor sees the bytes
  // written so far but keeps its own position.
  auto* bytes = static_cast<MemoryCursor*>(format->pb->opaque)->bytes;
  *io = openMemory(*bytes, false);
  return *io != nullptr ? 0 : AVERROR(ENOMEM);
}

int closeReopened(AVFormatContext*, AVIOContext* io) {
  closeMemory(io);
  return 0;
}

// ---- the encoding ----
// Three threads: the sound track is produced and encoded as AAC on one, the
// pictures are drawn on another, and libx264 (with threads of its own) is fed
// on the calling one. The packets of both encoders are kept and muxed at the
// end, in time order; they are a small share of the file's bytes in memory.

struct EncodedStream {
  // In the order the encoder gave them out, which is decoding order; the muxing loop relies on it.
  std::vector<AVPacketPtr> packets;
  std::string error;  // empty unless the encoding failed
};

AVCodecContextPtr openVideoEncoder(const VideoSettings& settings, bool globalHeader,
                                   std::string& error) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    error = "the FFmpeg libraries have no libx264 encoder";
    return nullptr;
  }
  AVCodecContextPtr context(avcodec_alloc_context3(codec));
  AVCodecContext* c = context.get();
  c->width = settings.width;
  c->height = settings.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one picture, so a frame's index serves as its time stamp: at 30 fps, 90 means 3 s.
  c->time_base = AVRational{1, settings.fps};
  c->framerate = AVRational{settings.fps, 1};
  c->sample_aspect_ratio = AVRational{1, 1};
  c->gop_size = settings.fps * 5;  // a key frame every 5 s, for seeking
  c->thread_count = settings.threads;
  // Describes the pixels as limited-range BT.601, the same matrix the subtitle script declares.
  // These fields only label the stream and convert nothing, so a change here alone would make
  // players show wrong colours.
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  // Puts the codec's parameter sets into the extradata, from where the MP4 header takes them. It
  // has to be set before the encoder is opened, like the options below.
  if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "preset", settings.preset.c_str(), 0);
  av_opt_set(c->priv_data, "profile", "high", 0);
  av_opt_set_double(c->priv_data, "crf", settings.crf, 0);
  if (!settings.x264Params.empty()) av_opt_set(c->priv_data, "x264-params", settings.x264Params.c_str(), 0);
  const int status = avcodec_open2(c, codec, nullptr);
  if (status < 0) {
    error = "libx264 cannot be opened: " + ffmpegErrorText(status);
    return nullptr;
  }
  return context;
}

AVCodecContextPtr openAudioEncoder(const VideoSettings& settings, bool globalHeader,
                                   std::string& error) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) {
    error = "the FFmpeg libraries have no AAC encoder";
    return nullptr;
  }
  AVCodecContextPtr context(avcodec_alloc_context3(codec));
  AVCodecContext* c = context.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = 44100;
  av_channel_layout_default(&c->ch_layout, 2);
  c->bit_rate = settings.audioBitRate;
  // Time stamps count samples, so the number of samples already encoded can be used as it is.
  c->time_base = AVRational{1, 44100};
  if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The fast coder: the default two-loop search costs three times the CPU
  // (7.5 s against 2.7 s for four minutes of stereo) for a difference not
  // heard at this bit rate.
  av_opt_set(c->priv_data, "aac_coder", "fast", 0);
  const int status = avcodec_open2(c, codec, nullptr);
  if (status < 0) {
    error = "the AAC encoder cannot be opened: " + ffmpegErrorText(status);
    return nullptr;
  }
  return context;
}

// Takes every packet the encoder has ready; false with error set on failure.
bool takePackets(AVCodecContext* codec, EncodedStream& stream) {
  for (;;) {
    AVPacketPtr packet(av_packet_alloc());
    if (!packet) {
      stream.error = "out of memory";
      return false;
    }
    const int status = avcodec_receive_packet(codec, packet.get());
    // EAGAIN means the encoder wants more input and EOF that it has been drained; both end a
    // normal round.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) {
      stream.error = "encoding failed: " + ffmpegErrorText(status);
      return false;
    }
    stream.packets.push_back(std::move(packet));
  }
}

// The sound track through the AAC encoder, in its frames of 1,024 samples
// (the last one shorter). Exactly `frames` frames are encoded: a track that
// produces fewer is filled with silence, one that produces more is cut.
class AudioEncoding {
 public:
  // Keeps references only, so the codec, the track and the flag must outlive the run.
  AudioEncoding(AVCodecContext* codec, const SoundTrack& track, const std::atomic<bool>& stop)
      : codec_(codec), track_(track), stop_(stop) {}

  EncodedStream run() {
    if (!open()) return std::move(out_);
    std::string error;
    const StereoWriter write = [&](std::span<const float> interleaved) {
      return take(interleaved);
    };
    // When take() refused the samples because of an encoder error, produce() fails as well; the
    // error already stored is the real cause and is kept. After a stop no error is stored, so the
    // general text may be set here, but encode() reports the stop first.
    if (!track_.produce(write, error) && out_.error.empty()) {
      out_.error = error.empty() ? "the sound track failed" : error;
    }
    if (out_.error.empty()) {
      // Silence up to the promised length, then the last frame.
      std::vector<float> silence(2 * 1024, 0.0f);
      while (out_.error.empty() && done_ + pending_ < track_.frames) {
        const std::size_t count = std::min<std::size_t>(1024, track_.frames - done_ - pending_);
        take(std::span<const float>(silence.data(), 2 * count));
      }
      // What is left is shorter than a full frame: 2,500 samples make two frames of 1,024 and a
      // last one of 452.
      if (out_.error.empty() && pending_ > 0) encodeFrame(pending_);
      if (out_.error.empty()) {
        // A null frame tells the encoder that the input has ended, so that it gives out the
        // packets it still holds back.
        avcodec_send_frame(codec_, nullptr);
        takePackets(codec_, out_);
      }
    }
    swr_free(&converter_);
    return std::move(out_);
  }

 private:
  bool open() {
    AVChannelLayout stereo{};
    av_channel_layout_default(&stereo, 2);
    // Only the layout of the samples changes, from interleaved to one plane per channel. The rate
    // is 44,100 on both sides, so the converter has no resampling to do.
    int status = swr_alloc_set_opts2(&converter_, &codec_->ch_layout, AV_SAMPLE_FMT_FLTP, 44100,
                                     &stereo, AV_SAMPLE_FMT_FLT, 44100, 0, nullptr);
    if (status < 0 || (status = swr_init(converter_)) < 0) {
      out_.error = "the audio cannot be converted for the AAC encoder: " + ffmpegErrorText(status);
      return false;
    }
    frame_.reset(av_frame_alloc());
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = 44100;
    av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    // The buffer is allocated for a full frame; encodeFrame lowers the count for a short last one.
    frame_->nb_samples = codec_->frame_size;
    if (av_frame_get_buffer(frame_.get(), 0) < 0) {
      out_.error = "out of memory";
      return false;
    }
    frameSize_ = static_cast<std::size_t>(codec_->frame_size);
    buffer_.resize(2 * frameSize_);
    return true;
  }

  // Gathers whole encoder frames; false once the encoding stopped or failed.
  bool take(std::span<const float> interleaved) {
    std::size_t frames = interleaved.size() / 2;
    const float* from = interleaved.data();
    while (frames > 0 && out_.error.empty()) {
      // Relaxed order is enough, because the flag carries no other data with it; results are
      // handed over by joining the thread.
      if (stop_.load(std::memory_order_relaxed)) return false;
      // Surplus samples are dropped but reported as accepted, so a producer that runs long ends
      // normally instead of failing.
      if (done_ + pending_ >= track_.frames) return true;  // past the promised end
      // Limited by what was given, by the room in the buffer and by the promised length. With
      // 1,000 samples pending, a chunk of 4,096 first gives 24 to complete the frame and then goes
      // on in pieces of up to 1,024.
      const std::size_t count =
          std::min({frames, frameSize_ - pending_, track_.frames - done_ - pending_});
      std::memcpy(buffer_.data() + 2 * pending_, from, 2 * count * sizeof(float));
      pending_ += count;
      from += 2 * count;
      frames -= count;
      if (pending_ == frameSize_) encodeFrame(pending_);
    }
    return out_.error.empty();
  }

  void encodeFrame(std::size_t count) {
    // The encoder may still hold a reference to the previous contents, in which case this gives
    // the frame a buffer of its own before it is overwritten.
    int status = av_frame_make_writable(frame_.get());
    const auto* in = reinterpret_cast<const std::uint8_t*>(buffer_.data());
    if (status >= 0) {
      status = swr_convert(converter_, frame_->data, static_cast<int>(count), &in,
                           static_cast<int>(count));
    }
    if (status < 0) {
      out_.error = "the audio cannot be converted: " + ffmpegErrorText(status);
      return;
    }
    frame_->nb_samples = status;
    // The stamp is the position of the frame's first sample, so it is taken before done_ moves on:
    // 0, 1024, 2048 and so on.
    frame_->pts = static_cast<std::int64_t>(done_);
    done_ += count;
    pending_ = 0;
    status = avcodec_send_frame(codec_, frame_.get());
    if (status < 0) {
      out_.error = "AAC encoding failed: " + ffmpegErrorText(status);
      return;
    }
    // Emptying the encoder after each frame keeps it ready to accept the next one.
    takePackets(codec_, out_);
  }

  AVCodecContext* codec_;
  const SoundTrack& track_;
  const std::atomic<bool>& stop_;
  EncodedStream out_;
  SwrContext* converter_ = nullptr;
  AVFramePtr frame_;
  // Interleaved, two floats for each stereo frame, while pending_, done_ and frameSize_ count
  // stereo frames; hence the factor of two at each access.
  std::vector<float> buffer_;
  std::size_t frameSize_ = 1024;
  std::size_t pending_ = 0;  // frames gathered in buffer_
  std::size_t done_ = 0;     // frames encoded
};

// Pictures drawn ahead of the encoder, a few at a time. Each changed picture
// is drawn on one canvas and copied into a frame of its own; an unchanged one
// is the previous frame again (a new reference to the same buffer).
class PictureQueue {
 public:
  explicit PictureQueue(std::size_t depth) : depth_(depth) {}

  // Waits for room; false once the queue was closed by the consumer.
  bool push(AVFramePtr frame) {
    // The wait also ends on closed_, or a drawing thread facing a full queue would never wake once
    // the encoder had given up. A frame offered after that is released with the argument.
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return frames_.size() < depth_ || closed_; });
    if (closed_) return false;
    frames_.push_back(std::move(frame));
    ready_.notify_one();
    return true;
  }
  // Waits for a frame; null once the producer finished (or failed).
  AVFramePtr pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !frames_.empty() || finished_; });
    // Frames still queued when the producer finishes are handed out first; null comes only when
    // the queue is empty.
    if (frames_.empty()) return nullptr;
    AVFramePtr frame = std::move(frames_.front());
    frames_.pop_front();
    room_.notify_one();
    return frame;
  }
  // Must be called after a failure too, since a consumer waiting on an empty queue has no other
  // way to learn that nothing more will come.
  void finish() {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    ready_.notify_all();
  }
  // Called by the consumer before it joins the producer, to free it from a wait for room.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
  }

 private:
  std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<AVFramePtr> frames_;
  // Set by the producing side, while closed_ is set by the consuming side; both are guarded by
  // mutex_, as is frames_.
  bool finished_ = false;
  bool closed_ = false;
};

struct DrawResult {
  // Counts pictures that were composed, not those repeated from the one before.
  std::size_t drawn = 0;
  std::string error;
};

// Frame buffers are recycled: one the encoder has let go of (it copies each
// picture in) is drawn on again, restoring only where its old words were.
DrawResult drawPictures(SubtitleFrames& words, const YuvImage& background, std::size_t count,
                        int fps, PictureQueue& queue) {
  struct Buffer {
    AVFramePtr frame;
    FrameRect covered;  // what its words cover; all of it while its content is unknown
  };
  DrawResult result;
  std::vector<Buffer> buffers;
  std::size_t last = 0;  // the buffer of the previous picture
  for (std::size_t i = 0; i < count; ++i) {
    // Computed from the index each time, so rounding never adds up: at 30 fps the frames fall on
    // 0, 33, 66 and 100 ms.
    const auto milliseconds = static_cast<long long>(i * 1000 / static_cast<std::size_t>(fps));
    const bool changed = words.update(milliseconds);
    // The first picture is drawn even if update() reports no change, as there is no earlier one to
    // repeat.
    if (changed || buffers.empty()) {
      ++result.drawn;
      // A frame is writable when no one else holds a reference to its buffer, so pictures waiting
      // in the queue or kept by the encoder are passed over.
      auto free = std::find_if(buffers.begin(), buffers.end(), [](const Buffer& b) {
        return av_frame_is_writable(b.frame.get()) != 0;
      });
      if (free == buffers.end()) {
        Buffer fresh{AVFramePtr(av_frame_alloc()), words.wholeFrame()};
        if (fresh.frame) {
          fresh.frame->format = AV_PIX_FMT_YUV420P;
          fresh.frame->width = background.width;
          fresh.frame->height = background.height;
        }
        if (!fresh.frame || av_frame_get_buffer(fresh.frame.get(), 0) < 0) {
          result.error = "out of memory";
          break;
        }
        buffers.push_back(std::move(fresh));
        // The push may have moved the vector's storage, so the iterator is taken anew.
        free = buffers.end() - 1;
      }
      FramePlanes planes;
      for (int p = 0; p < 3; ++p) {
        planes.data[p] = free->frame->data[p];
        planes.stride[p] = free->frame->linesize[p];
      }
      words.compose(planes, free->covered);
      last = static_cast<std::size_t>(free - buffers.begin());
    }
    // The clone shares the pixels but has its own time stamp, so a repeated picture costs no copy.
    // Its reference also protects the buffer from being drawn on until it is released.
    AVFramePtr frame(av_frame_clone(buffers[last].frame.get()));
    if (!frame) {
      result.error = "out of memory";
      break;
    }
    frame->pts = static_cast<std::int64_t>(i);
    // A refused push means the encoder stopped early; that is not a drawing error, and the reason
    // is kept on the other side.
    if (!queue.push(std::move(frame))) break;
  }
  // Every way out of the loop leads here, so the consumer is always woken.
  queue.finish();
  return result;
}

// Returns false so that a caller can store the reason and leave in one statement.
bool fail(KaraokeVideo& result, std::string error) {
  result.error = std::move(error);
  return false;
}

bool encode(const KaraokeVideoInput& input, const VideoSettings& settings, KaraokeVideo& result) {
  // In 4:2:0 the colour planes have half the width and half the height, so both must divide by
  // two.
  if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 ||
      settings.height % 2 != 0 || settings.fps <= 0) {
    return fail(result, "the video size must be even and the frame rate positive");
  }
  if (input.background == nullptr || input.background->width != settings.width ||
      input.background->height != settings.height || input.font == nullptr) {
    return fail(result, "no background of the video's size, or no font");
  }
  if (!input.audio.produce) return fail(result, "no sound track");
  std::string error;
  std::unique_ptr<SubtitleFrames> words =
      SubtitleFrames::create(input.subtitles, *input.font, *input.background, error);
  if (!words) return fail(result, error);

  AVFormatContext* format = nullptr;
  int status = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
  if (status < 0) return fail(result, "the MP4 muxer cannot be set up: " + ffmpegErrorText(status));
  // Cleans up on every return below. The memory output is closed here and pb cleared, because the
  // format context does not own a custom one.
  const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> muxer(
      format, [](AVFormatContext* f) {
        closeMemory(f->pb);
        f->pb = nullptr;
        avformat_free_context(f);
      });
  const bool globalHeader = (format->oformat->flags & AVFMT_GLOBALHEADER) != 0;
  AVCodecContextPtr video = openVideoEncoder(settings, globalHeader, error);
  if (!video) return fail(result, error);
  AVCodecContextPtr audio = openAudioEncoder(settings, globalHeader, error);
  if (!audio) return fail(result, error);

  // As many frames as cover the sound: the video ends less than a frame
  // after it.
  constexpr std::size_t kRate = 44100;
  const auto fps = static_cast<std::size_t>(settings.fps);
  // Rounded up: at 30 fps, 44,100 samples give 30 pictures and 44,101 give 31. Silence of no
  // length still gives one.
  const std::size_t frameCount =
      std::max<std::size_t>(1, (input.audio.frames * fps + kRate - 1) / kRate);

  // The threads use these locals by reference, so from here to the joins nothing may return:
  // errors are noted and the loop is left by break. Destroying a thread that was not joined would
  // end the program.
  std::atomic<bool> stop{false};
  EncodedStream sound;
  std::thread soundThread([&] { sound = AudioEncoding(audio.get(), input.audio, stop).run(); });
  PictureQueue queue(4);
  DrawResult drawing;
  std::thread drawThread(
      [&] { drawing = drawPictures(*words, *input.background, frameCount, settings.fps, queue); });

  EncodedStream pictures;
  std::size_t sent = 0;
  while (AVFramePtr frame = queue.pop()) {
    // Asked before pictures 0, 64, 128 and so on, on the calling thread. The share stays below 1,
    // since the picture at hand is not yet counted.
    if (sent % 64 == 0 && input.progress &&
        !input.progress(static_cast<double>(sent) / static_cast<double>(frameCount))) {
      result.stopped = true;
      pictures.error = "stopped";
      break;
    }
    status = avcodec_send_frame(video.get(), frame.get());
    if (status < 0) {
      pictures.error = "H.264 encoding failed: " + ffmpegErrorText(status);
      break;
    }
    ++sent;
    if (!takePackets(video.get(), pictures)) break;
  }
  // Without the draining, the pictures libx264 holds back for look-ahead and reordering would be
  // missing from the end.
  if (pictures.error.empty()) {
    avcodec_send_frame(video.get(), nullptr);
    takePackets(video.get(), pictures);
  } else {
    // The flag reaches only the sound thread; the drawing thread is stopped by closing the queue.
    stop = true;
  }
  queue.close();
  drawThread.join();
  soundThread.join();
  // The order matters: after a stop the sound thread may report a failure that is only a
  // consequence, so the encoder's own reason is looked at first.
  if (!pictures.error.empty()) return fail(result, pictures.error);
  if (!drawing.error.empty()) return fail(result, drawing.error);
  if (!sound.error.empty()) return fail(result, sound.error);
  result.frames = sent;
  result.framesDrawn = drawing.drawn;

  // The file: both streams interleaved by time, the index moved to the front.
  format->pb = openMemory(result.mp4, true);
  if (format->pb == nullptr) return fail(result, "out of memory");
  // Tells the library that pb belongs to the caller and must not be closed by it.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = reopenMemory;
  format->io_close2 = closeReopened;
  AVStream* videoStream = avformat_new_stream(format, nullptr);
  AVStream* audioStream = avformat_new_stream(format, nullptr);
  if (videoStream == nullptr || audioStream == nullptr) return fail(result, "out of memory");
  videoStream->time_base = video->time_base;
  videoStream->avg_frame_rate = video->framerate;
  videoStream->r_frame_rate = video->framerate;
  avcodec_parameters_from_context(videoStream->codecpar, video.get());
  audioStream->time_base = audio->time_base;
  avcodec_parameters_from_context(audioStream->codecpar, audio.get());
  AVDictionary* options = nullptr;
  // The index is moved ahead of the media data, so a player can start before it has the whole
  // file. This is what calls the two hooks set above.
  av_dict_set(&options, "movflags", "+faststart", 0);
  status = avformat_write_header(format, &options);
  av_dict_free(&options);
  if (status < 0) return fail(result, "the MP4 header cannot be written: " + ffmpegErrorText(status));
  std::size_t v = 0;
  std::size_t a = 0;
  const AVRational videoBase = video->time_base;
  const AVRational audioBase = audio->time_base;
  while (v < pictures.packets.size() || a < sound.packets.size()) {
    // Compares decoding times, not display times, because B-frames put the two in different
    // orders. Picture 1 at 30 fps is due at 33.3 ms and sample 1,024 at 23.2 ms, so the sound goes
    // first; on a tie the picture does.
    const bool takeVideo =
        a == sound.packets.size() ||
        (v < pictures.packets.size() &&
         av_compare_ts(pictures.packets[v]->dts, videoBase, sound.packets[a]->dts, audioBase) <= 0);
    AVPacket* packet = takeVideo ? pictures.packets[v++].get() : sound.packets[a++].get();
    AVStream* stream = takeVideo ? videoStream : audioStream;
    // The muxer may have replaced the streams' time bases while writing the header, so the stamps
    // are converted to what the streams hold now.
    av_packet_rescale_ts(packet, takeVideo ? videoBase : audioBase, stream->time_base);
    packet->stream_index = stream->index;
    // This call writes packets in the order given and does no interleaving of its own, so the loop
    // has to supply the right order.
    status = av_write_frame(format, packet);
    if (status < 0) return fail(result, "muxing failed: " + ffmpegErrorText(status));
    // Releases the packet's data at once, so that the stored packets shrink while the file grows.
    av_packet_unref(packet);
  }
  if ((status = av_write_trailer(format)) < 0) {
    return fail(result, "the MP4 cannot be finished: " + ffmpegErrorText(status));
  }
  // Moves what is still in the I/O buffer into result.mp4.
  avio_flush(format->pb);
  return true;
}

}  // namespace

// The samples are not copied: the span is captured as a view, so they must stay alive and
// unchanged until the encoding is over.
SoundTrack soundTrackOf(std::span<const float> interleaved) {
  SoundTrack track;
  track.frames = interleaved.size() / 2;
  track.produce = [interleaved](const StereoWriter& write, std::string&) {
    // Counted in floats and even, so a left and right pair is never split. 10,000 stereo frames go
    // out as 8,192, 8,192 and 3,616 floats.
    constexpr std::size_t kChunk = 2 * 4096;
    for (std::size_t at = 0; at < interleaved.size(); at += kChunk) {
      if (!write(interleaved.subspan(at, std::min(kChunk, interleaved.size() - at)))) return false;
    }
    return true;
  };
  return track;
}

KaraokeVideo encodeKaraokeVideo(const KaraokeVideoInput& input, const VideoSettings& settings) {
  silenceFfmpegLogs();
  KaraokeVideo result;
  result.ok = encode(input, settings, result);
  // A half-written file is thrown away and its memory released, while the error text and the
  // stopped mark remain for the caller.
  if (!result.ok) result.mp4 = Bytes();
  return result;
}

}  // namespace zum
