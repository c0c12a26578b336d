// `ZUM2MIDI --serve` refuses what it cannot serve before it listens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace zum {
namespace {

TEST(ServeCommand, RefusesBadOptionsAndMissingArchives) {
  const testing::TempDir empty;
  const std::string program = testing::pathSetting("ZUM2MIDI_EXE", ZUM2MIDI_EXE);
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  } cases[] = {
      {{"--serve", "--listen", "localhost"},
       2,
       "ZUM2MIDI: --listen: \"localhost\" is not an IPv4 or IPv6 address (such as 127.0.0.1 or "
       "0.0.0.0)\nTry 'ZUM2MIDI --help' for more information.\n"},
      {{"--serve", "--listen", "127.0.0.1:80"}, 2, "ZUM2MIDI: --listen: \"127.0.0.1:80\""},
      {{"--port", "9000", "7"}, 2, "ZUM2MIDI: --port requires --serve\n"},
      {{"--serve", "7"}, 2, "ZUM2MIDI: --serve serves the whole archive; it takes no songs"},
      {{"--serve", "--all"}, 2, "ZUM2MIDI: --serve serves the whole archive; it takes no songs"},
      {{"--serve", "--port", "65536"}, 2, "ZUM2MIDI: --port: Value 65536 not in range"},
      {{"--serve", "--archive", empty.path().string()}, 1, "ZUM2MIDI: " + empty.path().string() + ": "},
  };
  for (const auto& c : cases) {
    const testing::ProcessResult result = testing::runProgram(program, c.arguments, empty.path());
    std::string line;
    for (const std::string& argument : c.arguments) line += argument + " ";
    EXPECT_EQ(result.exitStatus, c.status) << line;
    EXPECT_EQ(result.errors.substr(0, c.error.size()), c.error) << line << "\n" << result.errors;
    EXPECT_EQ(result.output.find("Open http"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zum
