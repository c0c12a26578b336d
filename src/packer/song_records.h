// The two decoded parts of an archive song (their records are laid out in
// song/song_format.h), built from events at archive ticks (kTicksPerQuarter
// at kMicrosecondsPerQuarter, the tempo ZUM2MIDI's output declares).
//
// Event records go in time order, ties in the order added; a note's duration
// above 255 ticks is clamped to 255. A system exclusive message is one system
// record.
//
// A gap of more than 255 ticks between two records is bridged with 3-byte
// empty system records (255, 0, F7): ZUM2MIDI writes no event for a system
// record and carries its delta to the next event, and it still puts out
// every note-off that falls due inside the gap, so every later event keeps
// its exact time and the MIDI file gains no event. (A repeated controller
// would bridge as well but would add events to the file.) The price is one
// "Unrecognize code F7" line per bridge on ZUM2MIDI's console.
//
// Lyric records, one per character, go in time order; a record at the time of
// the record before it has time 0 ("with the previous timed record").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "song/song_format.h"

namespace zum {

inline constexpr std::uint32_t kMaxRecordDelta = 255;
inline constexpr std::uint32_t kMaxNoteDuration = 255;
// ZUM2MIDI stops at an event clock beyond 0x0FFFFFFF - 255 ticks.
inline constexpr std::uint32_t kMaxEventTick = 0x0FFFFFFF - 0x1FF;
inline constexpr std::uint8_t kBridgeRecord[] = {static_cast<std::uint8_t>(kMaxRecordDelta), 0,
                                                 kSystemRecordEnd};

struct SongParts {
  Bytes lyricPart;
  Bytes eventPart;
  std::size_t eventRecords = 0;  // bridges not included
  std::size_t lyricRecords = 0;
  std::size_t clampedNotes = 0;  // durations above 255 ticks cut to 255
  std::size_t bridges = 0;       // empty system records put into long gaps
  std::uint32_t lastTick = 0;    // the latest tick an event, note end or lyric reaches
};

class SongRecords {
 public:
  // A note; its duration may be set later (a note's end is found after its
  // start). Returns the handle for setNoteDuration.
  std::size_t addNote(std::uint32_t tick, std::uint8_t channel, std::uint8_t key,
                      std::uint8_t velocity, std::uint32_t duration = 0);
  void setNoteDuration(std::size_t note, std::uint32_t duration);
  // Control change, program change, channel pressure or pitch bend: status
  // with its channel and the data bytes (data2 is ignored for one-byte kinds).
  void addChannelEvent(std::uint32_t tick, std::uint8_t status, std::uint8_t data1,
                       std::uint8_t data2 = 0);
  // A system exclusive message from its F0 to its F7, with no other byte of
  // 0x80 or more in between.
  void addSystem(std::uint32_t tick, Bytes message);
  // One lyric character (an archive code); tick at most kMaxLyricTick.
  void addLyric(std::uint32_t tick, std::uint8_t code);

  std::size_t eventCount() const { return events_.size(); }
  std::size_t lyricCount() const { return lyrics_.size(); }

  SongParts build() const;

 private:
  struct Event {
    std::uint32_t tick;
    std::uint32_t duration;
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
    Bytes system;  // for system records: the whole message
  };
  struct Lyric {
    std::uint32_t tick;
    std::uint8_t code;
  };
  std::vector<Event> events_;
  std::vector<Lyric> lyrics_;
};

}  // namespace zum
