// zum2midi-serve: the web app over an archive (`ZUM2MIDI --serve` runs it).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <new>
#include <thread>

#include "driver/cli.h"
#include "web/web_command.h"

// Parses the options into a request and runs the server with it. The exit status is the server's
// own, the usage status for bad options, or the failure status when memory runs out.
int main(int argc, char** argv) {
  CLI::App app{"zum2midi-serve serves a karaoke song archive as a web app: the song list with "
               "search, a player screen with the words, a queue for the evening and downloads. "
               "`ZUM2MIDI --serve` runs it.",
               "zum2midi-serve"};
  zum::ServeRequest request;
  // These defaults must be set before parsing: an option writes to its bound field only when it is
  // given.
  request.listen = "127.0.0.1";
  request.port = 8080;
  // hardware_concurrency may return 0 when the count is unknown, so at least one thread is asked
  // for.
  request.jobs = std::max(1u, std::thread::hardware_concurrency());
  app.set_help_flag("-h,--help", "Show this help and exit");
  app.add_option("--archive", request.archiveDirectory,
                 "Directory that holds QENMUS00.KBX ... (default: the current directory)")
      ->type_name("DIR");
  app.add_option("--listen", request.listen,
                 "Address to listen on (default: 127.0.0.1, this computer only; 0.0.0.0 shares "
                 "the app on the local network)")
      ->type_name("ADDR");
  app.add_option("--port", request.port, "Port (default: 8080; 0: any free port)")
      ->type_name("N")
      ->check(CLI::Range(0, 65535));
  // Left empty when not given.
  app.add_option("--soundfont", request.soundFont,
                 "General MIDI SoundFont for the audio (default: the first one Debian's "
                 "fluid-soundfont-gm, timgm6mb-soundfont or musescore-general-soundfont-* installs)")
      ->type_name("FILE");
  app.add_option("-j,--jobs", request.jobs, "Threads that read the songs at start-up")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help would end
  // as a usage error. app.exit prints the help and returns 0 for it.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "zum2midi-serve: %s\nTry 'zum2midi-serve --help' for more information.\n",
                 e.what());
    return static_cast<int>(zum::ExitStatus::kUsage);
  }
  try {
    return static_cast<int>(zum::runWebServer(request));
  } catch (const std::bad_alloc&) {
    // A fixed text written with fputs needs no formatting or string building when memory has just
    // run out.
    std::fputs("ZUM2MIDI: Not enough memory\n", stderr);
    return static_cast<int>(zum::ExitStatus::kFailed);
  }
}
