/*
 * Checks which arguments select the option command line, and how song lists are parsed, expanded
 * and refused.
 */
#include "driver/cli.h"

#include <gtest/gtest.h>

#include "driver/song_selection.h"

namespace zum {
namespace {

TEST(CommandLine, OnlyTheOptionsSpelledExactlyAreOptions) {
  // The false cases matter as much as the true ones: "-5" and " 7" must stay song-number texts for
  // the plain command, and near misses such as "--allx" must not switch to options.
  const std::pair<const char*, bool> cases[] = {
      {"--all", true},          {"--songs", true},      {"--songs=1-5", true},
      {"--format=json", true},  {"-j", true},           {"-j2", true},
      {"--jobs=4", true},       {"-q", true},           {"--help", true},
      {"--version", true},      {"-h", true},           {"--list", true},
      {"42", false},            {"-5", false},          {" 7", false},
      {"+7", false},            {"--allx", false},      {"--formatjson", false},
      {"--bogus", false},       {"-", false},           {"--", false},
      {"", false},              {"-x", false},          {"12abc", false},
  };
  for (const auto& [text, option] : cases) {
    EXPECT_EQ(isOptionArgument(text), option) << '"' << text << '"';
  }
  // Surplus arguments alone do not leave the plain command.
  const char* plain[] = {"ZUM2MIDI", "42", "extra", "-5"};
  EXPECT_FALSE(usesOptions(4, plain));
  const char* withOption[] = {"ZUM2MIDI", "42", "--quiet"};
  EXPECT_TRUE(usesOptions(3, withOption));
}

TEST(SongList, NumbersAndRangesAscendingWithoutRepeats) {
  std::string error;
  // The 2 occurs both in the range 1-2 and alone, yet appears once.
  EXPECT_EQ(parseSongList("3,1-2,712,2", error), (std::vector<std::uint32_t>{1, 2, 3, 712}));
  EXPECT_EQ(parseSongList(" 5 , 1-2 ", error), (std::vector<std::uint32_t>{1, 2, 5}));
  EXPECT_EQ(parseSongList("65535-65536", error), (std::vector<std::uint32_t>{65535, 65536}));
  EXPECT_EQ(parseSongList("1-500", error)->size(), 500u);
  // Covers empty items, numbers outside 1 to 65536, open or reversed ranges, and a blank inside an
  // item.
  for (const char* bad : {"", "0", "65537", "1-", "-3", "5-2", "1,,2", "a", "1 2", "1-2-3", "9999999"}) {
    EXPECT_EQ(parseSongList(bad, error), std::nullopt) << bad;
    EXPECT_NE(error.find("invalid song list item"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace zum
