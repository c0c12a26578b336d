/*
 * Checks the karaoke subtitles and the singing-game text made from one small song, and the names
 * of the output files. Most tests start from sampleTimeline, which encodes words as lyric records
 * and pairs them with notes, so a changed tick there changes the expected numbers further down.
 * The subtitle tests read the ASS text back: eventsOf splits it into events, and syllableStarts
 * adds up the karaoke durations of one event. The UltraStar test compares the whole text at once.
 * The helpers keep no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "singalong/ass_subtitles.h"
#include "singalong/singalong_outputs.h"
#include "singalong/ultrastar_song.h"

namespace zum {
namespace {

struct Word {
  // Time of the first character; the others are written with time 0. A word given tick 0 would
  // therefore read as untimed, at the time of the record before it.
  std::uint16_t tick;
  std::string text;  // archive codes; "\r" ends the line
};

// Writes one 4-byte record per character, the time in little-endian order. {627, "\\v\r"} becomes
// 5C 00 73 02, 76 00 00 00 and 0D 00 00 00: 627 is 0x0273, and the zero times of the last two keep
// them in the same syllable.
Bytes lyricPart(const std::vector<Word>& words) {
  Bytes part;
  for (const Word& word : words) {
    for (std::size_t i = 0; i < word.text.size(); ++i) {
      const std::uint16_t time = i == 0 ? word.tick : 0;
      part.insert(part.end(), {static_cast<std::uint8_t>(word.text[i]), 0,
                               static_cast<std::uint8_t>(time), static_cast<std::uint8_t>(time >> 8)});
    }
  }
  return part;
}

// Three lines: the first at about 10 s, the second right after it, the third
// after a break of about 12 s.
LyricTimeline sampleTimeline() {
  // The line break belongs to the last word of its line, so it needs no tick of its own. A hex
  // escape takes in every hex digit after it: \x7B ends here because an n or a space follows, and
  // a letter from a to f would change the code.
  const Bytes part = lyricPart({{600, "Xu\x7Bn "}, {627, "\\v\r"},
                                {660, "hoa "}, {680, "n\x7B \r"},
                                {1500, "em "}, {1520, "ve\r"}});
  // Start tick, end tick, a third number, then the key. The syllables at 680 and 1520 have no note
  // starting with them, which gives the freestyle cases. The long note with 9 and key 36 overlaps
  // every syllable but must not supply a pitch: 36 would show up as -24 in the UltraStar text.
  const std::vector<TimelineNote> notes = {
      {600, 620, 0, 64}, {627, 650, 0, 67}, {660, 675, 0, 55},
      {1500, 1510, 0, 72},  // the last two syllables: one sung, one without a note
      {0, 2000, 9, 36},
  };
  return buildLyricTimeline(part, static_cast<std::int32_t>(part.size()), notes);
}

// The fields of a Dialogue line that the tests look at, with both times in seconds.
struct AssEvent {
  double start = 0;
  double end = 0;
  std::string style;
  std::string text;
};

// Reads h:mm:ss.cc. The last number counts hundredths, so it needs both digits: "0:00:07.50" gives
// 7.5, while ".5" would be read as 0.05.
double parseTime(const std::string& text) {
  int h = 0, m = 0, s = 0, cs = 0;
  std::sscanf(text.c_str(), "%d:%d:%d.%d", &h, &m, &s, &cs);
  return h * 3600.0 + m * 60.0 + s + cs / 100.0;
}

std::vector<AssEvent> eventsOf(const std::string& ass) {
  std::vector<AssEvent> events;
  std::istringstream in(ass);
  std::string line;
  while (std::getline(in, line)) {
    // With position 0, rfind tests only for the prefix, so headers and style lines are skipped.
    if (line.rfind("Dialogue: ", 0) != 0) continue;
    std::vector<std::string> fields;
    // The length of "Dialogue: ", where the first field begins.
    std::size_t at = 10;
    // Nine fields come before the text. The text is taken as the whole rest of the line, because
    // it may hold commas itself.
    for (int i = 0; i < 9; ++i) {
      const std::size_t comma = line.find(',', at);
      fields.push_back(line.substr(at, comma - at));
      at = comma + 1;
    }
    events.push_back({parseTime(fields[1]), parseTime(fields[2]), fields[3], line.substr(at)});
  }
  return events;
}

// The start of every syllable of a karaoke text shown from `start`: after
// the lead-in \k, each \kf starts one; a plain \k is a gap.
std::vector<double> syllableStarts(const AssEvent& event, std::vector<std::string>* texts = nullptr) {
  // Durations are hundredths of a second. For an event at 7 s with {\k300}{\kf40}a{\k10}{\kf20}b,
  // the lead-in moves the clock to 10.0, a starts there, its 0.4 s and the gap of 0.1 s follow,
  // and b starts at 10.5.
  std::vector<double> starts;
  double at = event.start;
  std::size_t pos = 0;
  while ((pos = event.text.find("{\\k", pos)) != std::string::npos) {
    const bool fill = event.text.compare(pos, 4, "{\\kf") == 0;
    const std::size_t digits = pos + (fill ? 4 : 3);
    const std::size_t close = event.text.find('}', digits);
    const double length = std::stoi(event.text.substr(digits, close - digits)) / 100.0;
    // For the last tag this is npos; the count computed from it below is then larger than what is
    // left, and substr stops at the end of the text.
    const std::size_t next = event.text.find("{\\k", close);
    if (fill) {
      starts.push_back(at);
      if (texts != nullptr) texts->push_back(event.text.substr(close + 1, next - close - 1));
    }
    // Gaps and fills both move the clock; leaving out the gaps would make every later syllable too
    // early.
    at += length;
    pos = close;
  }
  return starts;
}

TEST(AssSubtitles, EverySyllableStartsOnItsTimeInTwoAlternatingRows) {
  const LyricTimeline timeline = sampleTimeline();
  const std::string ass = timelineToAss(timeline);
  EXPECT_NE(ass.find("Style: Upper,DejaVu Sans,"), std::string::npos);
  EXPECT_NE(ass.find("Title: Xu\xE1\xBA\xB6n /v"), std::string::npos);  // a backslash starts no tag
  std::vector<AssEvent> lyrics;
  for (const AssEvent& e : eventsOf(ass)) {
    // The title card and the countdown are events too and would upset the pairing of events with
    // lines by index.
    if (e.style == "Upper" || e.style == "Lower") lyrics.push_back(e);
  }
  ASSERT_EQ(lyrics.size(), timeline.lines.size());
  for (std::size_t i = 0; i < lyrics.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lyrics[i].style, i % 2 == 0 ? "Upper" : "Lower");
    std::vector<std::string> texts;
    const std::vector<double> starts = syllableStarts(lyrics[i], &texts);
    const auto& syllables = timeline.lines[i].syllables;
    ASSERT_EQ(starts.size(), syllables.size());
    for (std::size_t s = 0; s < starts.size(); ++s) {
      // Half a hundredth is the most that rounding to the format's time step can cost. The bound
      // is the same for every syllable, so rounding errors must not add up along a line.
      EXPECT_NEAR(starts[s], syllables[s].start, 0.005 + 1e-9);
    }
    EXPECT_GE(lyrics[i].end, timeline.lines[i].end);  // stays until it is sung
    // Shown before it is sung: the next line is up by the time this one
    // starts to be sung, unless it is more than 10 s away.
    EXPECT_LT(lyrics[i].start, timeline.lines[i].start);
    if (i + 1 < lyrics.size() && timeline.lines[i + 1].start - timeline.lines[i].start <= 10.0) {
      EXPECT_LE(lyrics[i + 1].start, timeline.lines[i].start + 0.005);
    }
  }
  EXPECT_EQ(syllableStarts(lyrics[0]).size(), 2u);
  // Never more than two lines at once.
  for (std::size_t i = 2; i < lyrics.size(); ++i) EXPECT_GE(lyrics[i].start, lyrics[i - 2].end);
}

TEST(AssSubtitles, TitleCardAndCountdownsBeforeTheFirstLineAndAfterALongBreakOnly) {
  const LyricTimeline timeline = sampleTimeline();
  std::vector<AssEvent> countdown;
  std::vector<AssEvent> titles;
  for (const AssEvent& e : eventsOf(timelineToAss(timeline))) {
    if (e.style == "Countdown") countdown.push_back(e);
    if (e.style == "Title") titles.push_back(e);
  }
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0].text, "Xu\xE1\xBA\xB6n /v");
  EXPECT_EQ(titles[0].start, 0.0);
  ASSERT_EQ(countdown.size(), 6u);  // before line 1 and line 3, not line 2
  // The cues count back in whole seconds from the start as the subtitles round it: tick 600 is
  // 10.1945 s, so the cues start at 7.19, 8.19 and 9.19. The unrounded start would miss the 1e-6
  // tolerance below.
  const double first = std::round(timeline.lines[0].start * 100) / 100;
  const double third = std::round(timeline.lines[2].start * 100) / 100;
  const std::vector<std::pair<std::string, double>> expected = {
      {"3", first - 3}, {"2", first - 2}, {"1", first - 1},
      {"3", third - 3}, {"2", third - 2}, {"1", third - 1}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(countdown[i].text, expected[i].first);
    EXPECT_NEAR(countdown[i].start, expected[i].second, 1e-6);
    EXPECT_NEAR(countdown[i].end, expected[i].second + 1, 1e-6);
  }
  EXPECT_EQ(timelineToAss(LyricTimeline{}), "");
  // The argument is in hundredths of a second: 36000000 is 100 hours and 6123 is 1 minute 1.23
  // seconds. The hours may take more than two digits.
  EXPECT_EQ(assTime(36000000 + 6123), "100:01:01.23");
}

TEST(UltraStarSong, NotesLandOnTheirTicksWithTheMelodyPitchLineBreaksAndTheEnd) {
  const LyricTimeline timeline = sampleTimeline();
  const std::string text = timelineToUltraStar(timeline, {"", "7.mp3"});
  // Pitches are keys minus 60, so 64 gives 4 and 55 gives -5. The syllable at 680 has a sung
  // neighbour on each side and takes the earlier one, -5 and not 12. Its line ends at 680 + 59 =
  // 739, well before the next line at 1500. The space before a line break is dropped, while the
  // one inside a line stays.
  EXPECT_EQ(text,
            "#TITLE:Xu\xE1\xBA\xB6n \\v\n"
            "#LANGUAGE:Vietnamese\n"
            "#MP3:7.mp3\n"
            "#AUDIO:7.mp3\n"
            "#BPM:882.8299386161\n"
            "#GAP:0\n"
            ": 600 20 4 Xu\xE1\xBA\xB6n \n"
            ": 627 23 7 \\v\n"
            "- 650\n"
            ": 660 15 -5 hoa \n"
            "F 680 59 -5 n\xE1\xBA\xB6\n"
            "- 739\n"
            ": 1500 10 12 em \n"
            "F 1520 59 12 ve\n"
            "E\n");
  // One beat is one tick: 60 / (4 * BPM) seconds.
  EXPECT_NEAR(60.0 / (4 * kUltraStarBpm), ticksToSeconds(1), 1e-15);
  // The match runs across the line end, so it also fixes the place of the artist, directly before
  // the language.
  EXPECT_NE(timelineToUltraStar(timeline, {"Someone", "7.ogg"}).find("#ARTIST:Someone\n#LANGUAGE"),
            std::string::npos);
  EXPECT_EQ(timelineToUltraStar(LyricTimeline{}, {}), "");
}

TEST(SingAlongOutputs, NamesFollowTheOptionsAndSongsWithoutLyricsGetAudioOnly) {
  SingAlongOptions options;
  options.ass = true;
  options.ultrastar = true;
  // No audio format is chosen here, so there is no 12.mp3 beside the subtitles, yet the UltraStar
  // folder still gets an audio file for its text to name.
  EXPECT_EQ(singAlongFileNames("12", options, true),
            (std::vector<std::string>{"12.ass", "12/12.txt", "12/12.mp3"}));
  options.audio = AudioFormat::kFlac;
  EXPECT_EQ(singAlongFileNames("12", options, true),
            (std::vector<std::string>{"12.flac", "12.ass", "12/12.txt", "12/12.flac"}));
  // The subtitle and UltraStar options are still on; the false alone removes their files.
  EXPECT_EQ(singAlongFileNames("12", options, false), (std::vector<std::string>{"12.flac"}));
  EXPECT_EQ(folderOf("12/12.txt"), "12");
  EXPECT_EQ(folderOf("12.ass"), "");
}

}  // namespace
}  // namespace zum
