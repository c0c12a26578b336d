#include "lyrics/lyric_timeline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lyric_part.h"

namespace zum {
namespace {


// The records of "text" with its first character at time and the rest at 0.
void add(std::vector<Record>& records, std::uint16_t time, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    records.push_back({static_cast<std::uint8_t>(text[i]), i == 0 ? time : std::uint16_t{0}});
  }
}

LyricTimeline timelineOf(const std::vector<Record>& records,
                         const std::vector<TimelineNote>& notes = {}) {
  const Bytes part = lyricPart(records);
  return buildLyricTimeline(part, lengthOf(part), notes);
}

std::vector<std::string> textsOf(const TimedLine& line) {
  std::vector<std::string> texts;
  for (const auto& s : line.syllables) texts.push_back(s.text);
  return texts;
}

TEST(LyricTimeline, SyllablesGroupInLinesWithUnicodeTextAndBlanksKeptBetweenWords) {
  std::vector<Record> r;
  add(r, 10, "  Em ");  // blanks before the line's first word are dropped
  add(r, 20, "\x7B");   // the archive's code for a Vietnamese letter
  r.push_back({' ', 25});  // a blank at its own time joins the syllable before it
  add(r, 30, "ta\r");
  add(r, 40, "   \r");  // a line of blanks is no line
  r.push_back({'\r', 0});
  add(r, 50, "la la\r");
  const LyricTimeline timeline = timelineOf(r);
  ASSERT_EQ(timeline.lines.size(), 2u);
  EXPECT_EQ(textsOf(timeline.lines[0]), (std::vector<std::string>{"Em ", "\xE1\xBA\xB6 ", "ta"}));
  EXPECT_EQ(timeline.lines[0].text(), "Em \xE1\xBA\xB6 ta");
  EXPECT_EQ(timeline.title(), "Em \xE1\xBA\xB6 ta");
  EXPECT_EQ(timeline.lines[0].tick, 10u);
  EXPECT_EQ(textsOf(timeline.lines[1]), (std::vector<std::string>{"la la"}));
  EXPECT_EQ(timeline.syllableCount(), 4u);
  EXPECT_DOUBLE_EQ(timeline.lines[1].start, 50 * 458752.0 / 27.0 / 1e6);
  EXPECT_EQ(timeline.melodyChannel, -1);
  EXPECT_EQ(timeline.lines[0].syllables[0].note, -1);
}

TEST(LyricTimeline, PiecesKeepEveryRunOfRecordsWithItsLineBreak) {
  std::vector<Record> r;
  add(r, 5, "ab");
  r.push_back({'c', 3});  // time went back: at 5
  r.push_back({'\r', 9});  // a timed line break is a piece of its own
  add(r, 12, "d");
  const LyricTimeline timeline = timelineOf(r);
  ASSERT_EQ(timeline.pieces.size(), 3u);
  EXPECT_EQ(timeline.pieces[0].tick, 5u);
  EXPECT_EQ(timeline.pieces[0].codes, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(timeline.pieces[0].lineBreak, 0);
  EXPECT_EQ(timeline.pieces[1].tick, 9u);
  EXPECT_TRUE(timeline.pieces[1].codes.empty());
  EXPECT_EQ(timeline.pieces[1].lineBreak, '\r');
  EXPECT_EQ(timeline.pieces[2].codes, (Bytes{'d'}));
  EXPECT_TRUE(buildLyricTimeline({}, 0).pieces.empty());
}

TEST(LyricTimeline, SyllableEndsAtNextStartAtItsNoteEndAndNeverPastItsLine) {
  std::vector<Record> r;
  add(r, 100, "a ");
  add(r, 110, "b ");
  add(r, 120, "c\r");
  r.push_back({'\r', 150});  // empty line, timed: ends the line before at 150
  add(r, 200, "d ");
  add(r, 210, "e\r");
  add(r, 300, "f");
  const std::vector<TimelineNote> notes = {
      {100, 500, 0, 60},  // held past the next syllable: a ends at 110
      {110, 114, 0, 62},  // short: b ends at its note's end
      {120, 400, 0, 64},  // held long: c ends at the timed line break
      {210, 400, 0, 65},  // e: ends where the next line starts
  };
  const LyricTimeline t = timelineOf(r, notes);
  ASSERT_EQ(t.lines.size(), 3u);
  const auto& first = t.lines[0].syllables;
  EXPECT_EQ(first[0].endTick, 110u);
  EXPECT_EQ(first[1].endTick, 114u);
  EXPECT_EQ(first[2].endTick, 150u);
  EXPECT_EQ(t.lines[0].endTick, 150u);
  EXPECT_EQ(t.lines[1].syllables[0].endTick, 210u);  // no note: the next syllable
  EXPECT_EQ(t.lines[1].syllables[1].endTick, 300u);
  EXPECT_EQ(t.lines[2].syllables[0].endTick, 359u);  // the song's last: one second at most
  EXPECT_DOUBLE_EQ(first[1].end, ticksToSeconds(114));
}

TEST(LyricTimeline, MelodyIsTheChannelWhoseOnsetsMeetTheSyllablesDrumsExcluded) {
  std::vector<Record> r;
  add(r, 100, "a ");
  add(r, 120, "b ");
  add(r, 140, "c ");
  add(r, 160, "d");
  const std::vector<TimelineNote> notes = {
      {90, 200, 1, 48},                                      // a held bass under all of it
      {100, 130, 2, 67}, {101, 130, 2, 72},                  // one tick late still counts
      {140, 150, 2, 69},                                     // d has no melody note sounding
      {100, 101, 9, 36}, {120, 121, 9, 36}, {140, 141, 9, 36}, {160, 161, 9, 36},  // drums
      {120, 125, 3, 50},                                      // channel 3 meets only one
      {139, 145, 2, 71},                                      // started a tick before c's 69
  };
  std::vector<TimelineNote> sorted = notes;
  std::sort(sorted.begin(), sorted.end(), [](const TimelineNote& a, const TimelineNote& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.channel < b.channel;
  });
  const LyricTimeline t = timelineOf(r, sorted);
  EXPECT_EQ(t.melodyChannel, 2);
  const auto& s = t.lines[0].syllables;
  EXPECT_EQ(s[0].note, 72);  // of two onsets within a tick, the later
  EXPECT_EQ(s[1].note, 72);  // still sounding from the onset before
  EXPECT_EQ(s[2].note, 69);  // the note started last wins over one started earlier
  EXPECT_EQ(s[3].note, -1);
}

// A format-0 file: header, one track of the given events (delta and bytes).
Bytes midiImage(const std::vector<std::vector<std::uint8_t>>& events) {
  Bytes track;
  for (const auto& e : events) track.insert(track.end(), e.begin(), e.end());
  const Bytes end = {0x00, 0xFF, 0x2F, 0x00};
  track.insert(track.end(), end.begin(), end.end());
  Bytes file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 27, 'M', 'T', 'r', 'k'};
  appendBe32(file, static_cast<std::uint32_t>(track.size()));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

TEST(LyricTimeline, NotesOfAMidiFilePairNoteOffsFirstInFirstOut) {
  const Bytes image = midiImage({
      {0x00, 0x90, 60, 100},
      {0x05, 0x90, 60, 90},  // the same key again before the first is released
      {0x05, 0x80, 60, 0},   // ends the first
      {0x00, 0x91, 64, 80},
      {0x0A, 0x90, 60, 0},   // velocity 0: ends the second
      {0x02, 0xC1, 5},       // not a note
      {0x00, 0x99, 36, 100},  // never released: ends with the track
  });
  const std::vector<TimelineNote> notes = notesOfMidiFile(image);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].tick, 0u);
  EXPECT_EQ(notes[0].endTick, 10u);
  EXPECT_EQ(notes[1].tick, 5u);
  EXPECT_EQ(notes[1].endTick, 20u);
  EXPECT_EQ(notes[2].channel, 1);
  EXPECT_EQ(notes[2].key, 64);
  EXPECT_EQ(notes[2].endTick, 22u);  // open until the track's end
  EXPECT_EQ(notes[3].channel, 9);
  EXPECT_TRUE(notesOfMidiFile(Bytes{1, 2, 3}).empty());
}

TEST(LyricTimeline, JsonHoldsLinesSyllablesTimesAndNotes) {
  std::vector<Record> r;
  add(r, 27, "Xu\x7B");
  add(r, 54, "n\r");
  const std::vector<TimelineNote> notes = {{27, 40, 4, 70}};
  const auto json = nlohmann::json::parse(timelineToJson(timelineOf(r, notes)));
  EXPECT_EQ(json["melodyChannel"], 5);
  ASSERT_EQ(json["lines"].size(), 1u);
  const auto& line = json["lines"][0];
  EXPECT_EQ(line["text"].get<std::string>(), "Xu\xE1\xBA\xB6n");
  EXPECT_EQ(line["tick"], 27);
  EXPECT_NEAR(line["start"].get<double>(), 0.458752, 1e-9);
  ASSERT_EQ(line["syllables"].size(), 2u);
  EXPECT_EQ(line["syllables"][0]["note"], 70);
  EXPECT_EQ(line["syllables"][0]["endTick"], 40);
  EXPECT_TRUE(line["syllables"][1]["note"].is_null());
  EXPECT_TRUE(nlohmann::json::parse(timelineToJson(LyricTimeline{}))["melodyChannel"].is_null());
}

}  // namespace
}  // namespace zum
