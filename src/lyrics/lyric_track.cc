#include "lyrics/lyric_track.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "lyrics/lyric_transcoder.h"

namespace zum {
namespace {

constexpr std::uint8_t kMetaEvent = 0xFF;

// Each code's event after its delta, as one little-endian word: FF 05, the
// length and the bytes (their second 0 when there is only one). Stored with
// one 8-byte store; the bytes past the event are overwritten later.
struct LyricEventWords {
  std::uint64_t words[256];
};

const LyricEventWords& lyricEventWords() {
  static const LyricEventWords table = [] {
    LyricEventWords made{};
    const LyricCharForm* const forms = lyricCharForms();
    for (std::size_t code = 0; code < 256; ++code) {
      const LyricCharForm& form = forms[code];
      made.words[code] = std::uint64_t{kMetaEvent} | std::uint64_t{kLyricMetaType} << 8 |
                         std::uint64_t{form.count} << 16 | std::uint64_t{form.bytes[0]} << 24 |
                         std::uint64_t{form.bytes[1]} << 32;
    }
    return made;
  }();
  return table;
}

// The bytes of an event word's event: FF 05, the length and the bytes.
inline std::size_t eventSize(std::uint64_t word) { return 3 + ((word >> 16) & 0xFF); }

}  // namespace

void convertLyrics(ByteSpan buffer, std::int32_t expectedLength, TrackTable& tracks,
                   Console& console) {
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  const LyricCharForm* const forms = lyricCharForms();
  const std::uint64_t* const words = lyricEventWords().words;
  const std::uint8_t* const bytes = buffer.data();
  const std::size_t size = buffer.size();
  // A 4-byte record gives at most 8 bytes: a delta of up to 3 bytes, FF 05,
  // the length and two bytes.
  TrackAppender out(tracks, kLyricSlot, (end / kLyricRecordSize + 1) * 8);
  // The echo of every character goes out in one write (one per few
  // thousand characters), and not at all when the console drops it.
  const bool echo = !console.discards();
  char echoText[4096];
  std::size_t echoUsed = 0;
  const auto flushEcho = [&] {
    if (echoUsed > 0) console.write(std::string_view(echoText, echoUsed));
    echoUsed = 0;
  };

  std::uint32_t lastTime = 0;
  std::size_t offset = 0;
  do {
    // A run of records written through a pointer of our own, as long as
    // the appender's buffer has room for the longest: a delta of up to 3
    // bytes and the 8-byte store of the event.
    constexpr std::size_t kMostStored = 3 + 8;
    std::uint8_t* at = out.room(kMostStored);
    const std::uint8_t* const last = out.end() - kMostStored;
    do {
      std::uint8_t code;
      std::uint32_t time;
      if (offset + kLyricRecordSize <= size) {
        code = bytes[offset];
        time = std::uint32_t{bytes[offset + 2]} | (std::uint32_t{bytes[offset + 3]} << 8);
      } else {
        code = byteOrZero(buffer, offset);
        time = std::uint32_t{byteOrZero(buffer, offset + 2)} |
               (std::uint32_t{byteOrZero(buffer, offset + 3)} << 8);
      }
      // Time 0 means "with the previous timed record". A time that went back
      // has no delta form either: the lyric lands at the current track time,
      // and the track time stays where it is, so later lyrics keep theirs.
      const std::uint32_t delta = time > lastTime ? time - lastTime : 0;
      lastTime = time > lastTime ? time : lastTime;
      const std::uint64_t word = words[code];
      // Delta (at most 3 bytes for 16 bits), FF 05, length, 1 or 2 bytes; a
      // one-byte delta goes out in the same store as the event.
      if (delta < 0x80) [[likely]] {
        storeLe64(at, delta | word << 8);
        at += 1 + eventSize(word);
      } else {
        std::uint8_t* const event = putVarLen(at, delta);
        storeLe64(event, word);
        at = event + eventSize(word);
      }

      if (echo) {
        const LyricCharForm& form = forms[code];
        if (echoUsed + sizeof form.echo > sizeof echoText) flushEcho();
        std::memcpy(echoText + echoUsed, form.echo, sizeof form.echo);
        echoUsed += form.echoLength;
      }
      offset += kLyricRecordSize;
    } while (offset < end && at <= last);
    out.commit(at);
  } while (offset < end);
  flushEcho();
}

}  // namespace zum
