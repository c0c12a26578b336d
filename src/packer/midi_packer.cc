/*
 * Parses a MIDI file, merges its tracks into one time-ordered list and walks that list once,
 * filling a SongRecords with notes, channel events and sysex and a PackReport with counts of what
 * was kept or dropped. ArchiveClock, built from the tempos of all tracks before the walk, converts
 * each event's time. Lyrics are only collected during the walk; LyricWriter writes them
 * afterwards, because their encoding may have to be detected from all their bytes together.
 * Collected texts and merged entries point into the parsed file, so it must outlive them.
 * SongRecords::build runs last, once open notes have durations and the last lyric line is closed.
 */
#include "packer/midi_packer.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/utf8.h"
#include "midi/midi_reader.h"
#include "packer/song_records.h"

namespace zum {
namespace {

// 128 bits because a tick count times a tempo, scaled again by the archive's constants, can pass
// 64 bits. __extension__ keeps pedantic builds quiet about the non-standard type.
__extension__ using Wide = unsigned __int128;

constexpr std::uint32_t kDefaultTempo = 500'000;  // until a file sets one

// Source ticks to archive ticks through the tempo map (or the SMPTE rate).
class ArchiveClock {
 public:
  // Leaves one of two states that toArchive tells apart by segments_: empty for SMPTE time,
  // otherwise at least one segment, the first at tick 0.
  explicit ArchiveClock(const MidiFileData& file) : division_(file.division) {
    // An SMPTE tick has a fixed length, so tempo events are ignored. Division 0xE728 gives 256 -
    // 0xE7 = 25 frames of 0x28 = 40 ticks, that is 1000 ticks a second.
    if (file.smpte()) {
      // The high byte is minus the frame rate; 29 stands for 30000/1001.
      const int frames = 256 - (file.division >> 8);
      const std::uint64_t framesNumerator = frames == 29 ? 30000 : static_cast<std::uint64_t>(frames);
      const std::uint64_t framesDenominator = frames == 29 ? 1001 : 1;
      // microseconds = tick * 1e6 * den / (num * ticksPerFrame)
      smpteNumerator_ = Wide{1'000'000} * framesDenominator * kTicksPerQuarter;
      smpteDenominator_ = Wide{framesNumerator} * (file.division & 0xFFU) * kMicrosecondsPerQuarter;
      return;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos;
    for (const MidiTrack& track : file.tracks) {
      for (const MidiEvent& e : track.events) {
        // The size test guards the three reads below. The bytes are big-endian: 07 A1 20 gives
        // 500,000 microseconds per quarter. A tempo of 0 is skipped, as it would make time stand
        // still.
        if (e.status == 0xFF && e.metaType == kMetaTempo && e.data.size() == 3) {
          const std::uint32_t tempo = std::uint32_t{e.data[0]} << 16 | std::uint32_t{e.data[1]} << 8 |
                                      e.data[2];
          if (tempo > 0) tempos.emplace_back(e.tick, tempo);
        }
      }
    }
    // Tempos are gathered track by track, so they need sorting by tick. The sort must be stable:
    // at one tick the later tempo in track and file order has to stay last, since the last one
    // wins below.
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The segment at tick 0 covers music before the first tempo event, and it guarantees that
    // every lookup finds a segment. A tempo at tick 0 overwrites its default.
    segments_.push_back({0, 0, kDefaultTempo});
    for (const auto& [tick, tempo] : tempos) {
      const Segment& last = segments_.back();
      // Computed before push_back, which may move the elements and leave last dangling.
      const Wide scaled = last.scaled + Wide{tick - last.tick} * last.tempo;
      if (tick == last.tick) {
        segments_.back().tempo = tempo;  // the later of two tempos at one tick wins
      } else {
        segments_.push_back({tick, scaled, tempo});
      }
    }
  }

  // Converts an absolute source tick, rounding half up and saturating at 0xFFFFFFFF so that
  // callers can narrow to 32 bits. With division 96, tempo 500,000 and then 1,000,000 from tick
  // 96, tick 192 has scaled = 48,000,000 + 96,000,000, which over 96 is 1,500,000 microseconds, or
  // archive tick 88. Later ticks never convert to earlier times, which the note durations rely on.
  std::uint64_t toArchive(std::uint64_t tick) const {
    Wide numerator = 0;
    Wide denominator = 0;
    if (segments_.empty()) {
      numerator = Wide{tick} * smpteNumerator_;
      denominator = smpteDenominator_;
    } else {
      // upper_bound finds the first segment that starts after tick, so the one before it applies;
      // a tick exactly on a tempo change uses the new segment. Stepping back is valid because the
      // first segment starts at 0 and is never the result.
      auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                                 [](std::uint64_t t, const Segment& s) { return t < s.tick; });
      --it;
      // microseconds * division, then to archive ticks.
      const Wide scaled = it->scaled + Wide{tick - it->tick} * it->tempo;
      numerator = scaled * kTicksPerQuarter;
      denominator = Wide{division_} * kMicrosecondsPerQuarter;
    }
    // Real songs stay far inside 64 bits, where the division is much cheaper.
    const Wide dividend = 2 * numerator + denominator;
    const Wide divisor = 2 * denominator;
    if ((dividend >> 64) == 0 && (divisor >> 64) == 0) {
      const std::uint64_t rounded =
          static_cast<std::uint64_t>(dividend) / static_cast<std::uint64_t>(divisor);
      return std::min<std::uint64_t>(rounded, 0xFFFFFFFFU);
    }
    const Wide rounded = dividend / divisor;
    return rounded > Wide{0xFFFFFFFFU} ? 0xFFFFFFFFU : static_cast<std::uint64_t>(rounded);
  }

 private:
  struct Segment {
    std::uint64_t tick;
    Wide scaled;  // sum of ticks * tempo up to tick: microseconds * division
    std::uint32_t tempo;
  };
  std::uint16_t division_;
  std::vector<Segment> segments_;
  Wide smpteNumerator_ = 0;
  Wide smpteDenominator_ = 1;
};

// A view into the event's own bytes, valid only while the parsed file lives and is not changed.
std::string_view textOf(const MidiEvent& e) {
  return {reinterpret_cast<const char*>(e.data.data()), e.data.size()};
}

// A name or title shown in the report: UTF-8 as it is, anything else as Latin-1.
std::string displayText(std::string_view bytes) {
  // Trailing spaces and NULs and leading spaces are cut; a text of nothing else becomes empty.
  std::string text = isValidUtf8(bytes)
                         ? std::string(bytes)
                         : encodeUtf8(decodeLyricBytes(bytes, LyricTextEncoding{LyricSourceEncoding::kLatin1, {}}));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

// A lyric event kept until the encoding is known. The tick is already in archive time, and karaoke
// says whether a leading slash or backslash is a line mark or plain text.
struct Syllable {
  std::uint32_t tick;
  std::string_view bytes;
  bool karaoke;
};

// Lyric syllables to lyric records, one per character, each line ended by
// a 0x0D at the time of its last character.
class LyricWriter {
 public:
  LyricWriter(SongRecords& records, PackReport& report) : records_(records), report_(report) {}

  // Splits the text at line ends and passes each piece on with the same tick. Only one leading
  // karaoke mark is removed. "\r\n" gives two breaks around an empty piece, which still end the
  // line once, as breaks only set a flag.
  void syllable(std::uint32_t tick, std::u32string_view text, bool karaoke) {
    if (karaoke && !text.empty() && (text.front() == U'/' || text.front() == U'\\')) {
      breakLine();
      text.remove_prefix(1);
    }
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = start;
      while (end < text.size() && text[end] != U'\r' && text[end] != U'\n') ++end;
      characters(tick, text.substr(start, end - start));
      if (end == text.size()) break;
      breakLine();
      start = end + 1;
    }
  }

  // Must be called once after the last syllable: a line is otherwise closed only when the next one
  // begins, so the last would lack its 0x0D.
  void finish() {
    if (lineHasText_) endLine();
  }

 private:
  // The break waits until another character is actually placed. Repeated breaks thus collapse into
  // one and a break before any text vanishes: "\Hel", "lo", "/world" gives Hello, one 0x0D at the
  // time of "lo", then world.
  void breakLine() { breakPending_ = true; }

  // Call only when lineHasText_ is set; lastTick_ is then the time of a character in this line.
  void endLine() {
    records_.addLyric(lastTick_, kLineBreakCode);
    ++report_.lyricLines;
    lineHasText_ = false;
  }

  void characters(std::uint32_t tick, std::u32string_view text) {
    if (text.empty()) return;
    // Cleared for each piece, so a piece with several late characters is listed once, while two
    // late pieces of one syllable are listed separately.
    unplacedNoted_ = false;
    ArchiveText codes = archiveCodesFor(text);
    for (const auto& [character, count] : codes.missing) {
      report_.missingCharacters[character] += count;
    }
    for (const std::uint8_t code : codes.codes) {
      // Skipping before the break is handled leaves breakPending_ set, so no line end is written
      // for text that was not placed; finish still closes the line before it.
      if (tick > kMaxLyricTick) {
        if (!unplacedNoted_) report_.unplacedWords.push_back(encodeUtf8(text));
        unplacedNoted_ = true;
        continue;
      }
      if (breakPending_ && lineHasText_) endLine();
      breakPending_ = false;
      records_.addLyric(tick, code);
      lineHasText_ = true;
      lastTick_ = tick;
    }
  }

  SongRecords& records_;
  PackReport& report_;
  bool lineHasText_ = false;
  bool breakPending_ = false;
  bool unplacedNoted_ = false;  // this syllable is in unplacedWords already
  std::uint32_t lastTick_ = 0;
};

}  // namespace

// On failure error holds the message; on success it is left untouched.
std::optional<PackedSong> packMidiFile(ByteSpan file, const PackOptions& options,
                                       std::string& error) {
  MidiReadError readError;
  const auto midi = readMidiFile(file, MidiReadMode::kTolerant, readError);
  if (!midi) {
    error = readError.message;
    return std::nullopt;
  }
  if (midi->format == 2) {
    error = "format 2 (independent sequences in one file) cannot become one song";
    return std::nullopt;
  }
  PackedSong song;
  // A reference into song, so everything counted here and in LyricWriter lands in the returned
  // value.
  PackReport& report = song.report;
  report.warnings = midi->warnings;
  const ArchiveClock clock(*midi);

  // Where the lyrics come from.
  bool hasLyricEvents = false;
  bool hasHeaders = false;
  // Counts non-empty text events per track, leaving out "@" lines. Labels count too: a track with
  // "Words", "\Hel", "lo" and "/world" scores 4.
  std::vector<std::size_t> syllableCounts(midi->tracks.size(), 0);
  for (std::size_t t = 0; t < midi->tracks.size(); ++t) {
    for (const MidiEvent& e : midi->tracks[t].events) {
      if (e.status != 0xFF) continue;
      if (e.metaType == kMetaLyric) hasLyricEvents = true;
      if (e.metaType != kMetaText || e.data.empty()) continue;
      if (e.data[0] == '@') {
        hasHeaders = true;
      } else {
        ++syllableCounts[t];
      }
    }
  }
  // One lyric event in any track turns karaoke handling off for the whole file; its text events
  // are then counted as dropped.
  const bool karaoke = !hasLyricEvents && hasHeaders;
  // The first track with the most syllables sings.
  std::size_t sungTrack = 0;
  // Strictly greater, so a tie keeps the lower track.
  for (std::size_t t = 1; t < syllableCounts.size(); ++t) {
    if (syllableCounts[t] > syllableCounts[sungTrack]) sungTrack = t;
  }
  // A text that repeats its track's name labels the track; it is not sung.
  std::vector<std::string_view> trackNames(midi->tracks.size());
  // Keeps the first non-empty name of each track. A track without one keeps an empty view, which
  // only an empty text can equal.
  for (std::size_t t = 0; t < midi->tracks.size(); ++t) {
    for (const MidiEvent& e : midi->tracks[t].events) {
      if (e.status == 0xFF && e.metaType == kMetaTrackName && trackNames[t].empty()) {
        trackNames[t] = textOf(e);
      }
    }
  }
  report.lyricSource = hasLyricEvents ? "lyric events" : karaoke ? "karaoke text events" : "none";

  // Tracks merged in time order; at one time, by track, then by the order
  // within the track (each track's events are in time order already). The
  // buffers stay with the thread: a run packs many songs, and fresh large
  // buffers for each would cost more than the merge.
  struct Merged {
    std::uint64_t tick;  // the event's, kept beside it for the merge
    const MidiEvent* event;
    std::size_t track;
  };
  // clear drops the previous song's pointers, which no longer point at live events, but keeps the
  // capacity.
  thread_local std::vector<Merged> merged;
  merged.clear();
  std::uint64_t endTick = 0;
  {
    const auto earlier = [](const MidiEvent& x, const MidiEvent& y) { return x.tick < y.tick; };
    bool inOrder = true;
    std::size_t total = 0;
    for (const MidiTrack& track : midi->tracks) {
      // Pairwise merging is correct only if each track is sorted by itself; a single unsorted
      // track sends the whole file to the stable sort below.
      inOrder = inOrder && std::is_sorted(track.events.begin(), track.events.end(), earlier);
      total += track.events.size();
      endTick = std::max(endTick, track.endTick);
    }
    merged.reserve(total);
    if (inOrder) {
      // The tracks one after another, then adjacent runs merged pairwise
      // until one is left: std::merge puts the first run's events first at
      // one tick, and the first run always holds the lower tracks.
      thread_local std::vector<Merged> spare;
      // Run i occupies bounds[i] up to bounds[i + 1]. Empty tracks add no bound, so there are no
      // empty runs, and a file without events leaves a single bound and skips the loop.
      std::vector<std::size_t> bounds{0};
      for (std::size_t t = 0; t < midi->tracks.size(); ++t) {
        for (const MidiEvent& e : midi->tracks[t].events) merged.push_back({e.tick, &e, t});
        if (!midi->tracks[t].events.empty()) bounds.push_back(merged.size());
      }
      const auto byTick = [](const Merged& x, const Merged& y) { return x.tick < y.tick; };
      // Each round roughly halves the runs: five become three, then two, then one.
      while (bounds.size() > 2) {
        // std::merge may not write over its input, hence the second buffer. Its size must match
        // exactly, because after the swap it is the list being walked.
        spare.resize(merged.size());
        std::vector<std::size_t> joined{0};
        std::size_t i = 0;
        for (; i + 2 < bounds.size(); i += 2) {
          std::merge(merged.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
                     merged.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]),
                     merged.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]),
                     merged.begin() + static_cast<std::ptrdiff_t>(bounds[i + 2]),
                     spare.begin() + static_cast<std::ptrdiff_t>(bounds[i]), byTick);
          joined.push_back(bounds[i + 2]);
        }
        // With an odd number of runs the last has no partner. It must still be copied, or the swap
        // would lose it.
        if (i + 1 < bounds.size()) {
          std::copy(merged.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
                    merged.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]),
                    spare.begin() + static_cast<std::ptrdiff_t>(bounds[i]));
          joined.push_back(bounds[i + 1]);
        }
        merged.swap(spare);
        bounds = std::move(joined);
      }
    } else {
      // Appending in track order before a stable sort gives the same tie order as the merge.
      for (std::size_t t = 0; t < midi->tracks.size(); ++t) {
        for (const MidiEvent& e : midi->tracks[t].events) merged.push_back({e.tick, &e, t});
      }
      std::stable_sort(merged.begin(), merged.end(), [](const Merged& x, const Merged& y) {
        return x.tick < y.tick;
      });
    }
  }

  SongRecords records;
  std::vector<Syllable> syllables;
  // All lyric bytes joined, as a single syllable is often too short to tell encodings apart.
  std::string lyricBytes;
  std::vector<std::string_view> unsung;
  std::string title;
  // The notes sounding on each channel and key, oldest first (from head on).
  struct Sounding {
    std::vector<std::pair<std::size_t, std::uint32_t>> notes;  // handle, start tick
    std::size_t head = 0;
  };
  // One queue for each channel and key, at channel * 128 + key. The vector outlives the call, so
  // notes left open by the previous song are cleared first.
  thread_local std::vector<Sounding> sounding(16 * 128);
  for (Sounding& queue : sounding) {
    queue.notes.clear();
    queue.head = 0;
  }
  for (const Merged& m : merged) {
    const MidiEvent& e = *m.event;
    const std::uint64_t archiveTick = clock.toArchive(e.tick);
    if (e.status == 0xFF) {
      // In a karaoke file a header counts as such in any track, not just the sung one, so it must
      // be tested before the lyric branch.
      const bool header = karaoke && e.metaType == kMetaText && !e.data.empty() && e.data[0] == '@';
      const bool lyric = hasLyricEvents ? e.metaType == kMetaLyric
                                        : karaoke && e.metaType == kMetaText &&
                                              (header || (m.track == sungTrack &&
                                                          textOf(e) != trackNames[m.track]));
      if (header) {
        // The first "@T" line with text after the two marker characters wins; later ones are only
        // counted.
        if (title.empty() && e.data.size() > 2 && e.data[1] == 'T') title = textOf(e).substr(2);
        ++report.dropped["karaoke header"];
      } else if (lyric) {
        // Lyrics skip the event limit further down, since LyricWriter applies its own.
        syllables.push_back({static_cast<std::uint32_t>(std::min<std::uint64_t>(archiveTick, 0xFFFFFFFFU)),
                             textOf(e), karaoke});
        lyricBytes += textOf(e);
      } else if (e.metaType == kMetaTempo) {
        // Used by the clock.
      } else if (karaoke && e.metaType == kMetaText) {
        unsung.push_back(textOf(e));
      } else {
        // The name is counted as dropped even when it becomes the title, because no archive record
        // holds it.
        if (e.metaType == kMetaTrackName && m.track == 0 && title.empty() && !karaoke) {
          title = textOf(e);
        }
        ++report.dropped[metaEventName(e.metaType)];
      }
      continue;
    }
    // A note-off out here is dropped as well, so its note stays open and is ended at songEnd,
    // which is capped at the same limit.
    if (archiveTick > kMaxEventTick) {
      ++report.dropped["event past the archive's last tick"];
      continue;
    }
    const auto tick = static_cast<std::uint32_t>(archiveTick);
    if (e.status == 0xF0) {
      Bytes message = {0xF0};
      message.insert(message.end(), e.data.begin(), e.data.end());
      // A message without data also ends up as F0 F7, so there are always two bytes for the range
      // below to step inside.
      if (message.back() != 0xF7) message.push_back(0xF7);
      // Between F0 and the final F7 only data bytes may stand; a second F7 in the middle rejects
      // the message too.
      const bool clean = std::all_of(message.begin() + 1, message.end() - 1,
                                     [](std::uint8_t b) { return b < 0x80; });
      if (clean) {
        records.addSystem(tick, std::move(message));
        ++report.systemRecords;
      } else {
        ++report.dropped["system exclusive with a byte above 0x7F"];
      }
      continue;
    }
    if (e.status == 0xF7) {
      ++report.dropped["sysex escape (F7)"];
      continue;
    }
    // The mask keeps the key below 128 so that it cannot reach into the next channel's queues.
    const std::size_t key = static_cast<std::size_t>(e.channel()) * 128 + (e.data[0] & 0x7FU);
    switch (e.kind()) {
      case 0x90:
        if (e.data[1] != 0) {
          sounding[key].notes.emplace_back(records.addNote(tick, e.channel(), e.data[0], e.data[1]), tick);
          ++report.notes;
          break;
        }
        [[fallthrough]];  // velocity 0: a note-off
      case 0x80: {
        // The oldest open note ends first: note-ons at 10 and 20 with note-offs at 30 and 50 last
        // 20 and 30 ticks.
        Sounding& queue = sounding[key];
        if (queue.head == queue.notes.size()) {
          ++report.dropped["note-off without note-on"];
          break;
        }
        const auto [handle, start] = queue.notes[queue.head];
        // Cannot wrap below zero: events come in time order and the clock keeps that order.
        records.setNoteDuration(handle, tick - start);
        // Advancing head avoids erasing from the front; once all notes are paired the queue starts
        // over and reuses its storage.
        if (++queue.head == queue.notes.size()) {
          queue.notes.clear();
          queue.head = 0;
        }
        break;
      }
      case 0xA0: ++report.dropped["key pressure"]; break;
      default:
        // Program change and channel pressure carry one data byte, so the second is passed as 0.
        records.addChannelEvent(tick, e.status, e.data[0], e.data.size() > 1 ? e.data[1] : 0);
        ++report.channelEvents;
        break;
    }
  }
  const auto songEnd = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(clock.toArchive(endTick), kMaxEventTick));
  for (const Sounding& queue : sounding) {
    // Notes before head already have their durations. The comparison below keeps the unsigned
    // difference from wrapping if a note starts after the computed end.
    for (std::size_t i = queue.head; i < queue.notes.size(); ++i) {
      const auto [handle, start] = queue.notes[i];
      records.setNoteDuration(handle, songEnd >= start ? songEnd - start : 0);
      ++report.unendedNotes;
    }
  }

  // Has to wait until the walk has gathered lyricBytes. The encoding chosen is used for the
  // syllables, the unsung texts and a karaoke title alike.
  report.lyricEncoding = options.lyricEncoding.kind == LyricSourceEncoding::kAuto
                             ? detectLyricEncoding(lyricBytes)
                             : options.lyricEncoding;
  LyricWriter lyrics(records, report);
  for (const Syllable& s : syllables) {
    lyrics.syllable(s.tick, decodeLyricBytes(s.bytes, report.lyricEncoding), s.karaoke);
  }
  lyrics.finish();
  for (const std::string_view text : unsung) {
    report.unsungTexts.push_back(encodeUtf8(decodeLyricBytes(text, report.lyricEncoding)));
  }
  // The converter reads one lyric record even from an empty part.
  if (records.lyricCount() == 0) records.addLyric(0, kLineBreakCode);

  // A karaoke title comes from the same kind of text event as the words, so it shares their
  // encoding; a track name is judged on its own bytes.
  if (karaoke && !title.empty()) {
    report.title = encodeUtf8(decodeLyricBytes(title, report.lyricEncoding));
    while (!report.title.empty() && report.title.back() == ' ') report.title.pop_back();
  } else {
    report.title = displayText(title);
  }

  // Nothing may be added to records or given a duration after this: the two parts and the figures
  // copied below come from this call.
  SongParts parts = records.build();
  // Likewise one event record: an empty system record makes no event.
  if (parts.eventPart.empty()) parts.eventPart = {0, 0, 0xF7};
  report.clampedNotes = parts.clampedNotes;
  report.bridges = parts.bridges;
  report.lyricRecords = parts.lyricRecords;
  report.lastTick = parts.lastTick;
  song.lyricPart = std::move(parts.lyricPart);
  song.eventPart = std::move(parts.eventPart);
  return song;
}

}  // namespace zum
