// The web app's routes through a real HTTP server on the loopback interface,
// over a small archive in memory.
#include "web/web_app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive/archive_writer.h"
#include "memory_file_opener.h"
#include "common/console.h"

namespace zum {
namespace {

using nlohmann::json;

// Lyric records (code, 0, time little-endian) for a line of ASCII text at
// ticks 59, 69, ...; 0x90 is the archive's code of Ẩ.
Bytes lyricPart(std::string_view text) {
  // Builds one four-byte record for each character. '^' stands for a letter that plain ASCII text
  // cannot hold, so the records of "^n trang" begin with code 0x90.
  Bytes part;
  std::uint16_t tick = 59;
  for (const char c : text) {
    const auto code = static_cast<std::uint8_t>(c == '^' ? 0x90 : c);
    // The tick goes out low byte first: 59 becomes 0x3B, 0x00. The high byte stays 0 until a line
    // reaches tick 259, its 21st character.
    part.insert(part.end(), {code, 0, static_cast<std::uint8_t>(tick), static_cast<std::uint8_t>(tick >> 8)});
    tick = static_cast<std::uint16_t>(tick + 10);
  }
  // The closing 0x0D record takes the tick after the last letter. The eight characters of "^n
  // trang" use ticks 59 to 129, so it stands at 139.
  part.insert(part.end(), {0x0D, 0, static_cast<std::uint8_t>(tick), static_cast<std::uint8_t>(tick >> 8)});
  return part;
}

// Songs 1, 2 and 4 share these notes, so they differ only in their words.
const Bytes kNotes = {0, 27, 0x00, 60, 90, 27, 27, 0x00, 62, 90};

// Gives each test its own archive of four songs, a running server on a free port and one client.
// The order of the members matters: they are destroyed from last to first, so the server goes
// before app_, and app_ before the index_ it refers to.
class WebAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveWriter writer;
    writer.addSong(1, makeSongBlob(lyricPart("^n trang"), kNotes));
    // Markup and quotes in the words, which become the title, show whether text from the archive
    // is escaped on its way out.
    writer.addSong(2, makeSongBlob(lyricPart("<b>x</b> & 'y'"), kNotes));
    // A lyric section claiming a negative length: the song cannot convert.
    Bytes broken = makeSection(-1, 8, {});
    const Bytes rest = makeSection(0, 0, {});
    broken.insert(broken.end(), rest.begin(), rest.end());
    writer.addSong(3, broken);
    // Notes without words: the song converts, but it has no lyrics to offer as an LRC file.
    writer.addSong(4, makeSongBlob({}, kNotes));
    opener_.files.clear();
    for (auto& [fileIndex, image] : writer.build()) {
      char name[16];
      // File index 0 gives QENMUS00.KBX, 12 characters and the closing null. The buffer has room
      // for an index of up to five digits.
      std::snprintf(name, sizeof name, "QENMUS%02d.KBX", fileIndex);
      opener_.files[name] = image;
    }
    std::string error;
    // Reading the index has to succeed although song 3 is broken. That song's failure shows only
    // when it is converted.
    auto index = ArchiveIndex::read(opener_, error);
    ASSERT_TRUE(index) << error;
    // The index moves into the member before the app is built, because WebApp keeps a reference to
    // it and a local one would be gone when SetUp returns.
    index_.emplace(std::move(*index));

    // Stands in for the real renderer: it counts its calls and returns 1000 letters that depend on
    // position and song. Byte 0 of song 1 is 'b' and byte 995 is 'i', so a range cut at a slightly
    // wrong place shows. It succeeds for song 3 too, so a refusal of that song's audio has to come
    // from the app.
    AudioRendering audio{"mp3", "audio/mpeg", [this](std::uint32_t song) {
                           ++renders_;
                           std::string bytes(1000, '\0');
                           for (std::size_t i = 0; i < bytes.size(); ++i) {
                             bytes[i] = static_cast<char>('a' + (i + song) % 26);
                           }
                           return Rendered{std::make_shared<const std::string>(bytes), {}, false};
                         }};
    // Reports only the size of the blob it was given, which is enough to tell whether the route
    // handed over the song's stored bytes.
    TimelineSource timeline = [](ByteSpan blob, std::string&) -> std::optional<std::string> {
      return "{\"bytes\":" + std::to_string(blob.size()) + "}";
    };
    app_.emplace(*index_, SongCatalog::read(*index_, 2), std::move(audio), timeline);
    app_->install(server_);
    // Binding comes before the thread starts, so the port is known here and a client that connects
    // early waits in the listen queue. A port chosen by the system keeps tests that run side by
    // side from colliding.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    client_.emplace("127.0.0.1", port_);
    client_->set_keep_alive(true);
  }

  void TearDown() override {
    client_.reset();  // a kept-alive connection would hold the server's stop
    // Makes listen_after_bind return in the other thread; without it the join below would wait
    // forever.
    server_.stop();
    // TearDown also runs when an ASSERT ended SetUp early. The thread may then never have started,
    // and joining it would throw.
    if (thread_.joinable()) thread_.join();
  }

  // The result is empty when no response came at all, so tests check it before reading the status
  // where a lost connection is a likely failure.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    return client_->Get(path, headers);
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       httplib::Headers headers = {}) {
    // Adds the page's own origin only when the caller gave none. Headers may hold a name twice, so
    // adding it regardless would send two Origin fields in the tests of foreign origins.
    if (headers.find("Origin") == headers.end()) {
      headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
    }
    return client_->Post(path, headers, body, "application/json");
  }

  MemoryFileOpener opener_;
  std::optional<ArchiveIndex> index_;
  std::optional<WebApp> app_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::optional<httplib::Client> client_;
  // Raised on the server's worker threads and read by the test's thread, hence atomic.
  std::atomic<int> renders_{0};
};

TEST_F(WebAppTest, PagesAndErrorsCarryTheSecurityHeaders) {
  // A page, a script, an API answer, an unknown path and a song that is not in the archive: errors
  // must carry the same headers as successes.
  for (const char* path : {"/", "/player", "/list.js", "/api/songs", "/nowhere", "/api/songs/9"}) {
    const auto res = get(path);
    ASSERT_TRUE(res) << path;
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << path;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << path;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << path;
  }
  const auto page = get("/");
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page loads its script by address, as it must under a policy without unsafe-inline.
  EXPECT_NE(page->body.find("<script src=\"/list.js\""), std::string::npos);
  EXPECT_EQ(get("/nowhere")->status, 404);
}

TEST_F(WebAppTest, ListsAndSearchesTheSongs) {
  auto res = get("/api/songs");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json list = json::parse(res->body);
  EXPECT_EQ(list["total"], 4);
  ASSERT_EQ(list["songs"].size(), 4u);
  EXPECT_EQ(list["songs"][0]["number"], 1);
  EXPECT_EQ(list["songs"][0]["title"], "\xE1\xBA\xA8n trang");
  EXPECT_EQ(list["songs"][0]["status"], "ok");
  EXPECT_GT(list["songs"][0]["seconds"].get<double>(), 1.0);
  // A song that cannot convert stays in the list, with its reason, and counts in the total of 4.
  EXPECT_EQ(list["songs"][2]["status"], "failed");
  EXPECT_FALSE(list["songs"][2]["problem"].get<std::string>().empty());
  // The markup in a title reaches the client as escaped JSON text.
  EXPECT_EQ(res->body.find("<b>"), std::string::npos);
  EXPECT_EQ(list["songs"][1]["title"], "<b>x</b> & 'y'");

  // Capitals without marks find "Ẩn trang", so both the query and the titles are folded before
  // they are compared.
  res = get("/api/songs?q=AN%20TRANG&limit=10");
  list = json::parse(res->body);
  ASSERT_EQ(list["total"], 1);
  EXPECT_EQ(list["songs"][0]["number"], 1);
  // An empty query filters nothing. Offset 3 skips songs 1 to 3, and total still counts all
  // matches, not those on this page.
  list = json::parse(get("/api/songs?q=&offset=3&limit=1")->body);
  EXPECT_EQ(list["total"], 4);
  ASSERT_EQ(list["songs"].size(), 1u);
  EXPECT_EQ(list["songs"][0]["number"], 4);
}

TEST_F(WebAppTest, RefusesParametersAndPathsItDoesNotKnow) {
  // A known route with a bad, repeated or unknown parameter gets 400; a path that matches no route
  // or song gets 404. Song numbers have one spelling, so 0001 is not another name for song 1,
  // while 9 is well formed but absent.
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/api/songs?offset=-1", 400},
      {"/api/songs?limit=0", 400},
      {"/api/songs?limit=501", 400},
      {"/api/songs?limit=1e3", 400},
      {"/api/songs?q=a&q=b", 400},
      {"/api/songs?file=/etc/passwd", 400},
      {"/api/songs/0001", 404},
      {"/api/songs/0", 404},
      {"/api/songs/65537", 404},
      {"/api/songs/123456", 404},
      {"/api/songs/9", 404},
      {"/api/songs/-1", 404},
      {"/api/songs/1?x=1", 400},
      {"/download/1.exe", 404},
      {"/download/../../etc/passwd", 404},
      {"/download/%2e%2e/1.mid", 404},
      {"/app.css/../index.html", 404},
      {"/index.html?x=1", 400},
      {"/QENMUS00.KBX", 404},
  };
  for (const auto& c : cases) {
    const auto res = get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  // One byte more than the default maxQueryBytes of 200.
  const std::string tooLong = "/api/songs?q=" + std::string(201, 'a');
  EXPECT_EQ(get(tooLong)->status, 400);
  // Only this computer's addresses, localhost and home-network names.
  for (const char* host : {"evil.example", "evil.example:8080", "127.0.0.1.evil.example", "",
                           "256.1.1.1", "1.2.3", "[::1", "localhost:99999", "..local",
                           "tv..local", ".tv.local", "tv_1.local"}) {
    EXPECT_EQ(get("/api/songs", {{"Host", host}})->status, 400) << host;
  }
  for (const char* host : {"127.0.0.1", "192.168.1.20:8080", "localhost:8080", "[::1]:8080",
                           "LOCALHOST", "tv.local:8080", "living-room.tv.local"}) {
    EXPECT_EQ(get("/api/songs", {{"Host", host}})->status, 200) << host;
  }
  httplib::Headers many;
  // 101 fields, besides those the client adds itself, exceed the default maxHeaderFields of 100.
  for (int i = 0; i < 101; ++i) many.emplace("X-Field-" + std::to_string(i), "v");
  EXPECT_EQ(get("/", many)->status, 431);
  EXPECT_EQ(get("/")->status, 200);
}

TEST_F(WebAppTest, DownloadsAreTheConvertersFiles) {
  const auto res = get("/download/1.mid");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"1.mid\"");
  SongBlob blob;
  std::string error;
  ASSERT_TRUE(index_->readSong(1, blob, error));
  NullConsole silent;
  // The expected file comes straight from the index and the converter, so the route must pass the
  // bytes on unchanged.
  const SongConversion conversion = convertSong(ByteSpan(blob.data(), blob.size()), silent);
  EXPECT_EQ(res->body, std::string(conversion.midiFile.begin(), conversion.midiFile.end()));

  const auto lrc = get("/download/1.lrc");
  EXPECT_EQ(lrc->status, 200);
  EXPECT_EQ(lrc->body, "[00:01.00]\xE1\xBA\xA8n trang\n");
  // A .kar file is a MIDI file too, and begins with the same header chunk name.
  EXPECT_EQ(get("/download/1.kar")->body.substr(0, 4), "MThd");
  EXPECT_EQ(get("/download/4.lrc")->status, 404);  // no words

  // The song that does not convert: its reason, as JSON, and no file.
  const auto failed = get("/download/3.mid");
  // 422 and not 404: the song exists, but no file can be made from it.
  EXPECT_EQ(failed->status, 422);
  EXPECT_FALSE(json::parse(failed->body)["error"].get<std::string>().empty());
  const json details = json::parse(get("/api/songs/3")->body);
  EXPECT_EQ(details["status"], "failed");
  EXPECT_TRUE(details["downloads"].empty());
  EXPECT_TRUE(details["audio"].is_null());
  EXPECT_EQ(get("/api/songs/3/audio")->status, 422);
}

TEST_F(WebAppTest, AudioIsRenderedOnceAndServedInRanges) {
  const auto whole = get("/api/songs/1/audio");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  ASSERT_EQ(whole->body.size(), 1000u);
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  // An empty contentRange means that the header is absent, since get_header_value then returns an
  // empty text. For "bytes=-4" the last four of 1000 bytes start at 1000 - 4 = 996.
  const struct {
    const char* range;
    int status;
    std::size_t first;
    std::size_t length;
    const char* contentRange;
  } cases[] = {
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
      {"bytes=995-2000", 206, 995, 5, "bytes 995-999/1000"},
      {"bytes=-4", 206, 996, 4, "bytes 996-999/1000"},
      {"bytes=500-", 206, 500, 500, "bytes 500-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=5000-6000", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    const auto res = get("/api/songs/1/audio", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.range;
    // A 416 answer does not carry the audio, so there is nothing to compare.
    if (c.status != 416) {
      EXPECT_EQ(res->body, whole->body.substr(c.first, c.length)) << c.range;
    }
  }
  // Malformed ranges are refused and the server keeps serving.
  EXPECT_EQ(get("/api/songs/1/audio", {{"Range", "bytes=abc"}})->status, 416);
  EXPECT_EQ(get("/api/songs/1/audio", {{"Range", "bytes=9-1"}})->status, 416);
  // Ten requests so far, refused ones included, and a single render: ranges are cut from the
  // cached bytes.
  EXPECT_EQ(renders_, 1);

  const auto download = get("/download/1.mp3");
  EXPECT_EQ(download->body, whole->body);
  EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"1.mp3\"");
  // The download takes its bytes from the same cache entry as the player.
  EXPECT_EQ(renders_, 1);
  EXPECT_EQ(get("/download/1.ogg")->status, 404);  // not the format this server renders
}

TEST_F(WebAppTest, ARangeLeavesEveryOtherAnswerWhole) {
  // Details, a page, and the errors of routes that do serve ranges: each is
  // answered whole, whatever range was asked for.
  const struct {
    const char* path;
    const char* range;
    int status;
  } cases[] = {
      {"/api/songs/2", "bytes=0-5", 200},
      {"/api/songs?q=trang", "bytes=-3", 200},
      {"/download/3.mp3", "bytes=2000-", 422},
      {"/api/songs/3/audio", "bytes=0-1", 422},
      {"/api/songs/99/audio", "bytes=0-1", 404},
  };
  for (const auto& c : cases) {
    const auto res = get(c.path, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.path;
    // The error comes before the range: song 3 answers 422 to "bytes=2000-", not 416.
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_FALSE(res->has_header("Content-Range")) << c.path;
    EXPECT_EQ(res->body, get(c.path)->body) << c.path;
    // With exceptions turned off, parse returns a discarded value for bad JSON, which is what a
    // body cut to a few bytes would give.
    EXPECT_FALSE(json::parse(res->body, nullptr, false).is_discarded()) << c.path;
  }
}

TEST_F(WebAppTest, TimelineComesFromTheSongsBytes) {
  const auto res = get("/api/songs/1/timeline");
  ASSERT_EQ(res->status, 200);
  SongBlob blob;
  std::string error;
  ASSERT_TRUE(index_->readSong(1, blob, error));
  // Equal sizes show that the timeline source received the stored blob, not a converted file.
  EXPECT_EQ(json::parse(res->body)["bytes"], blob.size());
}

TEST_F(WebAppTest, TheQueueTakesSameOriginJsonOnly) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  auto res = post("/api/queue", R"({"song":2,"singer":"Lan"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  json state = json::parse(res->body);
  ASSERT_EQ(state["waiting"].size(), 1u);
  // The request named only the number; the title was looked up in the catalog.
  EXPECT_EQ(state["waiting"][0]["title"], "<b>x</b> & 'y'");
  EXPECT_EQ(state["waiting"][0]["singer"], "Lan");

  // Rows with empty headers get the right origin from post(), so their 400 is about the body
  // alone. 4294967297 is 2^32 + 1 and would pass as song 1 if it were cut to 32 bits.
  const struct {
    const char* body;
    httplib::Headers headers;
    int status;
  } refused[] = {
      {R"({"song":1})", {{"Origin", "http://evil.example"}}, 403},
      {R"({"song":1})", {{"Origin", origin}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {R"({"song":9})", {}, 400},
      {R"({"song":4294967297})", {}, 400},
      {R"({"song":"1"})", {}, 400},
      {R"({"song":1,"singer":7})", {}, 400},
      {R"([1])", {}, 400},
      {"not json", {}, 400},
  };
  for (const auto& c : refused) {
    res = post("/api/queue", c.body, c.headers);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
  }
  const std::string longSinger = R"({"song":1,"singer":")" + std::string(65, 'a') + "\"}";
  EXPECT_EQ(post("/api/queue", longSinger)->status, 400);
  // The size is judged before the content: 5000 blanks exceed maxBodyBytes, 4096, and get 413, not
  // the 400 of a body that is not JSON.
  EXPECT_EQ(post("/api/queue", std::string(5000, ' '))->status, 413);
  // A form post (what another site could send without asking) is refused.
  res = client_->Post("/api/queue", {{"Origin", origin}}, R"({"song":1})",
                      "application/x-www-form-urlencoded");
  EXPECT_EQ(res->status, 403);
  // None of the refused requests above left an entry behind.
  EXPECT_EQ(json::parse(get("/api/queue")->body)["waiting"].size(), 1u);

  EXPECT_EQ(post("/api/queue", R"({"song":1})")->status, 201);
  // The first entry, song 2, moves from waiting to playing, and song 1 is left waiting.
  state = json::parse(post("/api/queue/next", "{}")->body);
  EXPECT_EQ(state["playing"]["song"], 2);
  ASSERT_EQ(state["waiting"].size(), 1u);
  const auto id = state["waiting"][0]["id"].get<std::uint64_t>();
  EXPECT_EQ(post("/api/queue/remove", json{{"id", id}}.dump())->status, 200);
  // An id names one entry, not a place in the queue, so repeating a removal finds nothing.
  EXPECT_EQ(post("/api/queue/remove", json{{"id", id}}.dump())->status, 404);
  EXPECT_EQ(client_->Get("/api/queue/next")->status, 404);  // GET changes nothing
}

}  // namespace
}  // namespace zum
