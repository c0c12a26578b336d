// Raw HTTP requests through the web app's routes, in memory (no socket), over
// a small archive: the input is up to eight requests, each ended by two 0x00
// bytes, answered one after the other by one app. Whatever the bytes, every
// answer is a status line and headers, carries the app's content security
// policy, a JSON answer reads back and holds no raw '<', '>' or '&', a
// partial answer is the part of its body it names.
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "archive/archive_index.h"
#include "archive/archive_writer.h"
#include "fuzz_support.h"
#include "memory_file_opener.h"
#include "song/song_format.h"
#include "web/web_app.h"

namespace {

using zum::fuzz::fail;

// A connection in memory: reads the request's bytes, keeps the answer's.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view request) : request_(request) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t count = std::min(size, request_.size());
    if (count > 0) std::memcpy(ptr, request_.data(), count);
    request_.remove_prefix(count);
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char* ptr, size_t size) override {
    answer.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 50000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string answer;

 private:
  std::string_view request_;
};

// A server that answers one request from memory, with the routes installed.
class MemoryServer final : public httplib::Server {
 public:
  std::string answer(std::string_view request) {
    MemoryStream stream(request);
    bool closed = false;
    // The library writes a body from a provider only while its listening
    // socket is set; this server has none, so a stand-in is set for the
    // request (it is only compared, never used) and taken away after.
    svr_sock_ = 0;
    process_request(stream, /*close_connection=*/true, closed, [](httplib::Request&) {});
    svr_sock_ = INVALID_SOCKET;
    return std::move(stream.answer);
  }
};

// Lyric records (code, 0, tick little-endian) of a line of text.
zum::Bytes lyricPart(std::string_view text) {
  zum::Bytes part;
  std::uint16_t tick = 59;
  for (const char c : text) {
    part.insert(part.end(), {static_cast<std::uint8_t>(c), 0, static_cast<std::uint8_t>(tick),
                             static_cast<std::uint8_t>(tick >> 8)});
    tick = static_cast<std::uint16_t>(tick + 10);
  }
  part.insert(part.end(),
              {0x0D, 0, static_cast<std::uint8_t>(tick), static_cast<std::uint8_t>(tick >> 8)});
  return part;
}

// Songs 1, 2 and 4 convert (2 with markup in its words); 3 does not.
struct Archive {
  zum::MemoryFileOpener opener;
  std::optional<zum::ArchiveIndex> index;
  zum::SongCatalog catalog;
};

const Archive& archive() {
  static const Archive* const built = [] {
    auto* out = new Archive;
    const zum::Bytes notes = {0, 27, 0x00, 60, 90, 27, 27, 0x00, 62, 90};
    zum::ArchiveWriter writer;
    writer.addSong(1, zum::makeSongBlob(lyricPart("Xuan ve"), notes));
    writer.addSong(2, zum::makeSongBlob(lyricPart("<b>x</b> & 'y'"), notes));
    zum::Bytes broken = zum::makeSection(-1, 8, {});
    const zum::Bytes rest = zum::makeSection(0, 0, {});
    broken.insert(broken.end(), rest.begin(), rest.end());
    writer.addSong(3, broken);
    writer.addSong(4, zum::makeSongBlob({}, notes));
    zum::installInto(writer, out->opener);
    std::string error;
    out->index = zum::ArchiveIndex::read(out->opener, error);
    if (!out->index) fail("the archive does not read: %s", error.c_str());
    out->catalog = zum::SongCatalog::read(*out->index, 1);
    return out;
  }();
  return *built;
}

std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + key.size();
  return std::string(head.substr(from, head.find("\r\n", from) - from));
}

void checkAnswer(std::string_view request, const std::string& answer) {
  const auto where = [&] {
    return std::string(request.substr(0, 200)) + "\n-- answered --\n" + answer.substr(0, 400);
  };
  if (answer.empty()) return;  // nothing to read: the connection closes unanswered
  if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0 ||
      !std::all_of(answer.begin() + 9, answer.begin() + 12,
                   [](char c) { return c >= '0' && c <= '9'; })) {
    fail("no status line:\n%s", where().c_str());
  }
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) fail("headers not ended:\n%s", where().c_str());
  const std::string_view head = std::string_view(answer).substr(0, end);
  const std::string_view body = std::string_view(answer).substr(end + 4);
  const auto policy = headerValue(head, "Content-Security-Policy");
  if (!policy || policy->rfind("default-src 'none';", 0) != 0) {
    fail("answer without the content security policy:\n%s", where().c_str());
  }
  // HEAD is answered with the headers alone (which of the library's answers
  // keep a body when the request is not read to its end is its own affair).
  if (request.rfind("HEAD", 0) == 0) return;
  const auto type = headerValue(head, "Content-Type");
  if (type && type->rfind("application/json", 0) == 0) {
    if (body.find_first_of("<>&") != std::string_view::npos) {
      fail("JSON answer with markup characters:\n%s", where().c_str());
    }
    if (nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false).is_discarded()) {
      fail("JSON answer that does not read back:\n%s", where().c_str());
    }
  }
  if (answer.compare(9, 3, "206") == 0) {
    const auto range = headerValue(head, "Content-Range");
    unsigned long long first = 0;
    unsigned long long last = 0;
    unsigned long long size = 0;
    if (!range || std::sscanf(range->c_str(), "bytes %llu-%llu/%llu", &first, &last, &size) != 3 ||
        first > last || last >= size || body.size() != last - first + 1) {
      fail("partial answer not inside its body:\n%s", where().c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Archive& songs = archive();
  const zum::fuzz::TimeBound bound("answering requests", static_cast<double>(size), 100.0);
  // Audio of 1000 bytes for every song, so that ranges are answered.
  zum::AudioRendering audio{"mp3", "audio/mpeg", [](std::uint32_t song) {
                              std::string bytes(1000, '\0');
                              for (std::size_t i = 0; i < bytes.size(); ++i) {
                                bytes[i] = static_cast<char>('a' + (i + song) % 26);
                              }
                              return zum::Rendered{std::make_shared<const std::string>(bytes), {},
                                                   false};
                            }};
  zum::TimelineSource timeline = [](zum::ByteSpan blob, std::string&) -> std::optional<std::string> {
    return "{\"bytes\":" + std::to_string(blob.size()) + "}";
  };
  zum::WebApp app(*songs.index, songs.catalog, std::move(audio), timeline);
  MemoryServer server;
  app.install(server);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 8 && !input.empty(); ++i) {
    const std::size_t end = std::min(input.find(std::string_view("\0\0", 2)), input.size());
    const std::string_view request = input.substr(0, end);
    input.remove_prefix(std::min(end + 2, input.size()));
    checkAnswer(request, server.answer(request));
  }
  bound.check();
  return 0;
}
