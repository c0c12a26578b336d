#include "web/web_command.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_file_set.h"
#include "archive/archive_index.h"
#include "audio/audio_render.h"
#include "common/console.h"
#include "lyrics/lyric_timeline.h"
#include "web/web_app.h"

namespace zum {

namespace {

// Connections served at once, and accepted but waiting for a worker. A
// connection holds its worker while it is kept alive, so there are threads
// enough for a room full of phones and a player screen.
constexpr std::size_t kWorkerThreads = 64;
constexpr std::size_t kQueuedConnections = 64;

bool isIpv6(const std::string& address) {
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool isAddress(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 || isIpv6(address);
}

bool isLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1";
}

bool isAnyAddress(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

std::string urlHost(const std::string& address) {
  return isIpv6(address) ? "[" + address + "]" : address;
}

// The IPv4 addresses of this computer on its networks, loopback left out.
std::vector<std::string> networkAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
    if (!isLoopback(text)) addresses.emplace_back(text);
  }
  freeifaddrs(list);
  return addresses;
}

std::optional<std::string> timelineOf(ByteSpan blob, std::string& error) {
  NullConsole silent;
  ConversionOptions options;
  options.timeline = true;
  const SongConversion conversion = convertSong(blob, silent, options);
  if (conversion.outcome == SongOutcome::kFailed) {
    error = conversion.reason;
    return std::nullopt;
  }
  return timelineToJson(conversion.timeline);
}

// MP3, which every browser plays, rendered from the song's MIDI file.
AudioRendering mp3Rendering(const ArchiveIndex& index, std::string soundFont) {
  AudioRendering audio;
  audio.extension = "mp3";
  audio.type = "audio/mpeg";
  audio.render = [&index, soundFont = std::move(soundFont)](std::uint32_t song) {
    Rendered result;
    SongBlob blob;
    if (!index.readSong(song, blob, result.error)) return result;
    NullConsole silent;
    const SongConversion conversion = convertSong(ByteSpan(blob.data(), blob.size()), silent);
    if (conversion.outcome == SongOutcome::kFailed) {
      result.error = conversion.reason;
      return result;
    }
    AudioRenderOptions options;
    options.soundFont = soundFont;
    auto bytes = renderMidiToAudio(conversion.midiFile, AudioFormat::kMp3, options, result.error);
    if (bytes) result.bytes = std::make_shared<const std::string>(bytes->begin(), bytes->end());
    bytes.reset();
    // A render takes tens of megabytes (synthesizer, samples, PCM) and gives
    // them back; handing them to the system keeps the server's size that of
    // its cache, not of its largest render.
    malloc_trim(0);
    return result;
  };
  return audio;
}

// The library listens with a queue of 5 connections: when more clients
// (re)connect at once, the system drops their handshakes and each waits a
// second or more for a retransmission. Listening again on the bound socket
// only lengthens its queue.
class WebServer final : public httplib::Server {
 public:
  void widenListenQueue(int connections) { ::listen(svr_sock_, connections); }
};

}  // namespace

ExitStatus runWebServer(const ServeRequest& request) {
  if (!isAddress(request.listen)) {
    std::fprintf(stderr,
                 "ZUM2MIDI: --listen: \"%s\" is not an IPv4 or IPv6 address (such as 127.0.0.1 "
                 "or 0.0.0.0)\nTry 'ZUM2MIDI --help' for more information.\n",
                 request.listen.c_str());
    return ExitStatus::kUsage;
  }
  const std::string archive = request.archiveDirectory.empty() ? "." : request.archiveDirectory;
  DiskFileOpener opener(request.archiveDirectory, /*anyCase=*/true);
  std::string error;
  const auto index = ArchiveIndex::read(opener, error);
  if (!index) {
    std::fprintf(stderr, "ZUM2MIDI: %s: %s\n", archive.c_str(), error.c_str());
    return ExitStatus::kFailed;
  }

  // The signals are taken by one thread of their own; every other thread,
  // the server's included, starts with them blocked.
  // A shell starts a program in the background with SIGINT ignored, which
  // would make both signals unable to stop the server. SIGHUP keeps what it
  // was given: under nohup the server outlives its terminal.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Audio needs a SoundFont; without one the app still lists, queues and
  // downloads, and says on the player screen why there is no sound.
  std::optional<AudioRendering> audio;
  std::string soundFont = request.soundFont;
  if (soundFont.empty()) soundFont = findDefaultSoundFont().value_or("");
  if (!soundFont.empty() && !checkSoundFont(soundFont, error)) {
    std::fprintf(stderr, "ZUM2MIDI: --soundfont: %s\n", error.c_str());
    if (!request.soundFont.empty()) return ExitStatus::kUsage;
    soundFont.clear();
  }
  if (!soundFont.empty()) audio = mp3Rendering(*index, soundFont);

  // Few malloc arenas for many connection threads: their requests are small.
  mallopt(M_ARENA_MAX, 4);
  std::printf("ZUM2MIDI: reading the songs of the archive in %s\n", archive.c_str());
  std::fflush(stdout);
  WebApp app(*index, SongCatalog::read(*index, request.jobs), std::move(audio), timelineOf);

  WebServer server;
  server.new_task_queue = boundedConnectionPool(kWorkerThreads, kQueuedConnections);
  // Answers are written as headers and body apart; without this a small
  // answer waits for the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(10);
  server.set_write_timeout(10);
  std::atomic<std::uint64_t> served{0};
  server.set_logger([&served](const httplib::Request&, const httplib::Response&) { ++served; });
  app.install(server);

  int port = request.port;
  if (port == 0) {
    port = server.bind_to_any_port(request.listen);
  } else if (!server.bind_to_port(request.listen, port)) {
    port = -1;
  }
  if (port < 0) {
    const int cause = errno;
    std::fprintf(stderr, "ZUM2MIDI: cannot listen on %s port %d: %s\n", request.listen.c_str(),
                 request.port, cause != 0 ? std::strerror(cause) : "the address is not usable");
    return ExitStatus::kFailed;
  }

  server.widenListenQueue(256);

  std::printf("ZUM2MIDI: serving %zu songs from %s\n", app.catalog().size(), archive.c_str());
  if (soundFont.empty()) {
    std::printf("Audio is off: %s\n", missingSoundFontMessage().c_str());
  } else {
    std::printf("Audio played with the SoundFont %s\n", soundFont.c_str());
  }
  if (isAnyAddress(request.listen)) {
    std::printf("Shared on the local network: anyone on it can open the app and change the queue.\n");
    const std::vector<std::string> addresses = networkAddresses();
    for (const std::string& address : addresses) {
      std::printf("Open http://%s:%d/ on a phone or another computer\n", address.c_str(), port);
    }
    std::printf("Open http://%s:%d/ on this computer\n",
                request.listen == "::" ? "[::1]" : "127.0.0.1", port);
  } else {
    if (!isLoopback(request.listen)) {
      std::printf("Shared with whoever can reach %s: anyone there can open the app.\n",
                  request.listen.c_str());
    }
    std::printf("Open http://%s:%d/ in a browser\n", urlHost(request.listen).c_str(), port);
  }
  std::printf("Ctrl-C stops the server.\n");
  std::fflush(stdout);

  std::atomic<int> stoppedBy{0};
  std::atomic<bool> finished{false};
  std::thread signalWatcher([&] {
    const timespec tick{0, 200 * 1000 * 1000};
    while (!finished) {
      const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
      if (signal > 0) {
        stoppedBy = signal;
        server.stop();
        return;
      }
    }
  });
  const bool listened = server.listen_after_bind();
  finished = true;
  signalWatcher.join();

  std::printf("ZUM2MIDI: stopped; %llu requests served\n",
              static_cast<unsigned long long>(served.load()));
  std::fflush(stdout);
  if (stoppedBy != 0) return static_cast<ExitStatus>(128 + stoppedBy);
  if (!listened) {
    std::fprintf(stderr, "ZUM2MIDI: the server stopped: %s\n", std::strerror(errno));
    return ExitStatus::kFailed;
  }
  return ExitStatus::kConverted;
}

}  // namespace zum
