/*
 * Compiles a line-based song text into lyric and event records. Each line is split into tokens,
 * and the first token picks a handler that checks its fields and adds records to one shared
 * builder. A handler reports a problem through fail, which keeps the first message; the line loop
 * stops as soon as one is set. Once all lines are through, the closing step checks that a song
 * number, a lyric and an event were seen and builds the two parts. The compiler gathers state as
 * it goes, so one object serves one text.
 */
#include "demo_song.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "common/utf8.h"
#include "packer/lyric_text.h"
#include "packer/song_records.h"

namespace zum {
namespace {

constexpr std::uint8_t kSpaceCode = 0x20;

// The tokens are views into line, so the text they come from must outlive them. Blank lines and
// pure comment lines give an empty list. For example, 'note 0 1 24 100 F#4 # high' gives six
// tokens: the sharp stays and the comment goes.
std::vector<std::string_view> tokensOf(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) break;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    const std::string_view token = line.substr(at, end - at);
    // A token that starts with '#' opens a comment; inside a token (F#4) it
    // is a sharp.
    if (token.front() == '#') break;
    tokens.push_back(token);
    at = end;
  }
  return tokens;
}

// Reads one song file line by line; the first error found wins.
class SongCompiler {
 public:
  explicit SongCompiler(const std::string& fileName) : fileName_(fileName) {}

  std::optional<DemoSong> compile(std::string_view text, std::string& error) {
    std::size_t start = 0;
    // Without a final newline the last line runs to the end of the text, and start then lands one
    // past it, which ends the loop. A final newline adds no extra line to the count.
    while (start < text.size() && error_.empty()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_;
      compileLine(tokensOf(line));
      start = end + 1;
    }
    if (error_.empty()) finish();
    if (!error_.empty()) {
      error = error_;
      return std::nullopt;
    }
    return song_;
  }

 private:
  // Callers may go on after a failure, since later messages are dropped. The result is always
  // false, so a bool check can return it directly. A negative line means the line being compiled.
  bool fail(const std::string& message, int line = -1) {
    if (error_.empty()) {
      error_ = fileName_ + ":" + std::to_string(line < 0 ? line_ : line) + ": " + message;
    }
    return false;
  }

  // A decimal integer in min..max; what names the field in messages.
  std::optional<std::int64_t> integer(std::string_view token, std::int64_t min, std::int64_t max,
                                      const char* what) {
    std::int64_t value = 0;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    // from_chars takes a minus sign but no plus sign, so a leading plus is skipped by hand.
    if (!token.empty() && token.front() == '+') ++first;
    const auto [end, status] = std::from_chars(first, last, value);
    // The whole token must be used up, so '12x' fails here, and so does a number too big for 64
    // bits.
    if (status != std::errc() || end != last || first == last) {
      fail(std::string(what) + " '" + std::string(token) + "' is not a whole number");
      return std::nullopt;
    }
    if (value < min || value > max) {
      fail(std::string(what) + " " + std::to_string(value) + " is out of range " +
           std::to_string(min) + ".." + std::to_string(max));
      return std::nullopt;
    }
    return value;
  }

  std::optional<std::uint8_t> byteField(std::string_view token, std::int64_t min,
                                        std::int64_t max, const char* what) {
    const auto value = integer(token, min, max, what);
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
  }

  // A key as a MIDI note number or a name: C4 is 60, F#4 66, Bb3 58, C-1 0.
  std::optional<std::uint8_t> key(std::string_view token) {
    if (token.empty() || token.front() < 'A' || token.front() > 'Z') {
      return byteField(token, 0, 127, "key");
    }
    const auto badName = [&] {
      fail("key '" + std::string(token) + "' is neither a note number nor a name like C4, F#4, Bb3");
      return std::nullopt;
    };
    if (token.front() > 'G') return badName();
    constexpr int kSemitones[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    int semitone = kSemitones[token.front() - 'A'];
    std::string_view rest = token.substr(1);
    if (!rest.empty() && (rest.front() == '#' || rest.front() == 'b')) {
      semitone += rest.front() == '#' ? 1 : -1;
      rest.remove_prefix(1);
    }
    int octave = 0;
    const auto [end, status] = std::from_chars(rest.data(), rest.data() + rest.size(), octave);
    if (rest.empty() || status != std::errc() || end != rest.data() + rest.size()) {
      return badName();
    }
    // Octave -1 starts at note 0, hence the plus one. Bb3 gives 11 - 1 = 10 and (3 + 1) * 12 + 10
    // = 58. G9 gives 127, the top; G#9 would be 128 and Cb-1 would be -1, so the number is checked
    // as well as the octave.
    const int number = (octave + 1) * 12 + semitone;
    if (octave < -1 || octave > 9 || number < 0 || number > 127) {
      fail("key " + std::string(token) + " is outside the MIDI range C-1..G9");
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(number);
  }


  bool expectCount(const std::vector<std::string_view>& t, std::size_t count, const char* usage) {
    if (t.size() == count) return true;
    return fail(std::string("expected: ") + usage);
  }

  void compileLine(const std::vector<std::string_view>& t) {
    if (t.empty()) return;
    const std::string_view directive = t[0];
    if (directive == "song") {
      if (!expectCount(t, 2, "song NUMBER")) return;
      // Lines count from 1, so a numberLine of 0 means that no song directive has been seen.
      if (song_.numberLine != 0) {
        fail("a second song directive (the first is on line " + std::to_string(song_.numberLine) +
             ")");
        return;
      }
      const auto number = integer(t[1], 1, 65536, "song number");
      if (!number) return;
      song_.number = static_cast<std::uint32_t>(*number);
      song_.numberLine = line_;
    } else if (directive == "title") {
      song_.title.clear();
      for (std::size_t i = 1; i < t.size(); ++i) {
        if (i > 1) song_.title += ' ';
        song_.title += t[i];
      }
    } else if (directive == "lyric") {
      lyricLine(t);
    } else if (directive == "note" || directive == "chord") {
      notes(t, directive == "chord");
    } else if (directive == "program") {
      if (!expectCount(t, 4, "program TICK CHANNEL PROGRAM")) return;
      // A program change has one data byte, so the second is passed as 0. A bad program number
      // arrives as none, and channelEvent then adds nothing, the message being set already.
      channelEvent(t, 0xC0, 0, byteField(t[3], 0, 127, "program"), std::uint8_t{0});
    } else if (directive == "control") {
      if (!expectCount(t, 5, "control TICK CHANNEL CONTROLLER VALUE")) return;
      const auto controller = byteField(t[3], 0, 127, "controller");
      if (!controller) return;
      channelEvent(t, 0xB0, 0, controller, byteField(t[4], 0, 127, "controller value"));
    } else if (directive == "pressure") {
      if (!expectCount(t, 4, "pressure TICK CHANNEL VALUE")) return;
      channelEvent(t, 0xD0, 0, byteField(t[3], 0, 127, "pressure"), std::uint8_t{0});
    } else if (directive == "bend") {
      if (!expectCount(t, 4, "bend TICK CHANNEL VALUE")) return;
      const auto value = integer(t[3], -8192, 8191, "bend");
      if (!value) return;
      // MIDI bends are 14 bits wide with the centre at 8192, sent low seven bits first. A bend of
      // 0 becomes 8192, so the bytes are 0x00 and 0x40; 8191 becomes 16383, so both are 0x7F.
      const auto raw = static_cast<std::uint32_t>(*value + 8192);
      channelEvent(t, 0xE0, 0, static_cast<std::uint8_t>(raw & 0x7F),
                   static_cast<std::uint8_t>(raw >> 7));
    } else {
      fail("unknown directive '" + std::string(directive) +
           "' (expected song, title, lyric, note, chord, program, control, pressure or bend)");
    }
  }

  // t[1] is the tick and t[2] the channel of every event directive.
  void channelEvent(const std::vector<std::string_view>& t, std::uint8_t kind,
                    std::uint8_t duration, std::optional<std::uint8_t> data1,
                    std::optional<std::uint8_t> data2) {
    if (!data1 || !data2) return;
    const auto tick = integer(t[1], 0, kMaxEventTick, "tick");
    if (!tick) return;
    const auto channel = byteField(t[2], 0, 15, "channel");
    if (!channel) return;
    const auto at = static_cast<std::uint32_t>(*tick);
    const auto status = static_cast<std::uint8_t>(kind | *channel);
    // Kind 0x00 stands for a note, which takes its channel and duration as separate values. The
    // other kinds are the high half of a status byte: 0xB0 on channel 3 gives 0xB3.
    if (kind == 0x00) {
      records_.addNote(at, *channel, *data1, *data2, duration);
    } else {
      records_.addChannelEvent(at, status, *data1, *data2);
    }
    hasEvents_ = true;
  }

  void notes(const std::vector<std::string_view>& t, bool chord) {
    // The directive and four fields make five tokens, so a note has exactly six and a chord, with
    // at least two keys, seven or more.
    if (chord ? t.size() < 7 : t.size() != 6) {
      fail(chord ? "expected: chord TICK CHANNEL DURATION VELOCITY KEY KEY..."
                 : "expected: note TICK CHANNEL DURATION VELOCITY KEY");
      return;
    }
    const auto duration = byteField(t[3], 0, 255, "duration");
    if (!duration) return;
    // A note-on with velocity 0 means note-off to every MIDI reader.
    const auto velocity = byteField(t[4], 1, 127, "velocity");
    if (!velocity) return;
    for (std::size_t i = 5; i < t.size(); ++i) {
      const auto number = key(t[i]);
      if (!number) return;
      // Each key of a chord becomes a note of its own with the same tick, channel, duration and
      // velocity. The tick and channel are parsed again for every key, so the check that follows
      // stops at the first bad one.
      channelEvent(t, 0x00, *duration, number, velocity);
      if (!error_.empty()) return;
    }
  }

  void lyricLine(const std::vector<std::string_view>& t) {
    // Tick and syllable pairs after the directive make the count odd; an even count means a tick
    // without its syllable.
    if (t.size() < 3 || t.size() % 2 == 0) {
      fail("expected: lyric TICK SYLLABLE [TICK SYLLABLE ...]");
      return;
    }
    for (std::size_t i = 1; i < t.size(); i += 2) {
      const auto tick = integer(t[i], 0, kMaxLyricTick, "lyric tick");
      if (!tick) return;
      const auto at = static_cast<std::uint32_t>(*tick);
      // lastLyricTick_ carries over from line to line, so the order holds for the whole file.
      // Equal ticks are allowed.
      if (at < lastLyricTick_) {
        fail("syllable '" + std::string(t[i + 1]) + "' at tick " + std::to_string(at) +
             " comes before the previous one (tick " + std::to_string(lastLyricTick_) +
             "); lyrics must be written in time order");
        return;
      }
      const auto codes = syllableCodes(t[i + 1]);
      if (!codes) return;
      // The space goes after the previous syllable, at its time, so a line
      // shows as words separated by single spaces.
      if (i > 1) appendLyric(kSpaceCode, lastLyricTick_);
      lastLyricTick_ = at;
      for (const std::uint8_t code : *codes) appendLyric(code, at);
    }
    // 'lyric 0 La 24 la' thus gives 'La' and a space at tick 0, then 'la' and the line break at
    // tick 24.
    appendLyric(kLineBreakCode, lastLyricTick_);
    hasLyrics_ = true;
  }

  void appendLyric(std::uint8_t code, std::uint32_t time) { records_.addLyric(time, code); }

  // The archive codes of a syllable's characters. A base letter and the
  // combining marks after it are looked up together, so a decomposed letter
  // is reported whole.
  std::optional<Bytes> syllableCodes(std::string_view syllable) {
    const auto characters = decodeUtf8(syllable);
    if (!characters) {
      fail("syllable '" + std::string(syllable) + "' is not valid UTF-8");
      return std::nullopt;
    }
    for (const char32_t c : *characters) {
      if (c < 0x20 || c == 0x7F) {
        fail("syllable '" + std::string(syllable) + "' holds a control character");
        return std::nullopt;
      }
    }
    ArchiveText text = archiveCodesFor(*characters);
    if (!text.missing.empty()) {
      // Only the first entry is reported. A key of several code points is a letter with its
      // combining marks, which earns the hint below.
      const std::u32string& missing = text.missing.begin()->first;
      std::string message = "'" + encodeUtf8(missing) + "' (" + codePointNames(missing) +
                            ") in syllable '" + std::string(syllable) +
                            "' has no archive lyric code";
      if (missing.size() > 1) message += " (write letters precomposed)";
      fail(message);
      return std::nullopt;
    }
    return std::move(text.codes);
  }

  void finish() {
    // What is missing is reported at the end of the file.
    const int lastLine = std::max(line_, 1);
    if (song_.numberLine == 0) {
      fail("no 'song NUMBER' line", lastLine);
      return;
    }
    if (!hasLyrics_) {
      fail("no 'lyric' line", lastLine);
      return;
    }
    if (!hasEvents_) {
      fail("no events (note, chord, program, control, pressure or bend)", lastLine);
      return;
    }
    const SongParts parts = records_.build();
    song_.lyricPart = parts.lyricPart;
    song_.eventPart = parts.eventPart;
    song_.lastTick = parts.lastTick;
  }

  // A reference, so the caller's string must outlive the compiler.
  const std::string& fileName_;
  int line_ = 0;
  std::string error_;
  DemoSong song_;
  SongRecords records_;
  std::uint32_t lastLyricTick_ = 0;
  bool hasLyrics_ = false;
  bool hasEvents_ = false;
};

}  // namespace

std::optional<DemoSong> compileDemoSong(std::string_view text, const std::string& fileName,
                                        std::string& error) {
  return SongCompiler(fileName).compile(text, error);
}

}  // namespace zum
