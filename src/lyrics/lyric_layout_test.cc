/*
 * Checks the lyric layouts by building records, converting them and comparing the parsed meta
 * events, the console text or the LRC text with literals. words spells records in the archive's
 * manner, the fixture's convert runs the conversion into its own TrackTable, and metaEvents reads
 * a slot back into deltas, types and texts. The expected deltas are differences between record
 * times, so they also check how times are carried over. The last tests send every letter through
 * several encodings and back with iconv.
 */
#include "lyrics/lyric_layout.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "lyrics/lyric_track.h"
#include "lyrics/lyric_transcoder.h"
#include "iconv_text.h"
#include "lyric_part.h"

namespace zum {
namespace {


// Records spelling text (plain ASCII and the archive's letter codes as
// "\x.."), the first character of each word at the word's time, the rest at
// time 0, as the archive stores syllables.
std::vector<Record> words(std::initializer_list<std::pair<std::uint16_t, std::string>> timed) {
  std::vector<Record> records;
  for (const auto& [time, text] : timed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The zero times rely on the conversion carrying the last time forward. The cast keeps codes
      // from 0x80 up in range where char is signed.
      records.push_back({static_cast<std::uint8_t>(text[i]), i == 0 ? time : std::uint16_t{0}});
    }
  }
  return records;
}

struct MetaEvent {
  std::uint32_t delta;
  std::uint8_t type;
  std::string text;
  bool operator==(const MetaEvent&) const = default;
};

// Lets a failed comparison print readable events; the type is widened to int because a uint8_t
// would be printed as a character.
std::ostream& operator<<(std::ostream& out, const MetaEvent& e) {
  return out << "{" << e.delta << ", " << int{e.type} << ", \"" << e.text << "\"}";
}

// Reads a MIDI variable-length number and moves at past it: 81 00 gives 128. A byte without the
// high bit ends the number.
std::uint32_t readQuantity(const Bytes& data, std::size_t& at) {
  std::uint32_t value = 0;
  while (at < data.size()) {
    const std::uint8_t byte = data[at++];
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// A track of meta events only, as these layouts write it.
std::vector<MetaEvent> metaEvents(const TrackTable& tracks, int slot) {
  std::vector<MetaEvent> events;
  const auto& entry = tracks.slots[static_cast<std::size_t>(slot)];
  // A missing slot gives the same empty list as an empty track, so tests that care about the
  // difference look at the slot itself.
  if (!entry) return events;
  const Bytes& data = entry->data;
  std::size_t at = 0;
  while (at < data.size()) {
    MetaEvent event;
    event.delta = readQuantity(data, at);
    // No running status or other event kinds are handled: after each delta the byte must be FF.
    EXPECT_EQ(data.at(at), 0xFF);
    event.type = data.at(at + 1);
    at += 2;
    const std::uint32_t length = readQuantity(data, at);
    event.text.assign(reinterpret_cast<const char*>(data.data() + at), length);
    at += length;
    events.push_back(event);
  }
  EXPECT_EQ(at, data.size());
  return events;
}

LyricOptions options(LyricEncoding encoding, bool syllables = false, bool kar = false,
                     const std::string& iconvName = {}) {
  LyricOptions result;
  result.encoding = encoding;
  result.syllables = syllables;
  result.kar = kar;
  result.iconvName = iconvName;
  return result;
}

constexpr auto kUtf8 = LyricEncoding::kUtf8;
constexpr auto kVni = LyricEncoding::kVni;

// "Xuân về" / "phố núi", with the archive's codes: 0x83 â, 0x8B ề, 0x96 ố,
// 0xA3 ú.
const std::vector<Record> kTwoLines = words(
    {{10, "Xu\x83n "}, {20, "v\x8B\r"}, {40, "ph\x96 "}, {55, "n\xA3i"}, {55, "\r"}});

class LyricLayoutTest : public ::testing::Test {
 protected:
  // Each call appends to the fixture's tracks and console, so a second call in one test would add
  // to the first one's output.
  std::vector<MetaEvent> convert(const std::vector<Record>& records, const LyricOptions& options,
                                 int slot = kLyricSlot) {
    const Bytes part = lyricPart(records);
    EXPECT_TRUE(convertLyricsWithOptions(part, lengthOf(part), tracks, console, options));
    return metaEvents(tracks, slot);
  }

  TrackTable tracks;
  StringConsole console;
};

TEST_F(LyricLayoutTest, SyllablesAreRunsOfRecordsAtOneTime) {
  // The breaks join their words: the first has time 0 and takes 20, the second repeats 55. Times
  // 10, 20, 40 and 55 give the deltas 10, 10, 20 and 15.
  EXPECT_EQ(convert(kTwoLines, options(kUtf8, true)),
            (std::vector<MetaEvent>{{10, 5, "Xu\xC3\xA2n "},
                                    {10, 5, "v\xE1\xBB\x81\r"},
                                    {20, 5, "ph\xE1\xBB\x91 "},
                                    {15, 5, "n\xC3\xBAi\r"}}));
  EXPECT_EQ(console.text(), "Xu\xC3\xA2n v\xE1\xBB\x81\nph\xE1\xBB\x91 n\xC3\xBAi\n");
  EXPECT_EQ(tracks.trackCount, 1);
}

TEST_F(LyricLayoutTest, SyllablesInVniKeepTheTableBytes) {
  const auto events = convert(kTwoLines, options(kVni, true));
  ASSERT_EQ(events.size(), 4u);
  // In VNI the one code 0x83 becomes two bytes, the base letter "a" and a mark.
  EXPECT_EQ(events[0].text, "Xua\xE2n ");
  EXPECT_EQ(events[1].text, "ve\xE0\r");
}

// A time equal to the syllable's own joins it; a time that went back lands
// at the current time and joins it too; a line break at a later time is an
// event of its own; a line break at the syllable's time ends the syllable,
// so the next line starts a new one at the same time.
TEST_F(LyricLayoutTest, SyllableEdges) {
  // Traced: c is carried to 5 and joins "ab"; d at 9 is flushed by the break at 12, which then
  // stands alone with delta 3. The break closes the run, so "e" and its break form a new event at
  // the same tick, and "f" is flushed by the end of the song.
  EXPECT_EQ(convert({{'a', 5}, {'b', 5}, {'c', 3}, {'d', 9}, {0x0D, 12}, {'e', 12}, {0x0D, 12},
                     {'f', 12}},
                    options(kUtf8, true)),
            (std::vector<MetaEvent>{
                {5, 5, "abc"}, {4, 5, "d"}, {3, 5, "\r"}, {0, 5, "e\r"}, {0, 5, "f"}}));
}

TEST_F(LyricLayoutTest, CharactersInUtf8OneEventEachAndNothingForCodesWithoutLetter) {
  // The record at 20 writes no event, so "z" at 30 has a delta of 20, counted from the event at
  // 10. The final break has time 0 and stays at 30.
  EXPECT_EQ(convert({{0x5F, 10}, {0x8C, 20}, {'z', 30}, {0x0D, 0}}, options(kUtf8)),
            (std::vector<MetaEvent>{{10, 5, "\xC3\x81"}, {20, 5, "z"}, {0, 5, "\r"}}));
  EXPECT_EQ(console.text(), "\xC3\x81*8C*z\n");
}

TEST_F(LyricLayoutTest, NoRecordsGiveAnEmptyLyricTrack) {
  // The buffer has bytes, but the length passed is 0, so none of them may be read as a record.
  const Bytes part(10, 0);
  ASSERT_TRUE(convertLyricsWithOptions(part, 0, tracks, console, options(kUtf8, true)));
  // The slot must exist although nothing was written to it: the writer creates it when it is made.
  ASSERT_TRUE(tracks.slots[kLyricSlot].has_value());
  EXPECT_TRUE(tracks.slots[kLyricSlot]->data.empty());
  EXPECT_EQ(console.text(), "");
}

TEST_F(LyricLayoutTest, UnusableEncodingWritesNothing) {
  const Bytes part = lyricPart(kTwoLines);
  EXPECT_FALSE(convertLyricsWithOptions(part, lengthOf(part), tracks, console,
                                        options(LyricEncoding::kIconv, false, false, "NO-SUCH")));
  // The count shows that the encoding is refused before any slot is created.
  EXPECT_EQ(tracks.trackCount, 0);
  EXPECT_EQ(console.text(), "");
}

TEST_F(LyricLayoutTest, MissingLettersAreReportedOncePerSongAndWrittenAsTheirBase) {
  // 0xE3 occurs three times over two syllables, yet is reported once. 0xA0 has a form in
  // ISO-8859-1 and is not reported.
  const auto events = convert(words({{1, "\xE3\xE3\xA0"}, {2, "\xAE\xE3"}}),
                              options(LyricEncoding::kIconv, true, false, "ISO-8859-1"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "aa\xE1");
  EXPECT_EQ(events[1].text, "Da");
  // The song has no line break, so the first report follows the echoed lyrics directly. The
  // reports come in the order in which the codes are first met.
  EXPECT_EQ(console.text(),
            "\xE1\xBA\xA5\xE1\xBA\xA5\xC3\xA1\xC4\x90\xE1\xBA\xA5"
            "Lyric code 0xE3 (\xE1\xBA\xA5) has no form in ISO-8859-1: written as \"a\"\n"
            "Lyric code 0xAE (\xC4\x90) has no form in ISO-8859-1: written as \"D\"\n");
}

TEST_F(LyricLayoutTest, KaraokeLayout) {
  // A blank first line, two lines, an empty line, a third line.
  const std::vector<Record> records =
      words({{0, " \r"}, {10, "Xu\x83n "}, {20, "v\x8B\r"}, {40, "ph\x96 "}, {55, "n\xA3i\r"},
             {60, "\r"}, {70, "Ha\r"}});
  // One conversion fills both slots; convert returns the header slot, and the words are read from
  // the same table afterwards.
  const auto header = convert(records, options(kUtf8, false, true));
  EXPECT_EQ(header, (std::vector<MetaEvent>{{0, 1, "@KMIDI KARAOKE FILE"}, {0, 1, "@V0100"}}));
  // The blank line writes nothing and leaves the paragraph marker pending for "Xu\xC3\xA2n", which
  // is also where the title starts. The lone break at 60 makes an empty line, so "Ha" gets "\". It
  // does not move the writer's time either: the delta of "Ha" is 70 - 55 = 15.
  EXPECT_EQ(metaEvents(tracks, kKaraokeWordsSlot),
            (std::vector<MetaEvent>{{0, 3, "Words"},
                                    {0, 1, "@LVIET"},
                                    {0, 1, "@TXu\xC3\xA2n v\xE1\xBB\x81"},
                                    {10, 1, "\\Xu\xC3\xA2n "},
                                    {10, 1, "v\xE1\xBB\x81"},
                                    {20, 1, "/ph\xE1\xBB\x91 "},
                                    {15, 1, "n\xC3\xBAi"},
                                    {15, 1, "\\Ha"}}));
  // The slot between the two is left for the music and must not be created here.
  EXPECT_FALSE(tracks.slots[kEventSlot].has_value());
  EXPECT_EQ(tracks.trackCount, 2);
}

TEST(LyricLrcTest, LinesAndWords) {
  const Bytes part = lyricPart(kTwoLines);
  EXPECT_EQ(lyricsToLrc(part, lengthOf(part), LrcMode::kNone), "");
  // A line takes the time of its first syllable: 10 ticks are 0.1699 s and 40 ticks 0.6796 s,
  // rounded to .17 and .68.
  EXPECT_EQ(lyricsToLrc(part, lengthOf(part), LrcMode::kLines),
            "[00:00.17]Xu\xC3\xA2n v\xE1\xBB\x81\n"
            "[00:00.68]ph\xE1\xBB\x91 n\xC3\xBAi\n");
  EXPECT_EQ(lyricsToLrc(part, lengthOf(part), LrcMode::kWords),
            "[00:00.17]<00:00.17>Xu\xC3\xA2n <00:00.34>v\xE1\xBB\x81\n"
            "[00:00.68]<00:00.68>ph\xE1\xBB\x91 <00:00.93>n\xC3\xBAi\n");
}

TEST(LyricLrcTest, BlankLinesAreLeftOutAndBlanksTrimmed) {
  const Bytes part =
      lyricPart(words({{5, "  \r"}, {6, " "}, {8, "ab "}, {9, " c  "}, {10, "\r"}, {11, "d"}}));
  // The blanks at 5 and 6 do not start a line, so its time is that of "ab" at 8 ticks, 0.136 s.
  // The blank before "c" stays in front of the tag and those after it are trimmed. "d" has no
  // break after it and is still written.
  EXPECT_EQ(lyricsToLrc(part, lengthOf(part), LrcMode::kWords),
            "[00:00.14]<00:00.14>ab  <00:00.15>c\n[00:00.19]<00:00.19>d\n");
}

TEST(LyricLrcTest, TimesFromTicks) {
  // 458,752 / 27 microseconds a tick.
  EXPECT_EQ(lrcTime(0), "00:00.00");
  // 27 ticks are one quarter note, so the result is the quarter's own length.
  EXPECT_EQ(lrcTime(27), "00:00.46");      // 0.458752 s
  // Rounds down from 100.246 hundredths, and the full second moves out of the hundredths field.
  EXPECT_EQ(lrcTime(59), "00:01.00");      // 1.00246 s
  EXPECT_EQ(lrcTime(3600), "01:01.17");    // 61.1669 s
  // The largest time that a record's 16 bits can hold.
  EXPECT_EQ(lrcTime(65535), "18:33.49");   // 1113.493 s
}

TEST(LyricFirstLineTest, FirstLineWithMoreThanBlanksInUtf8) {
  // The first line is only blanks and is passed over. The second is spread over three times and
  // has a blank at each end, which must go.
  const Bytes part = lyricPart(words({{0, "  \r"}, {1, " \x90"}, {2, "n "}, {3, "\r"}, {4, "x"}}));
  EXPECT_EQ(firstLyricLine(part, lengthOf(part)), "\xE1\xBA\xA8n");
  const Bytes blank = lyricPart(words({{0, " \r \r"}}));
  EXPECT_EQ(firstLyricLine(blank, lengthOf(blank)), "");
  // The end of the song ends a line as a break does.
  const Bytes unterminated = lyricPart(words({{0, "ab"}}));
  EXPECT_EQ(firstLyricLine(unterminated, lengthOf(unterminated)), "ab");
}

// Every Vietnamese letter the archive can spell (all but the capitals with
// circumflex and tilde, and with breve and tilde), lower case then upper.
const std::string kAllLetters =
    "a \xC3\xA1 \xC3\xA0 \xE1\xBA\xA3 \xC3\xA3 \xE1\xBA\xA1 "
    "\xC4\x83 \xE1\xBA\xAF \xE1\xBA\xB1 \xE1\xBA\xB3 \xE1\xBA\xB5 \xE1\xBA\xB7 "
    "\xC3\xA2 \xE1\xBA\xA5 \xE1\xBA\xA7 \xE1\xBA\xA9 \xE1\xBA\xAB \xE1\xBA\xAD "
    "d \xC4\x91 "
    "e \xC3\xA9 \xC3\xA8 \xE1\xBA\xBB \xE1\xBA\xBD \xE1\xBA\xB9 "
    "\xC3\xAA \xE1\xBA\xBF \xE1\xBB\x81 \xE1\xBB\x83 \xE1\xBB\x85 \xE1\xBB\x87 "
    "i \xC3\xAD \xC3\xAC \xE1\xBB\x89 \xC4\xA9 \xE1\xBB\x8B "
    "o \xC3\xB3 \xC3\xB2 \xE1\xBB\x8F \xC3\xB5 \xE1\xBB\x8D "
    "\xC3\xB4 \xE1\xBB\x91 \xE1\xBB\x93 \xE1\xBB\x95 \xE1\xBB\x97 \xE1\xBB\x99 "
    "\xC6\xA1 \xE1\xBB\x9B \xE1\xBB\x9D \xE1\xBB\x9F \xE1\xBB\xA1 \xE1\xBB\xA3 "
    "u \xC3\xBA \xC3\xB9 \xE1\xBB\xA7 \xC5\xA9 \xE1\xBB\xA5 "
    "\xC6\xB0 \xE1\xBB\xA9 \xE1\xBB\xAB \xE1\xBB\xAD \xE1\xBB\xAF \xE1\xBB\xB1 "
    "y \xC3\xBD \xE1\xBB\xB3 \xE1\xBB\xB7 \xE1\xBB\xB9 \xE1\xBB\xB5\r"
    "A \xC3\x81 \xC3\x80 \xE1\xBA\xA2 \xC3\x83 \xE1\xBA\xA0 "
    "\xC4\x82 \xE1\xBA\xAE \xE1\xBA\xB0 \xE1\xBA\xB2 \xE1\xBA\xB6 "
    "\xC3\x82 \xE1\xBA\xA4 \xE1\xBA\xA6 \xE1\xBA\xA8 \xE1\xBA\xAC "
    "D \xC4\x90 "
    "E \xC3\x89 \xC3\x88 \xE1\xBA\xBA \xE1\xBA\xBC \xE1\xBA\xB8 "
    "\xC3\x8A \xE1\xBA\xBE \xE1\xBB\x80 \xE1\xBB\x82 \xE1\xBB\x84 \xE1\xBB\x86 "
    "I \xC3\x8D \xC3\x8C \xE1\xBB\x88 \xC4\xA8 \xE1\xBB\x8A "
    "O \xC3\x93 \xC3\x92 \xE1\xBB\x8E \xC3\x95 \xE1\xBB\x8C "
    "\xC3\x94 \xE1\xBB\x90 \xE1\xBB\x92 \xE1\xBB\x94 \xE1\xBB\x96 \xE1\xBB\x98 "
    "\xC6\xA0 \xE1\xBB\x9A \xE1\xBB\x9C \xE1\xBB\x9E \xE1\xBB\xA0 \xE1\xBB\xA2 "
    "U \xC3\x9A \xC3\x99 \xE1\xBB\xA6 \xC5\xA8 \xE1\xBB\xA4 "
    "\xC6\xAF \xE1\xBB\xA8 \xE1\xBB\xAA \xE1\xBB\xAC \xE1\xBB\xAE \xE1\xBB\xB0 "
    "Y \xC3\x9D \xE1\xBB\xB2 \xE1\xBB\xB6 \xE1\xBB\xB8 \xE1\xBB\xB4\r";

// The archive codes for kAllLetters, found through the VNI side: the code
// whose VNI text is the letter. U+1EA8 and U+1EF5 have no code there (their
// VNI bytes spell something else) and are the codes 0x90 and 0xF2.
std::vector<Record> allLetterRecords() {
  std::vector<Record> records;
  std::uint16_t time = 1;
  // Takes one UTF-8 character a round: continuation bytes have the form 10xxxxxx, so the inner
  // loop goes on while the top two bits are 10. "\xE1\xBA\xA5" is taken whole, with length 3.
  for (std::size_t i = 0; i < kAllLetters.size();) {
    std::size_t length = 1;
    while (i + length < kAllLetters.size() &&
           (static_cast<unsigned char>(kAllLetters[i + length]) & 0xC0) == 0x80) {
      ++length;
    }
    const std::string letter = kAllLetters.substr(i, length);
    i += length;
    std::optional<std::uint8_t> code = archiveCodeForUtf8(letter);
    // These overrides come after the lookup so that they replace whatever it returned.
    if (letter == "\xE1\xBA\xA8") code = 0x90;
    if (letter == "\xE1\xBB\xB5") code = 0xF2;
    if (letter == "\r") code = 0x0D;
    EXPECT_TRUE(code.has_value()) << letter;
    // Times count up from 1 without repeating, so no two records share one. The expectation above
    // does not stop the function, so a letter without a code becomes "?" and the number of records
    // stays right.
    records.push_back({code.value_or(0x3F), time++});
  }
  return records;
}


// A song with every letter, one lyric event per letter, read back with iconv.
TEST(LyricAllLettersTest, EveryLetterComesBackInEachEncoding) {
  const std::vector<Record> records = allLetterRecords();
  // Each of the 132 table codes once, 14 plain letters, 144 blanks and 2
  // line breaks.
  ASSERT_EQ(records.size(), 292u);
  const Bytes part = lyricPart(records);
  for (const char* name : {"UTF-8", "CP1258", "VISCII", "TCVN"}) {
    SCOPED_TRACE(name);
    TrackTable tracks;
    StringConsole console;
    // UTF-8 goes through the built-in encoding here, the other names through iconv.
    const LyricOptions lyricOptions = std::string(name) == "UTF-8"
                                          ? options(kUtf8)
                                          : options(LyricEncoding::kIconv, false, false, name);
    ASSERT_TRUE(convertLyricsWithOptions(part, lengthOf(part), tracks, console, lyricOptions));
    std::string text;
    const auto events = metaEvents(tracks, kLyricSlot);
    // An equal count shows that no code came out empty.
    EXPECT_EQ(events.size(), records.size());
    for (const MetaEvent& event : events) text += event.text;
    // Reading CP1258 back must give the precomposed letters again, although they were written as a
    // base letter and a mark.
    EXPECT_EQ(testing::convertWithIconv(text, name, "UTF-8"), kAllLetters);
    // The console shows the same letters, whatever the file holds.
    std::string shown = kAllLetters;
    for (char& c : shown) c = c == '\r' ? '\n' : c;
    // Equality also shows that no substitution was reported, as such lines would follow the
    // lyrics.
    EXPECT_EQ(console.text(), shown);
  }
}

TEST(LyricAllLettersTest, Viscii1ByteEachAndCp1258Decomposed) {
  const Bytes part = lyricPart(words({{1, "\xE3\x90\xF2"}}));  // U+1EA5 U+1EA8 U+1EF5
  TrackTable tracks;
  StringConsole console;
  ASSERT_TRUE(convertLyricsWithOptions(part, lengthOf(part), tracks, console,
                                       options(LyricEncoding::kIconv, true, false, "VISCII")));
  // Appends to the same slot as the conversion before. The three codes share one time, so each
  // conversion adds one syllable event and the two can be compared side by side.
  ASSERT_TRUE(convertLyricsWithOptions(part, lengthOf(part), tracks, console,
                                       options(LyricEncoding::kIconv, true, false, "CP1258")));
  const auto events = metaEvents(tracks, kLyricSlot);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "\xA4\x86\xDC");
  // Each letter is two bytes here: a letter that CP1258 has, with or without its circumflex, then
  // the combining tone mark.
  EXPECT_EQ(events[1].text, "\xE2\xEC\xC2\xD2y\xF2");
}

}  // namespace
}  // namespace zum
