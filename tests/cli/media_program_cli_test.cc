// ZUM2MIDI leaves sound, video and the web app to zum2midi-media, found
// beside it: it loads none of their libraries, and without that program it
// says so instead of doing part of the work.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace zum::testing {
namespace {

namespace fs = std::filesystem;

TEST(MediaProgram, TheConverterLoadsNoSoundVideoOrHttpLibrary) {
  std::FILE* pipe = ::popen(("ldd '" + converterPath() + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string libraries;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) libraries.append(buffer, n);
  const int status = ::pclose(pipe);
  // A static build has no libraries to list at all.
  if (libraries.find("not a dynamic executable") != std::string::npos) return;
  ASSERT_EQ(status, 0) << libraries;
  ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
  for (const char* name : {"fluidsynth", "sndfile", "mp3lame", "libavcodec", "libavformat",
                           "libswscale", "libswresample", "libass", "httplib", "libssl"}) {
    EXPECT_EQ(libraries.find(name), std::string::npos) << name << " in\n" << libraries;
  }
}

TEST(MediaProgram, OptionsThatNeedItFailWithStatus2WhenItIsMissing) {
  TempDir dir;
  // ZUM2MIDI alone in a folder; a zum2midi-media elsewhere on PATH must not
  // be taken for it.
  const fs::path alone = dir.path() / "ZUM2MIDI";
  fs::copy_file(converterPath(), alone);
  const std::vector<std::vector<std::string>> cases = {
      {"--video", "1"},          {"--audio", "1"},          {"--audio=flac", "--all"},
      {"--ultrastar", "--all"},  {"--soundfont", "x", "1"}, {"--serve"},
      {"--serve", "--port", "0"}, {"--video-size", "64x64", "--songs", "1"},
  };
  for (const auto& arguments : cases) {
    std::string line;
    for (const std::string& argument : arguments) line += argument + " ";
    const ProcessResult result = runProgram(alone.string(), arguments, dir.path());
    EXPECT_EQ(result.exitStatus, 2) << line;
    EXPECT_NE(result.errors.find("ZUM2MIDI: sound, video and --serve are done by zum2midi-media, "
                                 "which must be installed beside ZUM2MIDI: cannot run " +
                                 (dir.path() / "zum2midi-media").string()),
              std::string::npos)
        << line << result.errors;
    EXPECT_EQ(result.output, "") << line;
  }
  // What it does itself still works there: the help lists the options of
  // both programs, and the subtitles need no sound (here no archive is found).
  const ProcessResult help = runProgram(alone.string(), {"--help"}, dir.path());
  EXPECT_EQ(help.exitStatus, 0);
  for (const char* option : {"--audio", "--ass", "--video", "--fps", "--serve", "--port"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  const ProcessResult subtitles = runProgram(alone.string(), {"--ass", "--all"}, dir.path());
  EXPECT_EQ(subtitles.exitStatus, 1) << subtitles.errors;
  EXPECT_EQ(subtitles.errors.find("zum2midi-media"), std::string::npos) << subtitles.errors;
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            std::vector<fs::path>{alone});
}

}  // namespace
}  // namespace zum::testing
