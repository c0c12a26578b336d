#include "lyrics/lyric_charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "lyrics/lyric_transcoder.h"
#include "lyrics/lyric_unicode.h"

namespace zum {
namespace {

// An open iconv descriptor from UTF-8 to one encoding.
class IconvFromUtf8 {
 public:
  explicit IconvFromUtf8(const std::string& to) : handle_(iconv_open(to.c_str(), "UTF-8")) {}
  ~IconvFromUtf8() {
    if (ok()) iconv_close(handle_);
  }
  IconvFromUtf8(const IconvFromUtf8&) = delete;
  IconvFromUtf8& operator=(const IconvFromUtf8&) = delete;

  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // Converts text as a whole (shift state reset before and flushed after)
  // into out; the byte count, or none when a character has no form in the
  // encoding or the result does not fit.
  std::optional<std::size_t> convert(std::string_view text, std::uint8_t* out,
                                     std::size_t capacity) {
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    // iconv's interface takes non-const input; it does not write through it.
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outPos = reinterpret_cast<char*>(out);
    std::size_t outLeft = capacity;
    if (iconv(handle_, &in, &inLeft, &outPos, &outLeft) == static_cast<std::size_t>(-1)) {
      return std::nullopt;
    }
    if (iconv(handle_, nullptr, nullptr, &outPos, &outLeft) == static_cast<std::size_t>(-1)) {
      return std::nullopt;
    }
    return capacity - outLeft;
  }

 private:
  iconv_t handle_;
};

// Printable ASCII and the carriage return: what must come out unchanged.
std::string asciiProbe() {
  std::string probe = "\r";
  for (char c = ' '; c <= '~'; ++c) probe.push_back(c);
  return probe;
}

bool keepsAscii(IconvFromUtf8& converter) {
  static const std::string probe = asciiProbe();
  std::uint8_t out[256];
  const auto size = converter.convert(probe, out, sizeof out);
  return size && *size == probe.size() && std::memcmp(out, probe.data(), probe.size()) == 0;
}

}  // namespace

bool isUsableLyricEncoding(const std::string& name) {
  // iconv reads an empty name as the locale's encoding.
  if (name.empty()) return false;
  IconvFromUtf8 converter(name);
  return converter.ok() && keepsAscii(converter);
}

std::optional<LyricCharset> LyricCharset::create(const LyricOptions& options) {
  LyricCharset charset;
  auto& entries = charset.entries_;
  switch (options.encoding) {
    case LyricEncoding::kVni:
      charset.name_ = "VNI";
      for (std::size_t code = 0; code < entries.size(); ++code) {
        entries[code].size = static_cast<std::uint8_t>(
            lookupLyricChar(static_cast<std::uint8_t>(code), entries[code].bytes.data()));
      }
      return charset;
    case LyricEncoding::kUtf8:
      charset.name_ = "UTF-8";
      for (std::size_t code = 0; code < entries.size(); ++code) {
        const std::string_view utf8 = lyricCodeUtf8(static_cast<std::uint8_t>(code));
        std::memcpy(entries[code].bytes.data(), utf8.data(), utf8.size());
        entries[code].size = static_cast<std::uint8_t>(utf8.size());
      }
      return charset;
    case LyricEncoding::kIconv:
      break;
  }

  // A batch converts many songs with one encoding: the table of the last
  // encoding built on this thread is kept.
  thread_local std::optional<LyricCharset> lastBuilt;
  if (lastBuilt && lastBuilt->name_ == options.iconvName) return lastBuilt;

  if (options.iconvName.empty()) return std::nullopt;
  IconvFromUtf8 converter(options.iconvName);
  if (!converter.ok() || !keepsAscii(converter)) return std::nullopt;
  charset.name_ = options.iconvName;
  for (std::size_t code = 0; code < entries.size(); ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    Entry& entry = entries[code];
    const std::string_view utf8 = lyricCodeUtf8(byte);
    if (utf8.empty()) continue;
    if (const auto size = converter.convert(utf8, entry.bytes.data(), entry.bytes.size())) {
      entry.size = static_cast<std::uint8_t>(*size);
      continue;
    }
    // The base letter is ASCII, which the probe showed comes out as itself.
    // A control code the encoding took over for a letter (VISCII does so)
    // has no base to fall back on and is left out.
    entry.substituted = true;
    if (byte >= 0x20) {
      entry.bytes[0] = static_cast<std::uint8_t>(lyricCodeBaseLetter(byte));
      entry.size = 1;
    }
  }
  lastBuilt = charset;
  return charset;
}

}  // namespace zum
