/*
 * Turns a song's lyric records into MIDI meta events or into LRC text. One walk reads the raw
 * buffer and serves the per-character layout, the title line and the console output; the other
 * reads runs of records already gathered as pieces and serves the syllable, karaoke and LRC
 * layouts. Event layouts write through a MetaEventWriter, which turns absolute ticks into deltas,
 * so times must reach it in rising order. The charset is created before a slot is touched, so a
 * bad encoding name leaves the tracks as they were. Console output follows the events and is built
 * only when the console keeps it.
 */
#include "lyrics/lyric_layout.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "lyrics/lyric_charset.h"
#include "lyrics/lyric_track.h"
#include "lyrics/lyric_unicode.h"

namespace zum {
namespace {

constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kMetaEvent = 0xFF;
constexpr std::uint8_t kTextMetaType = 0x01;
constexpr std::uint8_t kTrackNameMetaType = 0x03;

bool isLineBreak(std::uint8_t code) { return code == kLineBreakCode || code == kLineFeed; }

// Codes below the blank other than the line breaks carry no text.
bool isText(std::uint8_t code) { return code >= 0x20; }

// A view, not a copy: the text must outlive the use of the span.
ByteSpan bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Calls visit(code, time) for every record below expectedLength, time being
// the record's place in ticks: its own time, or the time of the last timed
// record when it has none or its time went back.
template <typename Visit>
void forEachRecord(ByteSpan buffer, std::int32_t expectedLength, Visit&& visit) {
  // A negative length would turn into a huge size_t in the cast, so it counts as 0 and nothing is
  // visited.
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  std::uint32_t time = 0;
  for (std::size_t offset = 0; offset < end; offset += kLyricRecordSize) {
    // The time is stored low byte first: bytes 0x2C 0x01 are 300 ticks.
    const std::uint32_t recordTime = std::uint32_t{byteOrZero(buffer, offset + 2)} |
                                     (std::uint32_t{byteOrZero(buffer, offset + 3)} << 8);
    // Keeps the highest time so far: record times 5, 0, 3, 9 are visited as 5, 5, 5, 9.
    // MetaEventWriter::write depends on this never falling.
    if (recordTime > time) time = recordTime;
    visit(byteOrZero(buffer, offset), time);
  }
}

// Calls visit(time, codes, lineBreak) for every syllable: a run of records at
// one time, ended by a change of time or by a line break record (given as
// lineBreak, 0 when none; it is not among codes).
template <typename Visit>
void forEachSyllable(std::span<const LyricPiece> pieces, Visit&& visit) {
  for (const LyricPiece& piece : pieces) visit(piece.tick, ByteSpan(piece.codes), piece.lineBreak);
}

// Appends meta events to one slot, keeping the slot's time for the deltas.
class MetaEventWriter {
 public:
  // Creates the slot at once, so a lyric track exists even when no event follows. Deltas count
  // from tick 0, which fits a slot that has no events yet.
  MetaEventWriter(TrackTable& tracks, int slot) : data_(slotData(tracks, slot)) {}

  // The event's text is first then second. time is never below the time of
  // the event before.
  void write(std::uint32_t time, std::uint8_t type, ByteSpan first, ByteSpan second = {}) {
    // Events at ticks 10, 25 and 25 get deltas 10, 15 and 0. The subtraction is unsigned, so an
    // earlier time would wrap to an enormous delta.
    appendQuantity(time - time_);
    time_ = time;
    data_.push_back(kMetaEvent);
    data_.push_back(type);
    // One length covers both parts, so a reader sees a single text and the caller needn't join a
    // marker and a syllable first.
    appendQuantity(static_cast<std::uint32_t>(first.size() + second.size()));
    data_.insert(data_.end(), first.begin(), first.end());
    data_.insert(data_.end(), second.begin(), second.end());
  }

 private:
  static Bytes& slotData(TrackTable& tracks, int slot) {
    auto& entry = tracks.slots[static_cast<std::size_t>(slot)];
    // trackCount grows only when the slot is first filled; a second writer on the same slot
    // doesn't count it again.
    if (!entry) {
      entry.emplace();
      ++tracks.trackCount;
    }
    return entry->data;
  }

  void appendQuantity(std::uint32_t value) {
    // A MIDI variable-length quantity takes at most four bytes, seven bits in each: 200 becomes
    // 0x81 0x48.
    std::uint8_t quantity[4];
    const int count = encodeVarLen(value, quantity);
    data_.insert(data_.end(), quantity, quantity + count);
  }

  Bytes& data_;
  std::uint32_t time_ = 0;
};

// The first line with more than blanks, each code's text from textOf;
// blanks around it are dropped.
template <typename TextOf>
void firstLine(ByteSpan buffer, std::int32_t expectedLength, TextOf&& textOf, std::string& out) {
  std::string line;
  // Only the codes matter, and only up to the line's break: the records
  // after it are not read.
  const std::size_t end = expectedLength > 0 ? static_cast<std::size_t>(expectedLength) : 0;
  for (std::size_t offset = 0; offset < end; offset += kLyricRecordSize) {
    const std::uint8_t code = byteOrZero(buffer, offset);
    if (isLineBreak(code)) {
      // A line of blanks is thrown away and the search goes on: "  \r Em \r" gives "Em". A last
      // line without a break leaves the loop at its end and is trimmed below in the same way.
      if (line.find_first_not_of(' ') != std::string::npos) break;
      line.clear();
    } else if (isText(code)) {
      const auto text = textOf(code);
      line.append(reinterpret_cast<const char*>(text.data()), text.size());
    }
  }
  const auto first = line.find_first_not_of(' ');
  // With no such line, out keeps what the caller put in it; the callers here pass an empty string.
  if (first == std::string::npos) return;
  const auto last = line.find_last_not_of(' ');
  out.assign(line, first, last - first + 1);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The console text of the lyrics: UTF-8 letters, "\n" for a line break,
// "*XX*" for a code that stands for nothing.
std::string echoText(ByteSpan buffer, std::int32_t expectedLength) {
  std::string echo;
  // Only a first guess at the size; the string grows if the letters need more bytes.
  echo.reserve(expectedLength > 0 ? static_cast<std::size_t>(expectedLength) / 2 : 0);
  forEachRecord(buffer, expectedLength, [&](std::uint8_t code, std::uint32_t) {
    if (isLineBreak(code)) {
      echo.push_back('\n');
    } else if (lyricCodeToUnicode(code) == kNoLetter) {
      // The high four bits give the first digit and the low four the second, so 0x9F would show as
      // "*9F*". The array has no terminator, hence the append by size.
      const char marker[] = {'*', kHexDigits[code >> 4], kHexDigits[code & 0xF], '*'};
      echo.append(marker, sizeof marker);
    } else if (isText(code)) {
      echo.append(lyricCodeUtf8(code));
    }
  });
  return echo;
}

// One line per code met in the song that the charset had to substitute.
void reportSubstitutions(ByteSpan buffer, std::int32_t expectedLength,
                         const LyricCharset& charset, Console& console) {
  // seen keeps each code to one report and order keeps the codes in the sequence they were first
  // met. A code enters order once at most, so 256 places are enough.
  std::array<bool, 256> seen{};
  std::array<std::uint8_t, 256> order{};
  std::size_t count = 0;
  forEachRecord(buffer, expectedLength, [&](std::uint8_t code, std::uint32_t) {
    if (charset.substituted(code) && !seen[code]) {
      seen[code] = true;
      order[count++] = code;
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t code = order[i];
    const ByteSpan text = charset.text(code);
    // The charset's text is a span without a terminator, so its length is passed along. The
    // temporary string lives until the print call has returned.
    console.print("Lyric code 0x%02X (%s) has no form in %s: written as \"%.*s\"\n", code,
                  std::string(lyricCodeUtf8(code)).c_str(), charset.name().c_str(),
                  static_cast<int>(text.size()), reinterpret_cast<const char*>(text.data()));
  }
}

void writeCharacters(ByteSpan buffer, std::int32_t expectedLength, const LyricCharset& charset,
                     TrackTable& tracks) {
  MetaEventWriter writer(tracks, kLyricSlot);
  forEachRecord(buffer, expectedLength, [&](std::uint8_t code, std::uint32_t time) {
    const ByteSpan text = charset.text(code);
    // A code without text writes nothing and leaves the writer's time alone, so the next event's
    // delta spans the gap: with texts at 10 and 30 and an empty one at 20, the second delta is 20.
    if (!text.empty()) writer.write(time, kLyricMetaType, text);
  });
}

void writeSyllables(std::span<const LyricPiece> pieces, const LyricCharset& charset,
                    TrackTable& tracks) {
  MetaEventWriter writer(tracks, kLyricSlot);
  Bytes text;
  text.reserve(256);
  forEachSyllable(pieces,
                  [&](std::uint32_t time, ByteSpan codes, std::uint8_t lineBreak) {
                    text.clear();
                    for (const std::uint8_t code : codes) {
                      const ByteSpan bytes = charset.text(code);
                      text.insert(text.end(), bytes.begin(), bytes.end());
                    }
                    // The break is added as its own byte, without going through the charset. A
                    // piece holding only a break therefore still becomes an event.
                    if (lineBreak != 0) text.push_back(lineBreak);
                    if (!text.empty()) writer.write(time, kLyricMetaType, text);
                  });
}

void writeKaraoke(ByteSpan buffer, std::int32_t expectedLength, std::span<const LyricPiece> pieces,
                  const LyricCharset& charset, TrackTable& tracks) {
  MetaEventWriter header(tracks, kLyricSlot);
  header.write(0, kTextMetaType, bytesOf("@KMIDI KARAOKE FILE"));
  header.write(0, kTextMetaType, bytesOf("@V0100"));

  std::string title;
  // The title goes through the same charset as the words, so both are in one encoding. If no line
  // has text it stays empty and a bare "@T" is written.
  firstLine(buffer, expectedLength, [&](std::uint8_t code) { return charset.text(code); }, title);
  MetaEventWriter words(tracks, kKaraokeWordsSlot);
  words.write(0, kTrackNameMetaType, bytesOf("Words"));
  words.write(0, kTextMetaType, bytesOf("@LVIET"));
  words.write(0, kTextMetaType, bytesOf("@T"), bytesOf(title));

  // What the next written syllable begins, and so which marker it gets. It stays pending over
  // breaks and skipped blanks until a syllable is really written.
  enum class Start { kParagraph, kLine, kWithinLine };
  Start start = Start::kParagraph;
  bool lineHasText = false;
  Bytes text;
  text.reserve(256);
  forEachSyllable(pieces,
                  [&](std::uint32_t time, ByteSpan codes, std::uint8_t lineBreak) {
                    text.clear();
                    for (const std::uint8_t code : codes) {
                      if (!isText(code)) continue;
                      const ByteSpan bytes = charset.text(code);
                      text.insert(text.end(), bytes.begin(), bytes.end());
                    }
                    // Blanks before a line's first word are left out.
                    const bool blank = std::all_of(text.begin(), text.end(),
                                                   [](std::uint8_t byte) { return byte == ' '; });
                    // The emptiness test is needed by itself: all_of is true for an empty range,
                    // and inside a line that has text an empty syllable would otherwise pass.
                    if (!text.empty() && !(blank && !lineHasText)) {
                      const std::string_view marker = start == Start::kParagraph ? "\\"
                                                      : start == Start::kLine    ? "/"
                                                                                 : "";
                      words.write(time, kTextMetaType, bytesOf(marker), text);
                      start = Start::kWithinLine;
                      lineHasText = true;
                    }
                    // Handled after the text, because the break ends the line this syllable
                    // belongs to.
                    if (lineBreak != 0) {
                      // An empty line, or a line feed, ends the paragraph.
                      if (lineBreak == kLineFeed || !lineHasText) {
                        // With carriage returns as breaks, the lines "a", "b", an empty one and
                        // "c" come out as "\a", "/b" and "\c".
                        start = Start::kParagraph;
                      } else if (start != Start::kParagraph) {
                        start = Start::kLine;
                      }
                      lineHasText = false;
                    }
                  });
}

// value must be below 100, or the first character is no longer a digit; callers reduce it first.
void appendTwoDigits(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// Doubling the dividend and adding half the doubled divisor rounds halves up: 27 ticks are 458,752
// microseconds, or 45.88 hundredths, shown as "00:00.46". The product needs 64 bits, since it
// passes 32 bits above 4,681 ticks.
void appendLrcTime(std::string& out, std::uint32_t ticks) {
  // Hundredths of a second, rounded.
  const std::uint64_t hundredths =
      (std::uint64_t{ticks} * kMicrosecondsPerQuarter * 2 + kTicksPerQuarter * 10000) /
      (2 * kTicksPerQuarter * 10000);
  const auto minutes = static_cast<unsigned>(hundredths / 6000);
  // Minutes normally take two digits; a third goes in front from 100 on, so 125 minutes start with
  // "125:". One such digit serves up to 999 minutes.
  if (minutes >= 100) out.push_back(static_cast<char>('0' + minutes / 100));
  appendTwoDigits(out, minutes % 100);
  out.push_back(':');
  appendTwoDigits(out, static_cast<unsigned>(hundredths / 100 % 60));
  out.push_back('.');
  appendTwoDigits(out, static_cast<unsigned>(hundredths % 100));
}

}  // namespace

// Reads the pieces only for the layouts that use them; the per-character layout walks the buffer
// itself.
bool convertLyricsWithOptions(ByteSpan buffer, std::int32_t expectedLength, TrackTable& tracks,
                              Console& console, const LyricOptions& options) {
  const std::vector<LyricPiece> pieces =
      options.kar || options.syllables ? lyricPieces(buffer, expectedLength) : std::vector<LyricPiece>{};
  return convertLyricsWithOptions(buffer, expectedLength, pieces, tracks, console, options);
}

// buffer is needed beside pieces: the karaoke title and the console output come from it, so both
// must describe the same records.
bool convertLyricsWithOptions(ByteSpan buffer, std::int32_t expectedLength,
                              std::span<const LyricPiece> pieces, TrackTable& tracks,
                              Console& console, const LyricOptions& options) {
  const auto charset = LyricCharset::create(options);
  if (!charset) return false;
  // kar wins when syllables is set as well.
  if (options.kar) {
    writeKaraoke(buffer, expectedLength, pieces, *charset, tracks);
  } else if (options.syllables) {
    writeSyllables(pieces, *charset, tracks);
  } else {
    writeCharacters(buffer, expectedLength, *charset, tracks);
  }
  if (!console.discards()) {
    console.write(echoText(buffer, expectedLength));
    reportSubstitutions(buffer, expectedLength, *charset, console);
  }
  return true;
}

std::string lyricsToLrc(ByteSpan buffer, std::int32_t expectedLength, LrcMode mode) {
  if (mode == LrcMode::kNone) return {};
  return lyricsToLrc(lyricPieces(buffer, expectedLength), mode);
}

std::string lyricsToLrc(std::span<const LyricPiece> pieces, LrcMode mode) {
  std::string out;
  if (mode == LrcMode::kNone) return out;
  std::string line;
  std::uint32_t lineTime = 0;
  bool lineHasText = false;
  // Runs at each break and once more after the last syllable, for a line without a break. The
  // state is reset even when nothing is written, so a blank line leaves no trace in the next.
  const auto endLine = [&] {
    if (lineHasText) {
      line.erase(line.find_last_not_of(' ') + 1);
      out.push_back('[');
      appendLrcTime(out, lineTime);
      out.push_back(']');
      out += line;
      out.push_back('\n');
    }
    line.clear();
    lineHasText = false;
  };
  std::string syllable;
  forEachSyllable(pieces,
                  [&](std::uint32_t time, ByteSpan codes, std::uint8_t lineBreak) {
                    syllable.clear();
                    for (const std::uint8_t code : codes) {
                      if (isText(code)) syllable += lyricCodeUtf8(code);
                    }
                    std::size_t first = syllable.find_first_not_of(' ');
                    if (first == std::string::npos) {
                      if (lineHasText) line += syllable;  // blanks between words
                    } else {
                      if (!lineHasText) {
                        syllable.erase(0, first);  // blanks before the line's first word
                        // After the erase the word starts at 0, so the append of leading blanks
                        // below adds nothing.
                        first = 0;
                        lineTime = time;
                        lineHasText = true;
                      }
                      // Blanks leading a later syllable go before its time, so the stamp touches
                      // the word: " la" at tick 27 after "Em" gives "Em <00:00.46>la". In kLines
                      // mode the two appends simply add the whole syllable.
                      line.append(syllable, 0, first);
                      if (mode == LrcMode::kWords) {
                        line.push_back('<');
                        appendLrcTime(line, time);
                        line.push_back('>');
                      }
                      line.append(syllable, first);
                    }
                    if (lineBreak != 0) endLine();
                  });
  endLine();
  return out;
}

std::string firstLyricLine(ByteSpan buffer, std::int32_t expectedLength) {
  std::string line;
  // Uses the UTF-8 form of each code whatever encoding the output file has, unlike the karaoke
  // title.
  firstLine(buffer, expectedLength, [](std::uint8_t code) { return bytesOf(lyricCodeUtf8(code)); },
            line);
  return line;
}

std::string lrcTime(std::uint32_t ticks) {
  std::string text;
  appendLrcTime(text, ticks);
  return text;
}

}  // namespace zum
