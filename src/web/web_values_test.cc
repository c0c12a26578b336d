/*
 * Checks the functions that stand between a request's text and the app, and the one that writes
 * JSON, without a server. Most tests run tables of inputs through a function and name the input
 * when a row fails. The parsers must refuse bad text by returning no value, never by wrapping or
 * rounding it to a good one. Many rows therefore sit at the edge of a range or just past 32 or 64
 * bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "web/request_values.h"
#include "web/text_fold.h"
#include "web/web_escape.h"

namespace zum {
namespace {

// Search text and titles match when their keys are equal, so composed and decomposed spellings
// must give the same key. The letter đ has no decomposition in Unicode and needs a mapping of its
// own. Æ has no base letter and keeps even its case.
TEST(FoldForSearch, VietnameseLettersFoldToTheirBaseLetters) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"Xuân Về", "xuan ve"},
      {"Đêm Trăng Bến Cũ", "dem trang ben cu"},
      {"đ Đ", "d d"},
      // Two marks on one letter (Latin Extended Additional).
      {"Ngọn Lửa Hồng Ước Mơ", "ngon lua hong uoc mo"},
      {"ỹ Ỵ ằ Ặ ơ Ư", "y y a a o u"},
      // The same words decomposed: base letter and combining marks.
      {"Xua\xcc\x82n Ve\xcc\x82\xcc\x80", "xuan ve"},
      // Runs of white space, also no-break and wide ones, are one blank.
      {"  Mùa\t\txuân \xc2\xa0 đến\n", "mua xuan den"},
      // What has no base letter stays; ASCII punctuation too.
      {"Æ ß, 日本!", "\xc3\x86 \xc3\x9f, \xe6\x97\xa5\xe6\x9c\xac!"},
      // Invalid UTF-8 is dropped, not passed on.
      {"a\xff\xc3z", "az"},
      {"", ""},
  };
  // In "a\xff\xc3z" the byte 0xC3 announces a second byte that z cannot be. Only the bad bytes go,
  // and z stays.
  for (const auto& c : cases) EXPECT_EQ(foldForSearch(c.text), c.key) << c.text;
}

TEST(ParseByteRange, AnswersEachFormOfTheHeader) {
  using Kind = ByteRangeAnswer::Kind;
  // Both first and last are inclusive, so the last valid position is size - 1. "bytes=-5" of 1000
  // bytes runs from 995 to 999. With a size of UINT64_MAX, an end of 2^64 must be cut to
  // UINT64_MAX - 1; 64-bit arithmetic would wrap it to 0 and make the range look reversed.
  const struct {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    std::uint64_t last;
  } cases[] = {
      {"", 1000, Kind::kWhole, 0, 0},
      {"bytes=0-99", 1000, Kind::kPartial, 0, 99},
      {"bytes=990-", 1000, Kind::kPartial, 990, 999},
      {"bytes=995-2000", 1000, Kind::kPartial, 995, 999},  // cut to the end
      {"bytes=-5", 1000, Kind::kPartial, 995, 999},
      {"bytes=-5000", 1000, Kind::kPartial, 0, 999},
      {"bytes=999-999", 1000, Kind::kPartial, 999, 999},
      {"bytes=1000-", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=5000-6000", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=10-5", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=abc", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes= 0-1", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=+1-2", 1000, Kind::kUnsatisfiable, 0, 0},
      // Positions of any length: past the body's end they are cut like any other.
      {"bytes=99999999999999999999-", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-99999999999999999999", 1000, Kind::kPartial, 0, 999},
      {"bytes=18446744073709551615-18446744073709551616", UINT64_MAX, Kind::kUnsatisfiable, 0, 0},
      {"bytes=5-018446744073709551616", UINT64_MAX, Kind::kPartial, 5, UINT64_MAX - 1},
      {"bytes=-99999999999999999999", 1000, Kind::kPartial, 0, 999},
      // Several ranges and other units get the whole body.
      {"bytes=0-1,5-6", 1000, Kind::kWhole, 0, 0},
      {"items=0-1", 1000, Kind::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    const ByteRangeAnswer answer = parseByteRange(c.header, c.size);
    EXPECT_EQ(answer.kind, c.kind) << c.header;
    // The positions mean something only for a partial answer; the other rows hold zeros as
    // fillers.
    if (c.kind == Kind::kPartial) {
      EXPECT_EQ(answer.first, c.first) << c.header;
      EXPECT_EQ(answer.last, c.last) << c.header;
    }
  }
}

TEST(RequestValues, SongNumbersHaveOneSpellingFrom1To65536) {
  EXPECT_EQ(parseSongNumberValue("1"), 1u);
  EXPECT_EQ(parseSongNumberValue("42"), 42u);
  EXPECT_EQ(parseSongNumberValue("65536"), 65536u);
  // 4294967297 is 2^32 + 1, which would turn into song 1 in 32 bits. Signs, blanks and leading
  // zeros are refused, so each song has one address.
  for (const char* bad : {"", "0", "0042", "65537", "99999", "100000", "-1", "+1", " 1", "1 ",
                          "1e3", "0x10", "12a", "4294967297"}) {
    EXPECT_FALSE(parseSongNumberValue(bad).has_value()) << bad;
  }
}

TEST(RequestValues, CountsStayWithinTheirBounds) {
  // Both bounds are inclusive: 0 and 10 pass for the range 0 to 10.
  EXPECT_EQ(parseCountValue("0", 0, 10), 0u);
  EXPECT_EQ(parseCountValue("10", 0, 10), 10u);
  EXPECT_EQ(parseCountValue("3", 1, 500), 3u);
  // 4294967306 is 2^32 + 10 and would wrap to the allowed 10.
  for (const char* bad : {"", "11", "01", "-0", "1.5", "999999999999", "4294967306"}) {
    EXPECT_FALSE(parseCountValue(bad, 0, 10).has_value()) << bad;
  }
  EXPECT_FALSE(parseCountValue("0", 1, 500).has_value());
}

TEST(RequestValues, QueueBodiesAreObjectsWhoseFieldsHaveTheirKind) {
  // Valid JSON of another kind is refused just like broken JSON, so the field readers below always
  // get an object.
  for (const char* bad : {"", "[]", "1", "\"song\"", "{", "{\"song\":1", "null"}) {
    EXPECT_FALSE(parseJsonObjectBody(bad).has_value()) << bad;
  }
  // A missing singer reads as an empty name, while one of the wrong kind gives no value, so a
  // caller can tell them apart. Numbers must be written as integers: 2.0 is refused, and -1 does
  // not become the largest id.
  const struct {
    const char* body;
    std::optional<std::uint32_t> song;
    std::optional<std::string> singer;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {R"({"song":1,"singer":"Lan","id":7})", 1u, "Lan", 7u},
      {R"({"song":65536,"id":18446744073709551615})", 65536u, "", UINT64_MAX},
      {R"({"song":0,"singer":""})", std::nullopt, "", std::nullopt},
      {R"({"song":65537,"singer":5,"id":-1})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"song":4294967298,"singer":null,"id":1.0})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"song":-2,"singer":["Lan"],"id":"7"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"song":2.0,"singer":{}})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"song":"2"})", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto body = parseJsonObjectBody(c.body);
    ASSERT_TRUE(body.has_value()) << c.body;
    EXPECT_EQ(queueSongField(*body), c.song) << c.body;
    EXPECT_EQ(queueSingerField(*body), c.singer) << c.body;
    EXPECT_EQ(queueIdField(*body), c.id) << c.body;
  }
}

TEST(WebEscape, JsonCannotCloseAScriptAndStaysValidUtf8) {
  // The literal is split after \xff because a following b would be read as another hex digit.
  const nlohmann::json value = {{"title", "</script><b>&"}, {"x", "a\xff" "b"},
                                {"sep", "\xe2\x80\xa8|\xe2\x80\xa9"}};
  const std::string text = safeJson(value);
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  EXPECT_EQ(text.find('>'), std::string::npos) << text;
  EXPECT_EQ(text.find('&'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos) << text;
  // Still the same values when read back, with the bad byte as U+FFFD.
  const nlohmann::json back = nlohmann::json::parse(text);
  EXPECT_EQ(back["title"], "</script><b>&");
  EXPECT_EQ(back["x"], "a\xef\xbf\xbd" "b");
  EXPECT_EQ(back["sep"], "\xe2\x80\xa8|\xe2\x80\xa9");
}

}  // namespace
}  // namespace zum
