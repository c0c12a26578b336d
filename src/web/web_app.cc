/*
 * Answers the web app's HTTP requests: the song list, a song's details, timeline, audio and
 * downloads, the shared play queue and the app's own pages. WebApp::install registers the routes,
 * and a pre-routing check refuses requests with too many headers or an unaccepted Host before any
 * route runs. Each route handler then refuses unexpected parameters, resolves what the request
 * names and sends the answer. Audio comes from a render cache, while MIDI and lyric files are
 * converted anew for each download. Connections can be run by a fixed set of threads with a
 * bounded backlog. The WebApp must outlive the server it is installed on, as the handlers refer to
 * it.
 */
#include "web/web_app.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "common/console.h"
#include "web/request_values.h"
#include "web/web_assets.h"
#include "web/web_escape.h"

namespace zum {

namespace {

using nlohmann::json;

// Nothing but the app's own files: no inline script or style, no framing,
// no other origin.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

constexpr const char* kJsonType = "application/json; charset=utf-8";

// The fields that the list and the details share. A song without a problem gets no "problem" key
// at all, so a client must test for the key's presence.
json songJson(const CatalogSong& song) {
  // The duration is cut, not rounded, to tenths: 12.37 becomes 123.7, then 123, then 12.3.
  json out = {{"number", song.number},
              {"title", song.firstLine},
              {"seconds", static_cast<double>(static_cast<long>(song.seconds * 10)) / 10},
              {"status", outcomeName(song.outcome)}};
  if (!song.problem.empty()) out["problem"] = song.problem;
  return out;
}

// Sets the status and the body together. The text goes through safeJson and not plain dump(), so
// new JSON answers should be sent from here too.
void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(safeJson(body), kJsonType);
}

// An error is an object with one "error" text. As its body is not empty, the error handler set in
// install leaves it as it is.
void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJson(res, status, json{{"error", message}});
}

// The parameters a route takes; any other is refused, as is a repeated one.
bool onlyParameters(const httplib::Request& req, std::initializer_list<std::string_view> names) {
  for (auto it = req.params.begin(); it != req.params.end(); ++it) {
    // Names are compared exactly, case included. A route that takes no parameters passes an empty
    // list, so its first parameter fails here.
    if (std::find(names.begin(), names.end(), it->first) == names.end()) return false;
    // The parameters are a multimap and get_param_value reads one value only, so "limit=5&limit=9"
    // would otherwise drop one of the two unnoticed.
    if (req.params.count(it->first) > 1) return false;
  }
  return true;
}

// A state-changing request must come from a page of this server: a browser
// names the page's origin in Origin (and in Sec-Fetch-Site), and must send
// JSON, which another origin cannot do without a preflight this server never
// answers.
bool isSameOrigin(const httplib::Request& req) {
  const std::string type = req.get_header_value("Content-Type");
  // Accepts the bare type or one with parameters, such as "application/json; charset=utf-8". The
  // semicolon in the prefix keeps out longer names such as "application/jsonp".
  if (type != "application/json" && type.rfind("application/json;", 0) != 0) return false;
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  // An absent Sec-Fetch-Site passes, since not every client sends it. "none" means that the user
  // started the request, not a page.
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  // Clients that are not browsers usually send no Origin; for them the content type and
  // Sec-Fetch-Site tests above are the whole check.
  if (!req.has_header("Origin")) return true;
  return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

// Reads the number from the route pattern's first group; matches[0] is the whole path. The
// patterns admit one to five digits, so "00042" and "70000" get this far and are refused by
// parseSongNumberValue.
std::optional<std::uint32_t> songFromMatch(const httplib::Request& req) {
  if (req.matches.size() < 2) return std::nullopt;
  return parseSongNumberValue(req.matches[1].str());
}

// The server takes route paths as regular expressions, so an asset's path must have its special
// characters escaped: "/app.js" becomes "/app\.js", which no longer matches "/appxjs".
std::string regexEscaped(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Sends bytes (kept alive by the shared pointer while the response is
// written), or the part the Range header asks for.
void sendBytes(const httplib::Request& req, httplib::Response& res,
               std::shared_ptr<const std::string> bytes, const std::string& type) {
  // The size is read here, before bytes is moved into the content provider below.
  const std::uint64_t size = bytes->size();
  const ByteRangeAnswer range = parseByteRange(req.get_header_value("Range"), size);
  res.set_header("Accept-Ranges", "bytes");
  std::size_t first = 0;
  std::size_t length = bytes->size();
  switch (range.kind) {
    case ByteRangeAnswer::Kind::kWhole:
      res.status = 200;
      break;
    case ByteRangeAnswer::Kind::kPartial:
      res.status = 206;
      first = static_cast<std::size_t>(range.first);
      // Both ends are included, hence the 1: "bytes=500-599" of a 1000-byte body gives first 500,
      // length 100 and the header "bytes 500-599/1000".
      length = static_cast<std::size_t>(range.last - range.first + 1);
      res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.last) + "/" + std::to_string(size));
      break;
    case ByteRangeAnswer::Kind::kUnsatisfiable:
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("", "text/plain");
      return;
  }
  // The library calls the provider until length bytes are written. Its offset counts from the
  // start of the part sent, so first is added to reach the place in the whole body. The captured
  // pointer keeps the bytes alive after the handler returns, even if nothing else holds them by
  // then.
  res.set_content_provider(
      length, type,
      [bytes = std::move(bytes), first](std::size_t offset, std::size_t want,
                                        httplib::DataSink& sink) {
        constexpr std::size_t kChunk = 64 * 1024;
        // At most 64 KiB goes out per call; the library then asks again from the new offset.
        return sink.write(bytes->data() + first + offset, std::min(want, kChunk));
      });
}

// The queue as the clients see it. Entries carry only a song number, so the title is looked up in
// the catalog each time and is empty when the catalog lacks the song. "playing" is null when
// nothing plays.
json queueJson(const QueueState& state, const SongCatalog& catalog) {
  const auto entryJson = [&](const QueueEntry& entry) {
    const CatalogSong* song = catalog.find(entry.song);
    return json{{"id", entry.id},
                {"song", entry.song},
                {"singer", entry.singer},
                {"title", song != nullptr ? song->firstLine : std::string()}};
  };
  json waiting = json::array();
  for (const QueueEntry& entry : state.waiting) waiting.push_back(entryJson(entry));
  return json{{"version", state.version},
              {"playing", state.playing ? entryJson(*state.playing) : json(nullptr)},
              {"waiting", std::move(waiting)}};
}

// A fixed set of worker threads fed from one first-in, first-out queue of limited length. One
// mutex guards jobs_ and stopping_; ready_ wakes workers when there is a job, room_ wakes callers
// of enqueue when there is space. With 4 threads and 16 queued, 20 jobs can be held, and a further
// enqueue waits. shutdown must run before the pool is destroyed, because destroying a thread that
// was not joined ends the program.
class BoundedPool final : public httplib::TaskQueue {
 public:
  // Both numbers are raised to at least 1: with no worker nothing would ever run, and with a queue
  // length of 0 enqueue would wait until shutdown. The threads start in the body, once all members
  // they use are initialised.
  BoundedPool(std::size_t threads, std::size_t queued) : maxQueued_(std::max<std::size_t>(queued, 1)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      workers_.emplace_back([this] { work(); });
    }
  }

  // Blocks the caller while the queue is full instead of dropping the job, so a burst of
  // connections slows the accepting thread and does not grow memory.
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    // stopping_ also ends the wait; otherwise a caller blocked on a full queue could hang during
    // shutdown.
    room_.wait(lock, [&] { return jobs_.size() < maxQueued_ || stopping_; });
    jobs_.push_back(std::move(fn));
    lock.unlock();
    ready_.notify_one();
  }

  // Lets the workers finish the jobs already queued, then waits for them to end. It may run only
  // once, as a thread cannot be joined twice.
  void shutdown() override {
    {
      const std::lock_guard lock(mutex_);
      // Set under the mutex so that a worker between testing its condition and going to sleep
      // cannot miss the notification.
      stopping_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        // Jobs come before stopping: a worker leaves only when the queue is empty, which after the
        // wait above means that stopping_ is set.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The slot is free as soon as the job is taken, not when it is done. The job then runs
      // without the lock, so other workers and enqueue carry on meanwhile.
      room_.notify_one();
      job();
    }
  }

  // The most jobs that may wait; those being run are not counted.
  const std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace

// Gives a factory in the form the HTTP library takes for its task queue. Each call makes a new
// pool with its own threads, and the caller owns it.
std::function<httplib::TaskQueue*()> boundedConnectionPool(std::size_t threads, std::size_t queued) {
  return [threads, queued]() -> httplib::TaskQueue* { return new BoundedPool(threads, queued); };
}

WebApp::WebApp(const ArchiveIndex& index, SongCatalog catalog, std::optional<AudioRendering> audio,
               TimelineSource timeline, WebLimits limits)
    : index_(index),
      catalog_(std::move(catalog)),
      audio_(std::move(audio)),
      timeline_(std::move(timeline)),
      limits_(limits) {
  // The cache exists exactly when audio is configured, so code must test audio_ before using
  // audioCache_. The render function is read from the member because the parameter has been moved
  // from.
  if (audio_) {
    audioCache_ = std::make_unique<RenderCache>(limits_.audioCacheBytes, limits_.concurrentRenders,
                                                limits_.rendersWaiting, audio_->render);
  }
}

WebApp::~WebApp() = default;

// The request handlers, with the WebApp they serve. The helpers that return a pointer or an
// optional send the error answer themselves when they return nothing, so a handler just returns
// and must not answer again. The handlers are const, yet can change the queue, as app is a
// reference.
struct WebApp::Routes {
  WebApp& app;

  // The catalog entry of the song the path names; none after answering 404.
  const CatalogSong* song(const httplib::Request& req, httplib::Response& res) const {
    const auto number = songFromMatch(req);
    const CatalogSong* found = number ? app.catalog_.find(*number) : nullptr;
    if (found == nullptr) {
      sendError(res, 404, number ? "No song " + std::to_string(*number) + " in the archive"
                                 : std::string("Not a song number"));
    }
    return found;
  }

  // The song's bytes; none after answering with the reason.
  std::optional<SongBlob> blob(const CatalogSong& song, httplib::Response& res) const {
    SongBlob blob;
    std::string error;
    // A song the index lists but does not hold whole is answered with the problem the catalog
    // recorded, and no read is tried.
    if (app.index_.entry(song.number).state != SongState::kPresent) {
      sendError(res, 422, song.problem);
      return std::nullopt;
    }
    if (!app.index_.readSong(song.number, blob, error)) {
      sendError(res, 422, error);
      return std::nullopt;
    }
    return blob;
  }

  // One page of search results. "total" counts all matches, not just those sent, so a client can
  // page: offset 200 with limit 100 gives the 201st to the 300th match.
  void list(const httplib::Request& req, httplib::Response& res) const {
    if (!onlyParameters(req, {"q", "offset", "limit"})) {
      return sendError(res, 400, "Unknown or repeated parameter");
    }
    const std::string query = req.get_param_value("q");
    // The limit is in bytes of UTF-8, so accented letters count for more than one.
    if (query.size() > app.limits_.maxQueryBytes) return sendError(res, 400, "Search text too long");
    std::uint32_t offset = 0;
    std::uint32_t limit = 100;
    if (req.has_param("offset")) {
      const auto value = parseCountValue(req.get_param_value("offset"), 0, 65536);
      if (!value) return sendError(res, 400, "offset: a number from 0 to 65536");
      offset = *value;
    }
    if (req.has_param("limit")) {
      const auto value = parseCountValue(req.get_param_value("limit"), 1, app.limits_.maxPageSongs);
      if (!value) {
        return sendError(res, 400,
                         "limit: a number from 1 to " + std::to_string(app.limits_.maxPageSongs));
      }
      limit = *value;
    }
    const CatalogPage page = app.catalog_.search(query, offset, limit);
    json songs = json::array();
    for (const CatalogSong* song : page.songs) songs.push_back(songJson(*song));
    sendJson(res, 200,
             json{{"total", page.total}, {"offset", offset}, {"songs", std::move(songs)}});
  }

  // Describes one song and where to fetch its files. A failed song still answers 200, with an
  // empty "downloads" object and a null "audio"; a damaged one that converted keeps its links.
  void details(const httplib::Request& req, httplib::Response& res) const {
    if (!onlyParameters(req, {})) return sendError(res, 400, "Unknown parameter");
    const CatalogSong* found = song(req, res);
    if (found == nullptr) return;
    json body = songJson(*found);
    json downloads = json::object();
    if (found->outcome != SongOutcome::kFailed) {
      const std::string base = "/download/" + std::to_string(found->number);
      downloads["midi"] = base + ".mid";
      downloads["kar"] = base + ".kar";
      downloads["lrc"] = base + ".lrc";
      // The extension must be one that the download route's pattern in install lists, or this link
      // leads to a 404.
      if (app.audio_) downloads["audio"] = base + "." + app.audio_->extension;
    }
    body["downloads"] = std::move(downloads);
    body["audio"] = app.audio_ && found->outcome != SongOutcome::kFailed
                        ? json("/api/songs/" + std::to_string(found->number) + "/audio")
                        : json(nullptr);
    sendJson(res, 200, body);
  }

  void timeline(const httplib::Request& req, httplib::Response& res) const {
    if (!onlyParameters(req, {})) return sendError(res, 400, "Unknown parameter");
    const CatalogSong* found = song(req, res);
    if (found == nullptr) return;
    const auto bytes = blob(*found, res);
    if (!bytes) return;
    std::string error;
    // The span only points into bytes, which therefore has to stay alive through this call.
    const auto text = app.timeline_(ByteSpan(bytes->data(), bytes->size()), error);
    if (!text) return sendError(res, 422, error);
    res.status = 200;
    // The timeline source already gives JSON text, so it is sent as it is and not through
    // sendJson.
    res.set_content(*text, kJsonType);
  }

  // The song's rendered audio; none after answering why there is none.
  std::shared_ptr<const std::string> audio(const CatalogSong& found, httplib::Response& res) const {
    if (!app.audio_) {
      sendError(res, 503, "Audio is off: no General MIDI SoundFont was found when the server started");
      return nullptr;
    }
    if (found.outcome == SongOutcome::kFailed) {
      sendError(res, 422, found.problem);
      return nullptr;
    }
    // Reached only for songs that converted, so no render is spent on a failed one. The result is
    // one of three: busy, an error without bytes, or the bytes.
    Rendered rendered = app.audioCache_->get(found.number);
    if (rendered.busy) {
      // Busy is a passing state, so the answer is a 503 with a hint to retry after 2 seconds,
      // unlike the 422 below for a render that failed.
      res.set_header("Retry-After", "2");
      sendError(res, 503, rendered.error);
      return nullptr;
    }
    if (!rendered.bytes) sendError(res, 422, rendered.error);
    return rendered.bytes;
  }

  void stream(const httplib::Request& req, httplib::Response& res) const {
    if (!onlyParameters(req, {})) return sendError(res, 400, "Unknown parameter");
    const CatalogSong* found = song(req, res);
    if (found == nullptr) return;
    auto bytes = audio(*found, res);
    if (bytes) sendBytes(req, res, std::move(bytes), app.audio_->type);
  }

  // Sends one song as a file to save. The extension picks the way: mid, kar and lrc are converted
  // from the song's bytes on each request, while the configured audio type shares the cache with
  // stream.
  void download(const httplib::Request& req, httplib::Response& res) const {
    if (!onlyParameters(req, {})) return sendError(res, 400, "Unknown parameter");
    const CatalogSong* found = song(req, res);
    if (found == nullptr) return;
    const std::string extension = req.matches[2].str();
    const std::string name = std::to_string(found->number) + "." + extension;
    std::shared_ptr<const std::string> bytes;
    std::string type;
    if (extension == "mid" || extension == "kar" || extension == "lrc") {
      const auto song = blob(*found, res);
      if (!song) return;
      // The default options stand for "mid". "kar" and "lrc" switch on their own form of lyrics
      // and ask for UTF-8 text.
      ConversionOptions options;
      if (extension == "kar") {
        options.lyrics.kar = true;
        options.lyrics.encoding = LyricEncoding::kUtf8;
      } else if (extension == "lrc") {
        options.lyrics.lrc = LrcMode::kLines;
        options.lyrics.encoding = LyricEncoding::kUtf8;
      }
      NullConsole silent;
      SongConversion conversion = convertSong(ByteSpan(song->data(), song->size()), silent, options);
      if (conversion.outcome == SongOutcome::kFailed) return sendError(res, 422, conversion.reason);
      if (extension == "lrc") {
        // A song can convert well and still have no lyric lines; that is a 404 for this file only,
        // and its MIDI file can still be had.
        if (conversion.lrc.empty()) return sendError(res, 404, "The song has no lyrics");
        bytes = std::make_shared<const std::string>(std::move(conversion.lrc));
        type = "text/plain; charset=utf-8";
      } else {
        bytes = std::make_shared<const std::string>(conversion.midiFile.begin(),
                                                    conversion.midiFile.end());
        type = "audio/midi";
      }
    } else if (app.audio_ && extension == app.audio_->extension) {
      bytes = audio(*found, res);
      if (!bytes) return;
      type = app.audio_->type;
    } else {
      return sendError(res, 404, "No such file");
    }
    // The name holds only a number and an extension from the route's fixed list, so no quote or
    // line break can get into the header.
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    sendBytes(req, res, std::move(bytes), type);
  }

  void queueState(const httplib::Request& req, httplib::Response& res) const {
    if (!onlyParameters(req, {})) return sendError(res, 400, "Unknown parameter");
    sendJson(res, 200, queueJson(app.queue_.state(), app.catalog_));
  }

  // The JSON object of a state-changing request; none after refusing it.
  std::optional<json> change(const httplib::Request& req, httplib::Response& res) const {
    // The origin is tested first, so a page from elsewhere learns nothing about the rest of its
    // request.
    if (!isSameOrigin(req)) {
      sendError(res, 403, "Changes are taken only from this server's own pages");
      return std::nullopt;
    }
    if (!req.params.empty()) {
      sendError(res, 400, "Unknown parameter");
      return std::nullopt;
    }
    if (req.body.size() > app.limits_.maxBodyBytes) {
      sendError(res, 413, "Request too large");
      return std::nullopt;
    }
    auto body = parseJsonObjectBody(req.body);
    if (!body) sendError(res, 400, "The request is not a JSON object");
    return body;
  }

  void queueAdd(const httplib::Request& req, httplib::Response& res) const {
    const auto body = change(req, res);
    if (!body) return;
    const auto song = queueSongField(*body);
    // The field check bounds the number only; the catalog lookup keeps songs the archive lacks out
    // of the queue.
    if (!song || app.catalog_.find(*song) == nullptr) {
      return sendError(res, 400, "song: the number of a song in the archive");
    }
    const auto singer = queueSingerField(*body);
    if (!singer) return sendError(res, 400, "singer: a text");
    switch (app.queue_.add(*song, *singer)) {
      case PlayQueue::AddResult::kAdded:
        // The state is read in a separate call after the add, so it may already show a change
        // another request made in between.
        return sendJson(res, 201, queueJson(app.queue_.state(), app.catalog_));
      case PlayQueue::AddResult::kFull:
        return sendError(res, 409, "The queue is full (" + std::to_string(PlayQueue::kMaxWaiting) +
                                       " songs)");
      case PlayQueue::AddResult::kBadSinger:
        return sendError(res, 400, "singer: at most " + std::to_string(PlayQueue::kMaxSingerBytes) +
                                       " bytes of text, without control characters");
    }
  }

  void queueRemove(const httplib::Request& req, httplib::Response& res) const {
    const auto body = change(req, res);
    if (!body) return;
    const auto id = queueIdField(*body);
    if (!id) return sendError(res, 400, "id: a queue entry");
    if (!app.queue_.remove(*id)) return sendError(res, 404, "Not in the queue");
    sendJson(res, 200, queueJson(app.queue_.state(), app.catalog_));
  }

  // Moves the queue on and answers with the state that advance itself returns. The body's fields
  // are not read, but it must still be a JSON object, such as {}, to pass change.
  void queueNext(const httplib::Request& req, httplib::Response& res) const {
    const auto body = change(req, res);
    if (!body) return;
    sendJson(res, 200, queueJson(app.queue_.advance(), app.catalog_));
  }
};

// Registers everything on the server and should be called before it starts listening. The handlers
// share one Routes object, which lives as long as they do but only refers to this WebApp.
void WebApp::install(httplib::Server& server) {
  auto routes = std::make_shared<Routes>(Routes{*this});
  // Turns a Routes method into a handler. Running out of memory becomes a 503 here, before the
  // general exception handler would make it a 500.
  const auto bind = [routes](void (Routes::*handler)(const httplib::Request&, httplib::Response&)
                                 const) {
    return [routes, handler](const httplib::Request& req, httplib::Response& res) {
      try {
        ((*routes).*handler)(req, res);
      } catch (const std::bad_alloc&) {
        sendError(res, 503, "Not enough memory for this request");
      }
    };
  };

  // These go with answers of every kind, songs and audio included; "no-store" tells browsers to
  // keep no copy.
  server.set_default_headers({
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  });
  server.set_payload_max_length(limits_.maxBodyBytes);
  // The library bounds each header line, not their number.
  server.set_pre_routing_handler([maxHeaders = limits_.maxHeaderFields](
                                     const httplib::Request& req, httplib::Response& res) {
    // Byte ranges are answered by sendBytes alone, from the Range header; the
    // library would otherwise cut every other answer (a song's details, an
    // error) to the range asked for, or turn it into a 416.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (req.headers.size() > maxHeaders) {
      res.status = 431;
      res.set_content("Too many header fields\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Exactly one Host is required because get_header_value reads only the first: a second one
    // would otherwise go unchecked. isSameOrigin later builds on this.
    if (req.get_header_value_count("Host") != 1 || !isAcceptedHost(req.get_header_value("Host"))) {
      res.status = 400;
      res.set_content("Host not served here\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const WebAsset& asset : webAssets()) {
    // Each handler holds its own copy of the asset entry, since the loop variable is gone by the
    // time a request arrives.
    const auto handler = [asset](const httplib::Request& req, httplib::Response& res) {
      if (!req.params.empty()) return sendError(res, 400, "Unknown parameter");
      res.set_content(asset.body.data(), asset.body.size(), std::string(asset.type).c_str());
    };
    server.Get(regexEscaped(asset.path), handler);
    // The two pages also answer at a short address, in addition to their file paths.
    if (asset.path == "/index.html") server.Get("/", handler);
    if (asset.path == "/player.html") server.Get("/player", handler);
  }
  // A pattern must match the whole path, so "/api/songs/42" does not take the timeline's or the
  // audio's requests. Six digits match no route and get the plain "Not found" below.
  server.Get("/api/songs", bind(&Routes::list));
  server.Get("/api/songs/([0-9]{1,5})", bind(&Routes::details));
  server.Get("/api/songs/([0-9]{1,5})/timeline", bind(&Routes::timeline));
  server.Get("/api/songs/([0-9]{1,5})/audio", bind(&Routes::stream));
  server.Get("/download/([0-9]{1,5})\\.(mid|kar|lrc|mp3|ogg|flac|wav)", bind(&Routes::download));
  server.Get("/api/queue", bind(&Routes::queueState));
  server.Post("/api/queue", bind(&Routes::queueAdd));
  server.Post("/api/queue/remove", bind(&Routes::queueRemove));
  server.Post("/api/queue/next", bind(&Routes::queueNext));

  // Gives a short text to errors that have none yet, such as an unknown path or a body the library
  // refused as too large. Statuses not named here read "Bad request".
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const std::string text = res.status == 404   ? "Not found"
                             : res.status == 413 ? "Request too large"
                             : res.status == 416 ? "Range not satisfiable"
                                                 : "Bad request";
    res.set_content(text + "\n", "text/plain; charset=utf-8");
  });
  // Catches what bind lets through. The client gets a fixed text, without the exception's own
  // message.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    sendError(res, 500, "The request could not be answered");
  });
}

}  // namespace zum
