/*
 * Turns an argument list into one run: CLI11 fills a Settings, and runCommandLine checks it and
 * translates it into the request of a web app, a single song, a listing or a batch.
 * isOptionArgument and usesOptions decide beforehand whether the arguments belong to this command
 * line at all. The options are checked before the archive is read, and media options without media
 * support pass the untouched arguments on to the media program. Runs that print through a
 * StreamConsole end in finishOutput, so output that could not be written turns into a failed
 * status.
 */
#include "driver/cli.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "archive/archive_file_set.h"
#include "archive/archive_index.h"
#include "common/interrupt.h"
#include "common/output_file.h"
#include "common/quoting.h"
#include "common/version.h"
#include "driver/batch.h"
#include "driver/conversion.h"
#include "driver/listing.h"
#include "driver/media_support.h"
#include "driver/memory_budget.h"
#include "driver/song_number.h"
#include "driver/song_outputs.h"
#include "driver/song_selection.h"
#include "lyrics/lyric_charset.h"

namespace zum {

namespace {

// Every option name the command line knows. An argument is an option when it
// is one of these, or a long one followed by "=value", or "-j" with its value.
constexpr std::string_view kOptionNames[] = {
    "--archive", "--output-dir", "--songs", "--all",     "--jobs",    "-j",
    "--skip-existing", "--list", "--format", "--quiet",  "-q",        "--verbose",
    "-v",        "--help",       "-h",      "--version", "--lyrics",  "--syllables",
    "--kar",     "--lrc",     "--max-size", "--audio", "--soundfont", "--ass", "--ultrastar",
    "--video",   "--video-size", "--fps",   "--background", "--serve", "--listen", "--port",
};

// A member keeps its initializer when its option is absent. Empty strings mean "not given", which
// is how audio, lrc, lyrics and songList are tested after parsing. No option writes to conversion
// directly; runCommandLine fills it from the others.
struct Settings {
  std::string archiveDirectory;
  std::string outputDirectory;
  std::string songList;
  bool all = false;
  // hardware_concurrency may return 0 when the number of cores is unknown; max turns that into one
  // worker.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  bool skipExisting = false;
  bool list = false;
  std::string format = "text";
  bool quiet = false;
  bool verbose = false;
  std::vector<std::string> songNumbers;
  std::string lyrics;  // empty: vni, or utf8 for --kar
  bool syllables = false;
  bool kar = false;
  std::string lrc;
  std::uint64_t maxSize = kDefaultMaxSongSize;
  std::string audio;  // "mp3", "ogg", "flac" or "wav" when --audio is given
  std::string soundFont;
  bool ass = false;
  bool ultrastar = false;
  ConversionOptions conversion;
  bool video = false;
  std::string videoSize = "1280x720";
  int fps = 30;
  std::string background;
  bool serve = false;
  std::string listen = "127.0.0.1";
  int port = 8080;
};

// The options only the media program can carry out: when one is given,
// ZUM2MIDI hands the whole command line to it.
constexpr const char* kMediaOptions[] = {"--audio", "--soundfont", "--ultrastar", "--video",
                                         "--video-size", "--fps", "--background", "--serve",
                                         "--listen", "--port"};

// CLI11 keeps references to the members of settings and writes them during parse, so settings must
// stay in place until app.parse has returned. An option added here also needs its names in
// kOptionNames, or giving it alone would not select this command line; one that needs the media
// program belongs in kMediaOptions too.
void defineOptions(CLI::App& app, Settings& settings) {
  app.set_help_flag("-h,--help", "Show this help and exit");
  app.set_version_flag("--version", std::string("ZUM2MIDI ") + kVersion,
                       "Show the version and exit");
  app.add_option("--archive", settings.archiveDirectory,
                 "Directory that holds QENMUS00.KBX ... (default: the current directory)")
      ->type_name("DIR");
  app.add_option("--output-dir", settings.outputDirectory,
                 "Directory for the output files (default: the current directory; created "
                 "when missing for --songs and --all)")
      ->type_name("DIR");
  app.add_option("--songs", settings.songList,
                 "Convert these songs: numbers and ranges, such as 1-500,712")
      ->type_name("LIST");
  app.add_flag("--all", settings.all, "Convert every song in the archive");
  // The range check keeps 0 out, so later code can count on at least one worker.
  app.add_option("-j,--jobs", settings.jobs, "Songs converted at once (default: the number of cores)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  app.add_flag("--skip-existing", settings.skipExisting,
               "Do not convert a song whose output file is already there (resumes a batch)");
  app.add_flag("--list", settings.list,
               "List the songs (all, or those named) instead of converting them");
  app.add_option("--format", settings.format, "Listing format: text, tsv or json")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"text", "tsv", "json"}));
  // The option is kept in a variable because --verbose names it as its opposite; giving both is a
  // parse error.
  auto* quiet = app.add_flag("-q,--quiet", settings.quiet,
                             "No progress, trace or summary; errors still go to standard error");
  app.add_flag("-v,--verbose", settings.verbose, "Show each song's conversion trace in batch mode")
      ->excludes(quiet);
  app.add_option("--lyrics", settings.lyrics,
                 "Lyric text: vni (the archive's own; the default), utf8 (the default with "
                 "--kar), or an encoding iconv knows, such as CP1258, VISCII or TCVN")
      ->type_name("ENCODING");
  app.add_flag("--syllables", settings.syllables,
               "One lyric event per syllable instead of per character");
  app.add_flag("--kar", settings.kar,
               "Karaoke-file layout (@ header texts, lyrics as text events with / and \\ line "
               "marks), written as songNumber.kar");
  // The braces give the value stored when the flag stands alone: --lrc stores "lines", --lrc=words
  // stores "words", and without the flag the string stays empty.
  app.add_flag("--lrc{lines}", settings.lrc,
               "Also write songNumber.lrc, the lyrics timed by line; --lrc=words times every "
               "syllable too")
      ->check(CLI::IsMember({"lines", "words"}));
  // The bounds are typed as 64-bit to match maxSize; the upper one is the largest value a 32-bit
  // length can hold.
  app.add_option("--max-size", settings.maxSize,
                 "Largest song, and largest decoded part of a song, accepted (default: "
                 "268435456, 256 MiB); a damaged index or length field claiming more is refused")
      ->type_name("BYTES")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{0xFFFFFFFF}));
  // Being a flag, it takes a value only after '='. In "--audio ogg" the format stays mp3 and "ogg"
  // is read as a song number.
  app.add_flag("--audio{mp3}", settings.audio,
               "Also render the song to audio, songNumber.mp3 (or --audio=ogg, flac, wav) with a "
               "General MIDI SoundFont")
      ->check(CLI::IsMember({"mp3", "ogg", "flac", "wav"}));
  app.add_option("--soundfont", settings.soundFont,
                 "SoundFont for the audio (default: the first installed of "
                 "/usr/share/sounds/sf2/FluidR3_GM.sf2, TimGM6mb.sf2, "
                 "/usr/share/sounds/sf3/MuseScore_General.sf3, ...)")
      ->type_name("FILE");
  app.add_flag("--ass", settings.ass,
               "Also write songNumber.ass, karaoke subtitles timed by syllable");
  app.add_flag("--ultrastar", settings.ultrastar,
               "Also write the folder songNumber/ for singing games: songNumber.txt (UltraStar) "
               "and its audio");
  app.add_flag("--video", settings.video,
               "Also write songNumber.mp4, a karaoke video: the words lighting up as they are "
               "sung over the song's sound (H.264 and AAC)");
  app.add_option("--video-size", settings.videoSize, "Picture size of the video (default: 1280x720)")
      ->type_name("WxH");
  app.add_option("--fps", settings.fps, "Frames per second of the video (default: 30)")
      ->type_name("N")
      ->check(CLI::Range(1, 120));
  app.add_option("--background", settings.background,
                 "Picture behind the words of the video (PNG, JPEG, ...; default: a gradient)")
      ->type_name("IMAGE");
  auto* serve = app.add_flag("--serve", settings.serve,
                             "Serve the archive as a web app (song list, search, player with the "
                             "words, queue, downloads) until Ctrl-C");
  // needs(serve) makes --listen without --serve a parse error instead of a setting that is
  // silently ignored; --port does the same.
  app.add_option("--listen", settings.listen,
                 "Address the web app listens on (default: 127.0.0.1, this computer only; "
                 "0.0.0.0 shares it on the local network)")
      ->type_name("ADDR")
      ->needs(serve);
  app.add_option("--port", settings.port, "Port of the web app (default: 8080; 0: any free port)")
      ->type_name("N")
      ->check(CLI::Range(0, 65535))
      ->needs(serve);
  app.add_option("songNumber", settings.songNumbers,
                 "Song numbers; with options, one converts as the plain command does and more run "
                 "as a batch");
  app.footer(
      "Without options, `ZUM2MIDI songNumber` converts one song from the current directory into "
      "songNumber.mid there, reporting every stage; further song numbers without an option are "
      "ignored (use --songs to convert several).\n"
      "Exit status: 0 converted, 1 a song failed, 2 usage, 3 a song was damaged (converted as "
      "far as it goes), 130, 143, 129 interrupted by SIGINT, SIGTERM, SIGHUP.");
}

// A song number in option mode: the same text rules as the plain command.
bool songNumberFromText(const std::string& text, std::uint32_t& number) {
  // The parser's own messages are discarded, so the caller can word the error as a usage error.
  // number is left untouched when the text is refused.
  NullConsole silent;
  const auto parsed = parseSongNumber(text, silent);
  if (!parsed) return false;
  number = *parsed;
  return true;
}

// Arguments in message are quoted or escaped by the caller.
ExitStatus usageError(const std::string& message) {
  std::fprintf(stderr, "ZUM2MIDI: %s\nTry 'ZUM2MIDI --help' for more information.\n",
               message.c_str());
  return ExitStatus::kUsage;
}

// Standard output after a run: what could not be written is a failure.
ExitStatus finishOutput(StreamConsole& standardOutput, ExitStatus status) {
  // finish returns 0 or an error number. A failure here replaces even a converted status, so a
  // script does not take a truncated listing or trace for a complete one.
  const int error = standardOutput.finish();
  if (error == 0) return status;
  std::fprintf(stderr, "ZUM2MIDI: standard output: %s\n", errorText(error).c_str());
  return ExitStatus::kFailed;
}

// Help and version are printed on standard output and checked like any
// other output of the run (the texts CLI::App::exit would print).
ExitStatus printInformation(const std::string& text) {
  StreamConsole standardOutput(stdout);
  standardOutput.write(text);
  return finishOutput(standardOutput, ExitStatus::kConverted);
}

// The lyric options; false with error set for an encoding that cannot be used.
bool lyricOptionsFrom(const Settings& settings, LyricOptions& lyrics, std::string& error) {
  // The lower-case copy serves only for comparing, so "VNI" and "Utf-8" are recognised; an iconv
  // name is passed on as it was typed. The cast to unsigned char is needed because tolower is
  // undefined for negative char values.
  std::string lower = settings.lyrics;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Players of karaoke files show UTF-8; the archive's own VNI only when asked.
  if (lower.empty()) lower = settings.kar ? "utf8" : "vni";
  if (lower == "vni") {
    lyrics.encoding = LyricEncoding::kVni;
  } else if (lower == "utf8" || lower == "utf-8") {
    // This branch and the one for vni come before the iconv check, so these names use the built-in
    // encodings even where iconv knows them too.
    lyrics.encoding = LyricEncoding::kUtf8;
  } else if (isUsableLyricEncoding(settings.lyrics)) {
    lyrics.encoding = LyricEncoding::kIconv;
    lyrics.iconvName = settings.lyrics;
  } else {
    error = "--lyrics: " + zum::quoted(settings.lyrics) +
            " is not vni, utf8 or an encoding iconv can write lyrics in (one that keeps "
            "ASCII as it is; `iconv --list` names them)";
    return false;
  }
  lyrics.syllables = settings.syllables;
  lyrics.kar = settings.kar;
  // The option check admits only "lines" and "words", so the last case means "lines".
  lyrics.lrc = settings.lrc.empty()       ? LrcMode::kNone
               : settings.lrc == "words" ? LrcMode::kWords
                                         : LrcMode::kLines;
  return true;
}

// The plain single-song run, from another archive or into another directory.
ExitStatus runSingle(const Settings& settings, DiskFileOpener& opener) {
  StreamConsole standardOutput(stdout);
  NullConsole silent;
  // The cast gives both branches the common type Console; without it the two unrelated operand
  // types would not compile.
  Console& console = settings.quiet ? static_cast<Console&>(silent) : standardOutput;
  ConversionContext context{console, opener, settings.outputDirectory, settings.conversion};
  // front() needs a song number: the caller refuses an empty list and sends two or more numbers to
  // a batch, so exactly one is here.
  const std::string& text = settings.songNumbers.front();
  printTitle(console);
  const SingleSongResult result = convertSongNumber(text, context);
  // With --quiet the silent console has swallowed whatever the conversion printed, so the reason
  // for a failure is written to standard error here. Both texts are escaped because they can carry
  // what the user typed.
  if (settings.quiet && result.status == ExitStatus::kFailed) {
    std::fprintf(stderr, "ZUM2MIDI: song %s: %s\n", escapedControls(text).c_str(),
                 escapedControls(result.reason).c_str());
  }
  return finishOutput(standardOutput, result.status);
}

}  // namespace

// Tries each name exactly, then as a long name followed by '='. In "--songs=1-5" the first 7
// characters equal "--songs" and the next is '=', so it is an option; in "--formatjson" a 'j'
// follows the name, so it is not.
bool isOptionArgument(std::string_view argument) {
  for (const std::string_view name : kOptionNames) {
    if (argument == name) return true;
    // name.size() > 2 leaves the short names out, so "-q=1" is no option. Requiring a longer
    // argument keeps the index argument[name.size()] within the text.
    if (name.size() > 2 && argument.size() > name.size() && argument.substr(0, name.size()) == name &&
        argument[name.size()] == '=') {
      return true;
    }
  }
  // -jN
  return argument.size() > 2 && argument.substr(0, 2) == "-j";
}

// Starts at 1 to pass over the program name, and tolerates null entries.
bool usesOptions(int argumentCount, const char* const* arguments) {
  for (int i = 1; i < argumentCount; ++i) {
    if (arguments[i] != nullptr && isOptionArgument(arguments[i])) return true;
  }
  return false;
}

ExitStatus runCommandLine(int argumentCount, const char* const* arguments,
                          const MediaSupport* media) {
  // "--name=" with nothing after it: CLI11 would take the next argument as
  // the value.
  for (int i = 1; i < argumentCount; ++i) {
    const std::string_view argument = arguments[i] != nullptr ? arguments[i] : "";
    // Only known options are caught: "--songs=" is refused here, while "--bogus=" is left to
    // CLI11's own error. substr drops the final '=' so that the message names the option alone.
    if (argument.size() > 3 && argument.substr(0, 2) == "--" && argument.back() == '=' &&
        isOptionArgument(argument)) {
      return usageError(std::string(argument.substr(0, argument.size() - 1)) +
                        ": the value after '=' is empty");
    }
  }
  CLI::App app{"ZUM2MIDI converts songs of a karaoke song archive (QENMUS00.KBX ... QENMUS09.KBX) "
               "into Standard MIDI Files.",
               "ZUM2MIDI"};
  Settings settings;
  defineOptions(app, settings);
  try {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must come before the general one; otherwise --help would end as a usage error.
    app.parse(argumentCount, arguments);
  } catch (const CLI::CallForHelp&) {
    return printInformation(app.help());
  } catch (const CLI::CallForVersion& e) {
    return printInformation(std::string(e.what()) + "\n");
  } catch (const CLI::ParseError& e) {
    return usageError(escapedControls(e.what()));
  }

  // Sound, video and the web app are the media program's: this one hands
  // them over before anything is done.
  const bool needsMedia = std::any_of(std::begin(kMediaOptions), std::end(kMediaOptions),
                                      [&](const char* name) { return app.count(name) > 0; });
  // Past this line, a media option implies that media is not null. The calls through media for
  // --serve and --video rely on it.
  if (needsMedia && media == nullptr) return runMediaProgram(argumentCount, arguments);

  // One limit covers both the whole song and each decoded part; the same value is also passed to
  // the index reader below.
  settings.conversion.maxSongSize = settings.maxSize;
  settings.conversion.maxPartSize = settings.maxSize;

  std::string lyricError;
  if (!lyricOptionsFrom(settings, settings.conversion.lyrics, lyricError)) {
    return usageError(lyricError);
  }
  SingAlongOptions& singAlong = settings.conversion.singAlong;
  if (!settings.audio.empty()) singAlong.audio = parseAudioFormat(settings.audio);
  singAlong.ass = settings.ass;
  singAlong.ultrastar = settings.ultrastar;
  // Both of these outputs turn the timeline on; the audio format alone does not.
  settings.conversion.timeline = singAlong.ass || singAlong.ultrastar;
  if (singAlong.needsAudio()) {
    // Before any work: without a SoundFont no song could be rendered.
    std::string error;
    const auto soundFont = media->resolveSoundFont(settings.soundFont, error);
    if (!soundFont) {
      std::fprintf(stderr, "ZUM2MIDI: %s\n", error.c_str());
      return ExitStatus::kUsage;
    }
    singAlong.soundFont = *soundFont;
    singAlong.renderAudio = media->renderAudio;
  }

  // The web app takes over before an output directory or the archive index is looked at. Song
  // choices are refused instead of ignored, since it serves everything.
  if (settings.serve) {
    if (!settings.songNumbers.empty() || !settings.songList.empty() || settings.all ||
        settings.list) {
      return usageError("--serve serves the whole archive; it takes no songs and no --list");
    }
    ServeRequest request;
    request.archiveDirectory = settings.archiveDirectory;
    request.listen = settings.listen;
    request.port = settings.port;
    request.jobs = settings.jobs;
    request.soundFont = settings.soundFont;
    return media->serve(request);
  }

  std::vector<std::uint32_t> songs;
  if (!settings.songList.empty()) {
    std::string error;
    const auto parsed = parseSongList(settings.songList, error);
    if (!parsed) return usageError("--songs: " + error);
    songs = *parsed;
  }
  // Decides between the single run and a batch. "--quiet 42" is a single run, "--quiet 42 43" a
  // batch, and "--video 42" a batch of one, because only the batch settings carry the video maker.
  const bool batch = settings.all || !settings.songList.empty() || settings.songNumbers.size() > 1 ||
                     (settings.video && !settings.songNumbers.empty());
  if (batch || settings.list) {
    // A single run skips this loop and hands its text to convertSongNumber, which parses it
    // itself. Here one bad number refuses the whole command before any song is converted.
    for (const std::string& text : settings.songNumbers) {
      std::uint32_t number = 0;
      if (!songNumberFromText(text, number)) {
        return usageError(zum::quoted(text) + " is not a song number from 1 to 65536");
      }
      songs.push_back(number);
    }
    // unique removes only neighbouring repeats, so the sort must come first. "--songs 1-3 2 5"
    // gives 1, 2, 3, 2, 5, then 1, 2, 2, 3, 5, and finally 1, 2, 3, 5.
    std::sort(songs.begin(), songs.end());
    songs.erase(std::unique(songs.begin(), songs.end()), songs.end());
  }

  // The video's shared parts are checked before any song is touched.
  std::unique_ptr<SongVideoMaker> video;
  // A listing makes no video, so --list skips this preparation.
  if (settings.video && !settings.list) {
    VideoRequest request;
    request.size = settings.videoSize;
    request.fps = settings.fps;
    request.background = settings.background;
    request.soundFont = settings.soundFont;
    std::string error;
    video = media->prepareVideo(request, error);
    if (!video) return usageError(error);
  }

  DiskFileOpener opener(settings.archiveDirectory, /*anyCase=*/true);
  if (!batch && !settings.list) {
    if (settings.songNumbers.empty()) {
      return usageError("no song given: name a song number, or use --songs LIST, --all or --list");
    }
    std::string error;
    // A single run does not create the directory; a missing one ends the run here, before the song
    // is read.
    if (!prepareOutputDirectory(settings.outputDirectory, /*create=*/false, error)) {
      std::fprintf(stderr, "ZUM2MIDI: %s\n", error.c_str());
      return ExitStatus::kFailed;
    }
    endOnInterrupts();
    return runSingle(settings, opener);
  }

  std::string error;
  // Read once and then passed by reference to the listing or the batch, so index must stay alive
  // until that run returns.
  const auto index = ArchiveIndex::read(opener, error, settings.maxSize);
  const std::string archive =
      settings.archiveDirectory.empty() ? std::string(".") : settings.archiveDirectory;
  if (!index) {
    std::fprintf(stderr, "ZUM2MIDI: %s: %s\n", escapedControls(archive).c_str(),
                 escapedControls(error).c_str());
    return ExitStatus::kFailed;
  }

  // Each worker converts songs of similar sizes one after another: freed
  // memory is kept for the next song instead of being handed back to the
  // system and faulted in again for every song.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  // Blocks under 16 MiB come from the heap instead of a mapping of their own, which free would
  // unmap at once, and up to 64 MiB of free memory may stay at the top of the heap. Both are set
  // before the workers start.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Replaces the requested number, so both the listing and the batch below use the fitted one.
  settings.jobs = fitWorkersToAddressSpace(settings.jobs);
  watchInterrupts();
  StreamConsole standardOutput(stdout);
  StreamConsole standardError(stderr);
  BatchReport report{standardOutput, standardError, stderr};
  if (settings.list) {
    ListSettings list;
    // Must be read before songs is moved from in the next statement. "--list" alone lists the
    // whole archive, "--list 42" one song.
    list.all = songs.empty();
    list.songs = std::move(songs);
    list.jobs = settings.jobs;
    list.format = settings.format == "tsv"    ? ListFormat::kTsv
                  : settings.format == "json" ? ListFormat::kJson
                                              : ListFormat::kText;
    list.conversion = settings.conversion;
    // The listing is an argument of finishOutput, so it has ended before standard output is
    // finished and checked.
    return finishOutput(standardOutput, runListing(*index, list, report));
  }
  BatchSettings run;
  run.outputDirectory = settings.outputDirectory;
  run.all = settings.all;
  run.songs = std::move(songs);
  run.jobs = settings.jobs;
  run.skipExisting = settings.skipExisting;
  run.verbose = settings.verbose;
  run.quiet = settings.quiet;
  // The bar is meant for a terminal; with standard error sent to a file or pipe it stays off.
  run.progress = ::isatty(STDERR_FILENO) == 1;
  run.conversion = settings.conversion;
  // Only a borrowed pointer: the local video owns the maker and outlives runBatch.
  if (settings.video) run.video = video.get();
  return finishOutput(standardOutput, runBatch(*index, run, report));
}

}  // namespace zum
