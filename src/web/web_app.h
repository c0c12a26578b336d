// The web app over one archive: the pages, the song list and search, song
// details and downloads, the rendered audio (with byte ranges), the timeline
// of the words, and the evening's queue, as routes of an HTTP server.
//
// Safe to leave running on a network: it only reads the archive; a request's
// path and parameters are matched against fixed routes and checked values,
// never used as file names; state changes (the queue) are POSTs of small JSON
// bodies from the page's own origin; a request must name this computer by its
// address (no other host name, so a page elsewhere cannot reach the app by
// pointing its own name here); every response carries a content
// security policy that allows nothing but the app's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive_index.h"
#include "driver/song_conversion.h"
#include "web/play_queue.h"
#include "web/render_cache.h"
#include "web/song_catalog.h"

namespace httplib {
class Server;
class TaskQueue;
}

namespace zum {

// How songs become audio; absent when there is no SoundFont to play them with.
struct AudioRendering {
  std::string extension;  // "mp3"
  std::string type;       // "audio/mpeg"
  RenderCache::Render render;
};

// What the player screen reads for a song: the timeline of its words as JSON
// text; none, with error set, when the song cannot be read.
using TimelineSource =
    std::function<std::optional<std::string>(ByteSpan blob, std::string& error)>;

struct WebLimits {
  std::size_t audioCacheBytes = std::size_t{512} << 20;
  unsigned concurrentRenders = 2;
  std::size_t rendersWaiting = 32;  // requests waiting for a render slot
  std::size_t maxQueryBytes = 200;
  std::uint32_t maxPageSongs = 500;
  std::size_t maxBodyBytes = 4096;
  std::size_t maxHeaderFields = 100;  // browsers send about 20
};

class WebApp {
 public:
  WebApp(const ArchiveIndex& index, SongCatalog catalog, std::optional<AudioRendering> audio,
         TimelineSource timeline, WebLimits limits = {});
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // Sets the routes, the headers of every response, the error pages and the
  // request size limit on server.
  void install(httplib::Server& server);

  const SongCatalog& catalog() const { return catalog_; }
  PlayQueue& queue() { return queue_; }

 private:
  struct Routes;

  const ArchiveIndex& index_;
  SongCatalog catalog_;
  std::optional<AudioRendering> audio_;
  TimelineSource timeline_;
  WebLimits limits_;
  PlayQueue queue_;
  std::unique_ptr<RenderCache> audioCache_;
};

// A task queue for the server's connections: threads workers, and at most
// queued connections accepted but not yet served; beyond that the accepting
// thread waits, so further clients wait in the system's listen queue instead
// of in memory.
std::function<httplib::TaskQueue*()> boundedConnectionPool(std::size_t threads, std::size_t queued);

}  // namespace zum
