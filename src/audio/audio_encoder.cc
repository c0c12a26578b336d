// The encoders behind AudioEncoder::create: LAME for MP3, libsndfile (into
// memory, through its virtual I/O) for Ogg Vorbis, FLAC and WAV.
#include <lame/lame.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "audio/audio_render.h"

namespace zum {
namespace {

constexpr int kMp3Bitrate = 192;
// LAME's algorithm quality, 0 (best, slowest) to 9: 7 is its fast setting,
// with the psychoacoustic model; at 192 kbit/s it is transparent for a
// synthesized accompaniment and encodes in a third less time than 5.
constexpr int kMp3Quality = 7;

// Collects the MP3 stream in out_. start comes first, then the writes, then finish once, because
// finish moves the collected bytes away.
class Mp3Encoder : public AudioEncoder {
 public:
  ~Mp3Encoder() override {
    // Also covers a start that failed halfway: lame_ is then either null or a handle that still
    // has to be closed.
    if (lame_ != nullptr) lame_close(lame_);
  }

  bool start(std::string& error) {
    lame_ = lame_init();
    if (lame_ == nullptr) {
      error = "cannot start the MP3 encoder";
      return false;
    }
    lame_set_in_samplerate(lame_, kAudioSampleRate);
    lame_set_out_samplerate(lame_, kAudioSampleRate);
    lame_set_num_channels(lame_, kAudioChannels);
    // Plain stereo: at 192 kbit/s both channels have room, and the encoder
    // skips the joint-stereo analysis (a fifth of its time).
    lame_set_mode(lame_, STEREO);
    lame_set_brate(lame_, kMp3Bitrate);
    lame_set_quality(lame_, kMp3Quality);
    // The first frame carries the tag with the encoder's delay and padding,
    // so players that read it start at the render's frame 0.
    lame_set_bWriteVbrTag(lame_, 1);
    // Has to follow the setters and precede the first write, because LAME works out its internal
    // settings from them here.
    if (lame_init_params(lame_) < 0) {
      error = "cannot start the MP3 encoder (parameters refused)";
      return false;
    }
    return true;
  }

  bool write(std::span<const float> frames) override {
    // frames holds interleaved samples, while LAME wants the count per channel.
    const std::size_t count = frames.size() / kAudioChannels;
    // LAME's stated worst case for one call is 1.25 bytes a sample plus 7200: 1024 frames need
    // 1280 + 7200 = 8480 bytes.
    buffer_.resize(count * 5 / 4 + 7200);
    const int bytes = lame_encode_buffer_interleaved_ieee_float(
        lame_, frames.data(), static_cast<int>(count), buffer_.data(), static_cast<int>(buffer_.size()));
    // A negative result is an error code. Zero is normal, because LAME holds samples back until it
    // can complete a frame.
    if (bytes < 0) {
      error_ = "the MP3 encoder failed (" + std::to_string(bytes) + ")";
      return false;
    }
    out_.insert(out_.end(), buffer_.begin(), buffer_.begin() + bytes);
    return true;
  }

  // An error kept from write wins over flushing. Otherwise the held samples are flushed and the
  // tag frame is put in place.
  std::optional<Bytes> finish(std::string& error) override {
    if (!error_.empty()) {
      error = error_;
      return std::nullopt;
    }
    buffer_.resize(7200);
    const int bytes = lame_encode_flush(lame_, buffer_.data(), static_cast<int>(buffer_.size()));
    if (bytes < 0) {
      error = "the MP3 encoder failed at the end (" + std::to_string(bytes) + ")";
      return std::nullopt;
    }
    out_.insert(out_.end(), buffer_.begin(), buffer_.begin() + bytes);
    std::array<unsigned char, 2880> tag{};
    // Asked for after the flush, when LAME knows the padding and the stream's length. The frame
    // overwrites the placeholder that LAME put at the start of the stream, so nothing moves; a
    // size of 0 means there is no tag.
    const std::size_t tagSize = lame_get_lametag_frame(lame_, tag.data(), tag.size());
    if (tagSize > 0 && tagSize <= out_.size()) std::memcpy(out_.data(), tag.data(), tagSize);
    return std::move(out_);
  }

 private:
  lame_t lame_ = nullptr;
  std::vector<unsigned char> buffer_;
  Bytes out_;
  // Set by a failed write and reported by finish, since write itself returns just a bool.
  std::string error_;
};

// A growing byte buffer as libsndfile's file.
struct MemoryFile {
  // The static functions below are the callbacks libsndfile expects, and self is the MemoryFile
  // given to sf_open_virtual.
  Bytes bytes;
  // May lie past the end after a seek: a read there returns 0, and a write first fills the gap
  // with zeros.
  sf_count_t position = 0;

  static sf_count_t length(void* self) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(self)->bytes.size());
  }
  // A target before the start returns -1 and leaves the position alone. SEEK_SET keeps the base of
  // 0.
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* file = static_cast<MemoryFile*>(self);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = file->position;
    if (whence == SEEK_END) base = static_cast<sf_count_t>(file->bytes.size());
    const sf_count_t target = base + offset;
    if (target < 0) return -1;
    file->position = target;
    return target;
  }
  static sf_count_t read(void* destination, sf_count_t count, void* self) {
    auto* file = static_cast<MemoryFile*>(self);
    const auto size = static_cast<sf_count_t>(file->bytes.size());
    // Limits the read to what is left: with 100 bytes, position 90 and a count of 20 it gives 10,
    // and past the end it gives 0.
    const sf_count_t available = std::max<sf_count_t>(0, std::min(count, size - file->position));
    if (available > 0) {
      std::memcpy(destination, file->bytes.data() + file->position, static_cast<std::size_t>(available));
    }
    file->position += available;
    return available;
  }
  static sf_count_t write(const void* source, sf_count_t count, void* self) {
    auto* file = static_cast<MemoryFile*>(self);
    const auto end = static_cast<std::size_t>(file->position + count);
    // Grows the buffer just as far as needed and otherwise overwrites in place, which libsndfile
    // relies on when it goes back to complete a header. Writing 8 bytes at position 96 of 100
    // replaces 4 and adds 4.
    if (end > file->bytes.size()) file->bytes.resize(end);
    std::memcpy(file->bytes.data() + file->position, source, static_cast<std::size_t>(count));
    file->position += count;
    return count;
  }
  static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->position; }
};

// The CRC of an Ogg page: polynomial 0x04C11DB7, not reflected, from 0.
std::uint32_t oggCrc(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and kept. Entry i is the remainder of byte i shifted through the
  // polynomial, so the loop below takes a whole byte per step.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// libsndfile gives each Ogg stream a random serial number; a fixed one makes
// the file depend on the samples alone. Every page is renumbered and its
// checksum recomputed.
void fixOggSerial(Bytes& file) {
  constexpr std::uint32_t kSerial = 0x5A554D31;  // "ZUM1"
  std::size_t at = 0;
  // A page starts with 27 fixed bytes. The walk ends at the first position without a complete page
  // and leaves the bytes from there on unchanged.
  while (at + 27 <= file.size() && std::memcmp(file.data() + at, "OggS", 4) == 0) {
    // Byte 26 counts the segments, whose lengths follow one byte each. Two segments of 255 and 45
    // bytes make a page of 27 + 2 + 300 = 329 bytes.
    const std::size_t segments = file[at + 26];
    if (at + 27 + segments > file.size()) return;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += file[at + 27 + i];
    const std::size_t pageSize = 27 + segments + body;
    if (at + pageSize > file.size()) return;
    std::uint8_t* page = file.data() + at;
    // The serial number sits at bytes 14 to 17 and the checksum at 22 to 25, both with the low
    // byte first.
    for (int i = 0; i < 4; ++i) page[14 + i] = static_cast<std::uint8_t>(kSerial >> (8 * i));
    // The checksum is defined over the page with its own field set to zero, so this has to come
    // before oggCrc.
    std::memset(page + 22, 0, 4);
    const std::uint32_t crc = oggCrc(page, pageSize);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    at += pageSize;
  }
}

// libsndfile keeps the address of file_ from start on, so the object must not move after that.
class SndfileEncoder : public AudioEncoder {
 public:
  explicit SndfileEncoder(AudioFormat format) : format_(format) {}
  ~SndfileEncoder() override {
    // Reached with an open handle when finish was not called. Closing may still write to file_,
    // which exists until this body ends.
    if (sndfile_ != nullptr) sf_close(sndfile_);
  }

  bool start(std::string& error) {
    SF_INFO info{};
    info.samplerate = kAudioSampleRate;
    info.channels = kAudioChannels;
    switch (format_) {
      case AudioFormat::kOgg:
        info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        break;
      case AudioFormat::kFlac:
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        break;
      // WAV ends up here. create sends MP3 to the other encoder.
      default:
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        break;
    }
    io_ = {&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read, &MemoryFile::write,
           &MemoryFile::tell};
    sndfile_ = sf_open_virtual(&io_, SFM_WRITE, &info, &file_);
    if (sndfile_ == nullptr) {
      // There is no handle to ask after a failed open, so a null one fetches the error of that
      // open.
      error = std::string("cannot start the ") + audioExtension(format_) +
              " encoder: " + sf_strerror(nullptr);
      return false;
    }
    // Has to come before the first samples, because the Vorbis encoder is set up when they arrive.
    if (format_ == AudioFormat::kOgg) {
      double quality = 0.5;  // Vorbis quality 5 of 10, about 160 kbit/s
      sf_command(sndfile_, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    return true;
  }

  bool write(std::span<const float> frames) override {
    const auto count = static_cast<sf_count_t>(frames.size() / kAudioChannels);
    // Counts in frames, not samples, and a short count is a failure.
    if (sf_writef_float(sndfile_, frames.data(), count) != count) {
      error_ = std::string("the ") + audioExtension(format_) + " encoder failed: " +
               sf_strerror(sndfile_);
      return false;
    }
    return true;
  }

  std::optional<Bytes> finish(std::string& error) override {
    if (sndfile_ != nullptr) {
      // Closing writes the last encoded data and the final header, so the bytes are complete only
      // after it. An error from an earlier write is kept in preference to this one.
      if (sf_close(sndfile_) != 0 && error_.empty()) {
        error_ = std::string("the ") + audioExtension(format_) + " encoder failed at the end";
      }
      // Keeps the destructor from closing the handle again.
      sndfile_ = nullptr;
    }
    if (!error_.empty()) {
      error = error_;
      return std::nullopt;
    }
    if (format_ == AudioFormat::kOgg) fixOggSerial(file_.bytes);
    return std::move(file_.bytes);
  }

 private:
  AudioFormat format_;
  SF_VIRTUAL_IO io_{};
  MemoryFile file_;
  SNDFILE* sndfile_ = nullptr;
  std::string error_;
};

}  // namespace

// Returns an encoder that has already started, or null with error set by start.
std::unique_ptr<AudioEncoder> AudioEncoder::create(AudioFormat format, std::string& error) {
  if (format == AudioFormat::kMp3) {
    auto encoder = std::make_unique<Mp3Encoder>();
    if (!encoder->start(error)) return nullptr;
    return encoder;
  }
  auto encoder = std::make_unique<SndfileEncoder>(format);
  if (!encoder->start(error)) return nullptr;
  return encoder;
}

}  // namespace zum
