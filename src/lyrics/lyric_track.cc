#include "lyrics/lyric_track.h"

#include <cstddef>

#include "lyrics/lyric_transcoder.h"

namespace zum {
namespace {

constexpr std::int32_t kMetaEvent = 0xFF;
constexpr std::int32_t kLyricMetaType = 0x05;

}  // namespace

void convertLyrics(ByteSpan buffer, std::int32_t expectedLength, TrackTable& tracks,
                   Console& console) {
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  std::uint32_t lastTime = 0;
  std::size_t offset = 0;
  do {
    const std::uint8_t code = byteOrZero(buffer, offset);
    const std::uint32_t time = std::uint32_t{byteOrZero(buffer, offset + 2)} |
                               (std::uint32_t{byteOrZero(buffer, offset + 3)} << 8);
    // Time 0 means "with the previous timed record". A time that went back
    // has no delta form either: the lyric lands at the current track time,
    // and the track time stays where it is, so later lyrics keep theirs.
    std::uint32_t delta = 0;
    if (time > lastTime) {
      delta = time - lastTime;
      lastTime = time;
    }
    appendToTrack(tracks, kLyricSlot, static_cast<std::int32_t>(delta), true);
    appendToTrack(tracks, kLyricSlot, kMetaEvent, false);
    appendToTrack(tracks, kLyricSlot, kLyricMetaType, false);

    std::uint8_t text[2];
    const int count = transcodeLyricChar(code, text, console);
    appendToTrack(tracks, kLyricSlot, count, false);
    for (int i = 0; i < count; ++i) appendToTrack(tracks, kLyricSlot, text[i], false);

    offset += kLyricRecordSize;
  } while (offset < end);
}

}  // namespace zum
