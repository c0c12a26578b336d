#include "packer/midi_packer.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"
#include "iconv_text.h"
#include "lyrics/lyric_transcoder.h"
#include "lyrics/lyric_unicode.h"
#include "packer/song_records.h"

namespace zum {
namespace {

std::string be32(std::uint32_t value) {
  Bytes field(4);
  storeBe32(field.data(), value);
  return {field.begin(), field.end()};
}

Bytes smf(std::uint16_t division, const std::string& events) {
  const std::string body = events + std::string("\0\xFF\x2F\0", 4);
  const std::string file = std::string("MThd") + be32(6) + std::string("\0\0\0\1", 4) +
                           static_cast<char>(division >> 8) + static_cast<char>(division & 0xFF) +
                           "MTrk" + be32(static_cast<std::uint32_t>(body.size())) + body;
  return {file.begin(), file.end()};
}

TEST(SongRecords, BridgesLongGapsAndClampsLongNotes) {
  SongRecords records;
  records.addChannelEvent(600, 0xB2, 7, 100);
  const std::size_t note = records.addNote(10, 1, 60, 90);
  records.setNoteDuration(note, 300);
  records.addChannelEvent(600, 0xC2, 5, 99);  // one data byte: data 2 is stored as 0
  const SongParts parts = records.build();
  EXPECT_EQ(parts.eventPart, (Bytes{10, 255, 0x01, 60, 90,  // the note, sorted first
                                    255, 0, 0xF7,           // 10 + 255
                                    255, 0, 0xF7,           // 10 + 510
                                    80, 0, 0xB2, 7, 100,     // 600
                                    0, 0, 0xC2, 5, 0}));
  EXPECT_EQ(parts.clampedNotes, 1U);
  EXPECT_EQ(parts.bridges, 2U);
  EXPECT_EQ(parts.eventRecords, 3U);
  EXPECT_EQ(parts.lastTick, 600U);
}

// 96 ticks per quarter at 500,000 us, then 1,000,000 us from tick 96: one
// archive tick is 458,752 / 27 us. Absolute rounding: tick 96 (0.5 s) is
// 29.43 -> 29, tick 192 (1.5 s) is 88.28 -> 88 (deltas rounded one by one
// would drift).
TEST(PackMidiFile, TimesFollowTheTempoMapWithoutDrift) {
  const std::string events = std::string("\0\xFF\x51\x03\x07\xA1\x20", 7) +  // 500,000
                             std::string("\0\x90\x3C\x40", 4) +
                             std::string("\x60\xFF\x51\x03\x0F\x42\x40", 7) +  // 1,000,000 at 96
                             std::string("\0\x80\x3C\x40", 4) +
                             std::string("\x60\xB0\x07\x64", 4);
  std::string error;
  const auto song = packMidiFile(smf(96, events), {}, error);
  ASSERT_TRUE(song) << error;
  EXPECT_EQ(song->eventPart, (Bytes{0, 29, 0x00, 0x3C, 0x40, 88, 0, 0xB0, 0x07, 0x64}));
  EXPECT_EQ(song->report.notes, 1U);
  EXPECT_EQ(song->report.channelEvents, 1U);
  // No lyrics: one line break at tick 0, the least the converter reads.
  EXPECT_EQ(song->lyricPart, (Bytes{0x0D, 0, 0, 0}));
  EXPECT_EQ(song->report.lyricSource, "none");
}

TEST(PackMidiFile, LyricLinesAndWhatCannotBeKept) {
  // UTF-8 lyric events, a line feed ending the first line, a key pressure
  // and a marker; "€" has no archive code.
  const std::string events = std::string("\0\xFF\x05\x03" "A\xC3\xA1", 7) +
                             std::string("\x1B\xFF\x05\x02" "b\n", 6) +
                             std::string("\x1B\xFF\x05\x04" "c\xE2\x82\xAC", 8) +
                             std::string("\0\xA0\x3C\x10\0\xFF\x06\x01m", 9);
  std::string error;
  const auto song = packMidiFile(smf(27 * 4 / 4, events), {}, error);  // 27 ticks per quarter
  ASSERT_TRUE(song) << error;
  // At the default 500,000 us per quarter a source tick of 27 is 29.43
  // archive ticks. A record at the time of the one before it has time 0.
  EXPECT_EQ(song->lyricPart, (Bytes{'A', 0, 0, 0, 0xA0, 0, 0, 0, 'b', 0, 29, 0, 0x0D, 0, 0, 0,
                                    'c', 0, 59, 0, 0x0D, 0, 0, 0}));
  EXPECT_EQ(song->report.lyricLines, 2U);
  EXPECT_EQ(song->report.lyricEncoding.kind, LyricSourceEncoding::kUtf8);
  EXPECT_EQ(song->report.dropped, (std::map<std::string, std::size_t>{{"key pressure", 1},
                                                                      {"marker", 1}}));
  EXPECT_EQ(song->report.missingCharacters, (std::map<std::u32string, std::size_t>{{U"€", 1}}));
}

// Five tracks (an odd count, so a run sits out a round of the merge) whose
// events share ticks: at one time the lower track goes first, and within a
// track the file's order holds. Track t changes to program 10t, 10t + 1 at
// tick 0 and 10t + 2 at tick 96; track 3 also to 35 at tick 48.
TEST(PackMidiFile, TracksMergeInTimeThenTrackOrder) {
  std::string file = std::string("MThd") + be32(6) + std::string("\0\1\0\5\0\x60", 6);
  for (int t = 0; t < 5; ++t) {
    const char first = static_cast<char>(10 * t);
    std::string body = std::string("\0\xC0", 2) + first + std::string("\0\xC0", 2) +
                       static_cast<char>(first + 1);
    body += t == 3 ? std::string("\x30\xC0\x23\x30\xC0\x20", 6)
                   : std::string("\x60\xC0", 2) + static_cast<char>(first + 2);
    body += std::string("\0\xFF\x2F\0", 4);
    file += "MTrk" + be32(static_cast<std::uint32_t>(body.size())) + body;
  }
  std::string error;
  const auto song = packMidiFile(Bytes(file.begin(), file.end()), {}, error);
  ASSERT_TRUE(song) << error;
  Bytes expected;
  const auto program = [&](int gap, int number) {
    expected.insert(expected.end(), {static_cast<std::uint8_t>(gap), 0, 0xC0,
                                     static_cast<std::uint8_t>(number), 0});
  };
  for (const int number : {0, 1, 10, 11, 20, 21, 30, 31, 40, 41}) program(0, number);
  program(15, 35);  // tick 48: 14.71 archive ticks
  program(14, 2);   // tick 96: 29.43
  for (const int number : {12, 22, 32, 42}) program(0, number);
  EXPECT_EQ(song->eventPart, expected);
}

TEST(PackMidiFile, RefusesFormat2AndReportsTheOffsetOfAFault) {
  std::string error;
  Bytes file = smf(96, std::string("\0\x90\x3C", 3));
  EXPECT_FALSE(packMidiFile(file, {}, error));
  EXPECT_EQ(error, "track 0, event at byte 0x1A: channel event cut short by the end of the chunk");
  file = smf(96, "");
  file[9] = 2;
  EXPECT_FALSE(packMidiFile(file, {}, error));
  EXPECT_EQ(error, "format 2 (independent sequences in one file) cannot become one song");
}

TEST(DetectLyricEncoding, Utf8VniOrLatin1) {
  EXPECT_EQ(detectLyricEncoding("plain").kind, LyricSourceEncoding::kUtf8);
  EXPECT_EQ(detectLyricEncoding("Vi\xE1\xBB\x87t").kind, LyricSourceEncoding::kUtf8);
  EXPECT_EQ(detectLyricEncoding("Vie\xE4t ng\xF6\xF4\xF8i").kind, LyricSourceEncoding::kVni);
  EXPECT_EQ(detectLyricEncoding("H\xE9 l\xF4 \xE0").kind, LyricSourceEncoding::kLatin1);
  EXPECT_EQ(parseLyricSourceEncoding("latin-1")->kind, LyricSourceEncoding::kLatin1);
  EXPECT_FALSE(parseLyricSourceEncoding("no-such-encoding"));
}

}  // namespace
}  // namespace zum

namespace zum {
namespace {

// Every Vietnamese letter that the archive has a code for (all but Ẵ and
// Ẫ), lower and upper case, each in a syllable of its own ("ta", "tà", ...
// "Tỵ", "đi", "Đi").
std::string everyVietnameseLetter() {
  const char* const vowels[] = {
      "aàáảãạ", "ăằắẳẵặ", "âầấẩẫậ", "eèéẻẽẹ", "êềếểễệ", "iìíỉĩị",
      "oòóỏõọ", "ôồốổỗộ", "ơờớởỡợ", "uùúủũụ", "ưừứửữự", "yỳýỷỹỵ",
      "AÀÁẢÃẠ", "ĂẰẮẲẴẶ", "ÂẦẤẨẪẬ", "EÈÉẺẼẸ", "ÊỀẾỂỄỆ", "IÌÍỈĨỊ",
      "OÒÓỎÕỌ", "ÔỒỐỔỖỘ", "ƠỜỚỞỠỢ", "UÙÚỦŨỤ", "ƯỪỨỬỮỰ", "YỲÝỶỸỴ"};
  std::string text;
  for (std::size_t row = 0; row < 24; ++row) {
    const std::u32string letters = *decodeUtf8(vowels[row]);
    for (const char32_t letter : letters) {
      if (!archiveCodeForUtf8(encodeUtf8(std::u32string(1, letter)))) continue;
      text += std::string(row < 12 ? "t" : "T") + encodeUtf8(std::u32string(1, letter)) + " ";
    }
  }
  return text + "đi Đi";
}

// The text in VNI, through the archive's own table.
std::string vniOf(const std::string& utf8) {
  std::string out;
  const std::u32string characters = decodeUtf8(utf8).value_or(U"");
  for (const char32_t c : characters) {
    const auto code = archiveCodeForUtf8(encodeUtf8(std::u32string(1, c)));
    EXPECT_TRUE(code) << encodeUtf8(std::u32string(1, c));
    std::uint8_t bytes[8];
    const int size = lookupLyricChar(*code, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  }
  return out;
}

TEST(DetectLyricEncoding, RecognisesEveryVietnameseEncodingOfEveryLetter) {
  const std::string text = everyVietnameseLetter();
  struct Case {
    std::string bytes;
    LyricTextEncoding expected;
  };
  const std::vector<Case> cases = {
      {text, {LyricSourceEncoding::kUtf8, {}}},
      {vniOf(text), {LyricSourceEncoding::kVni, {}}},
      {testing::convertWithIconv(text, "UTF-8", "CP1258"), {LyricSourceEncoding::kIconv, "CP1258"}},
      {testing::convertWithIconv(text, "UTF-8", "VISCII"), {LyricSourceEncoding::kIconv, "VISCII"}},
      {testing::convertWithIconv(text, "UTF-8", "TCVN5712-1"),
       {LyricSourceEncoding::kIconv, "TCVN5712-1"}},
  };
  for (const Case& c : cases) {
    const std::string name = lyricSourceEncodingName(c.expected);
    const LyricTextEncoding found = detectLyricEncoding(c.bytes);
    EXPECT_EQ(found, c.expected) << name << " read as " << lyricSourceEncodingName(found);
    // Read back precomposed, the text is the one encoded.
    std::string back;
    for (const std::uint8_t code : archiveCodesFor(decodeLyricBytes(c.bytes, found)).codes) {
      back += lyricCodeUtf8(code);
    }
    EXPECT_EQ(back, text) << name;
  }
  // Western text stays Latin-1; short words of one-byte VNI letters are VNI.
  EXPECT_EQ(detectLyricEncoding("ni\xF1o canci\xF3n se\xF1or").kind, LyricSourceEncoding::kLatin1);
  EXPECT_EQ(detectLyricEncoding("\xF1i \xF4i").kind, LyricSourceEncoding::kVni);
  EXPECT_EQ(parseLyricSourceEncoding("viscii")->kind, LyricSourceEncoding::kIconv);
}

// A format 1 file of tracks given as their events.
Bytes smfTracks(const std::vector<std::string>& tracks) {
  std::string file = std::string("MThd") + be32(6) + std::string("\0\1\0", 3) +
                     static_cast<char>(tracks.size()) + std::string("\0\x60", 2);
  for (const std::string& events : tracks) {
    const std::string body = events + std::string("\0\xFF\x2F\0", 4);
    file += "MTrk" + be32(static_cast<std::uint32_t>(body.size())) + body;
  }
  return {file.begin(), file.end()};
}

std::string text(std::uint8_t delta, const std::string& words) {
  return std::string(1, static_cast<char>(delta)) + "\xFF\x01" +
         static_cast<char>(words.size()) + words;
}

TEST(PackMidiFile, KaraokeWordsComeFromTheTrackThatSingsThem) {
  // Headers in a track of their own, a label in the melody track, the
  // syllables in the third after a label that repeats its name.
  const Bytes file = smfTracks({
      text(0, "@KMIDI KARAOKE FILE") + text(0, "@TSong title"),
      text(0, "Melody") + std::string("\0\x90\x3C\x40\x60\x80\x3C\0", 8),
      std::string("\0\xFF\x03\x05Words", 9) + text(0, "Words") + text(0, "\\Hel") + text(48, "lo") + text(48, "/world"),
  });
  std::string error;
  const auto song = packMidiFile(file, {}, error);
  ASSERT_TRUE(song) << error;
  EXPECT_EQ(song->report.lyricSource, "karaoke text events");
  EXPECT_EQ(song->report.title, "Song title");
  std::string sung;
  for (std::size_t i = 0; i < song->lyricPart.size(); i += 4) {
    sung += song->lyricPart[i] == 0x0D ? '|' : static_cast<char>(song->lyricPart[i]);
  }
  EXPECT_EQ(sung, "Hello|world|");
  EXPECT_EQ(song->report.unsungTexts, (std::vector<std::string>{"Melody", "Words"}));
  EXPECT_EQ(song->report.dropped.count("text"), 0U);
}

TEST(PackMidiFile, WordsPastTheLastLyricTimeAreNamed) {
  // 27 source ticks per quarter at 500,000 us: one source tick is 1.087
  // archive ticks; tick 61,000 (about 66,300 archive ticks) is past 65,535.
  const std::string events = std::string("\0\xFF\x05\x03" "in ", 7) +
                             std::string("\x83\xDC\x48\xFF\x05\x04" "late", 10);
  std::string error;
  const auto song = packMidiFile(smf(27, events), {}, error);
  ASSERT_TRUE(song) << error;
  EXPECT_EQ(song->report.unplacedWords, std::vector<std::string>{"late"});
  EXPECT_TRUE(song->report.dropped.empty());
}

}  // namespace
}  // namespace zum
