// The web app's readers of what a request brings, and its writer of archive
// text, on any bytes. The first byte chooses the reader; the rest is its
// input. Each reader is held to what the app relies on:
//  - a Range header answers a part inside the body, exactly the one asked for;
//  - a song number or count is accepted exactly when it is written in its one
//    decimal spelling within its bounds;
//  - the JSON of any text is valid UTF-8 without a raw '<', '>', '&' or line
//    separator, and reads back as the text with each invalid sequence
//    replaced by one U+FFFD (per maximal ill-formed subpart);
//  - the search key of any text is a fixed point, no longer than the text,
//    blind to ASCII case, and joins across a blank;
//  - a search over any catalog finds exactly the songs whose key holds every
//    word of the query, in song order, paged as asked;
//  - the queue, under any sequence of changes, is what a plain list would be
//    and never holds more than its bound;
//  - a queue body's fields are taken only when of their kind and bounds, and
//    a singer taken by the queue comes back unchanged in the queue's JSON;
//  - a Host header is taken only in its few forms, whatever the letter case.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "web/play_queue.h"
#include "web/request_values.h"
#include "web/song_catalog.h"
#include "web/text_fold.h"
#include "web/web_escape.h"

namespace {

using zum::fuzz::fail;

// Takes the input apart front to back; past the end every read is zero.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return value;
  }
  std::uint32_t number(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
    return value;
  }
  std::string_view text(std::size_t size) {
    const std::string_view taken = data_.substr(0, size);
    data_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view rest() { return text(data_.size()); }

 private:
  std::string_view data_;
};

// The parts of text between 0x00 bytes.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    out.push_back(text.substr(at, end - at));
    if (end == text.size()) return out;
    at = end + 1;
  }
}

// A decimal number as the web app takes them: digits only, at most 18.
std::optional<std::uint64_t> plainDecimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A byte position as a Range header gives it: digits of any length, those
// beyond 2^64 - 1 taken as 2^64 - 1 (a number of over 20 significant digits
// is beyond it whatever they are; 20 digits are compared as text).
std::optional<std::uint64_t> plainPosition(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t start = std::min(text.find_first_not_of('0'), text.size());
  const std::string_view digits = text.substr(start);
  if (digits.size() > 20 || (digits.size() == 20 && digits > "18446744073709551615")) {
    return UINT64_MAX;
  }
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

bool isCanonicalDecimal(std::string_view text) {
  return plainDecimal(text).has_value() && (text.size() == 1 || text.front() != '0') &&
         text.front() != '+' && text.front() != '-';
}

const char* kindName(zum::ByteRangeAnswer::Kind kind) {
  switch (kind) {
    case zum::ByteRangeAnswer::Kind::kWhole: return "whole";
    case zum::ByteRangeAnswer::Kind::kPartial: return "partial";
    case zum::ByteRangeAnswer::Kind::kUnsatisfiable: return "unsatisfiable";
  }
  return "?";
}

// The answer to a Range header worked out the long way: whole body unless it
// is one range in bytes, then the range cut to the body, or nothing at all.
zum::ByteRangeAnswer expectedRange(std::string_view header, std::uint64_t size) {
  using Kind = zum::ByteRangeAnswer::Kind;
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || header.compare(0, kUnit.size(), kUnit) != 0 ||
      header.find(',') != std::string_view::npos) {
    return {};
  }
  const std::string_view asked = header.substr(kUnit.size());
  const std::size_t dash = asked.find('-');
  if (dash == std::string_view::npos) return {Kind::kUnsatisfiable};
  const std::string_view a = asked.substr(0, dash);
  const std::string_view b = asked.substr(dash + 1);
  const auto digitsOnly = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digitsOnly(a) || !digitsOnly(b)) return {Kind::kUnsatisfiable};
  if (a.empty()) {
    const auto count = plainPosition(b);
    if (!count || *count == 0 || size == 0) return {Kind::kUnsatisfiable};
    return {Kind::kPartial, size - std::min(*count, size), size - 1};
  }
  const auto first = plainPosition(a);
  if (!first || *first >= size) return {Kind::kUnsatisfiable};
  if (b.empty()) return {Kind::kPartial, *first, size - 1};
  const auto last = plainPosition(b);
  if (!last || *last < *first) return {Kind::kUnsatisfiable};
  return {Kind::kPartial, *first, std::min(*last, size - 1)};
}

void checkRange(Reader& in) {
  // The body size: small ones, shifted ones up to near 2^64, and the very top.
  const std::uint64_t base = in.number(2);
  const std::uint8_t shift = in.byte();
  const std::uint64_t size = shift >= 0xF0 ? UINT64_MAX - base : base << (shift % 49);
  // The header as given, or one of the three forms with numbers next to the
  // size or small ones, where the edge cases are, and the rest of the input
  // after them.
  const std::uint8_t form = in.byte();
  std::string header;
  if (form % 4 != 0) {
    const auto near = [&](std::uint8_t pick) {
      return pick & 0x80 ? std::uint64_t{pick & 7u} : size + (pick & 7u) - 4;  // may wrap
    };
    const std::string first = std::to_string(near(in.byte()));
    const std::string last = std::to_string(near(in.byte()));
    header = form % 4 == 1 ? "bytes=" + first + "-" + last
             : form % 4 == 2 ? "bytes=" + first + "-"
                             : "bytes=-" + last;
  }
  header += in.rest();
  const zum::ByteRangeAnswer answer = zum::parseByteRange(header, size);
  if (answer.kind == zum::ByteRangeAnswer::Kind::kPartial &&
      (answer.first > answer.last || answer.last >= size)) {
    fail("range %llu-%llu outside a body of %llu bytes",
         static_cast<unsigned long long>(answer.first),
         static_cast<unsigned long long>(answer.last), static_cast<unsigned long long>(size));
  }
  const zum::ByteRangeAnswer expected = expectedRange(header, size);
  const bool partial = expected.kind == zum::ByteRangeAnswer::Kind::kPartial;
  if (answer.kind != expected.kind ||
      (partial && (answer.first != expected.first || answer.last != expected.last))) {
    fail("Range '%.*s' on %llu bytes: %s %llu-%llu, expected %s %llu-%llu",
         static_cast<int>(header.size()), header.data(), static_cast<unsigned long long>(size),
         kindName(answer.kind), static_cast<unsigned long long>(answer.first),
         static_cast<unsigned long long>(answer.last), kindName(expected.kind),
         static_cast<unsigned long long>(expected.first),
         static_cast<unsigned long long>(expected.last));
  }
}

void checkSongNumber(Reader& in) {
  const std::string_view text = in.rest();
  const auto number = zum::parseSongNumberValue(text);
  const auto value = plainDecimal(text);
  const bool valid = isCanonicalDecimal(text) && *value >= 1 && *value <= 65536;
  if (number.has_value() != valid) {
    fail("song number '%.*s' %s", static_cast<int>(text.size()), text.data(),
         valid ? "refused" : "accepted");
  }
  if (!number) return;
  if (*number != *value || std::to_string(*number) != text) {
    fail("song number '%.*s' read as %u", static_cast<int>(text.size()), text.data(), *number);
  }
  if (zum::parseSongNumberValue(std::to_string(*number)) != number) {
    fail("song number %u does not read back", *number);
  }
}

void checkCount(Reader& in) {
  const std::uint32_t min = in.number(4);
  const std::uint32_t max = in.number(4);
  const std::string_view text = in.rest();
  const auto count = zum::parseCountValue(text, min, max);
  const auto value = plainDecimal(text);
  const bool valid = isCanonicalDecimal(text) && text.size() <= 9 && *value >= min && *value <= max;
  if (count.has_value() != valid) {
    fail("count '%.*s' in %u..%u %s", static_cast<int>(text.size()), text.data(), min, max,
         valid ? "refused" : "accepted");
  }
  if (count && (*count != *value || std::to_string(*count) != text)) {
    fail("count '%.*s' read as %u", static_cast<int>(text.size()), text.data(), *count);
  }
}

// How many bytes from text[at] on form the longest start of a well-formed
// sequence (at least one): what one U+FFFD stands for.
std::size_t illFormedLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  std::size_t needed = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  std::size_t length = 1;
  while (length <= needed && at + length < text.size()) {
    const auto next = static_cast<std::uint8_t>(text[at + length]);
    if (next < (length == 1 ? low : 0x80) || next > (length == 1 ? high : 0xBF)) break;
    ++length;
  }
  return length;
}

std::string withReplacements(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = at;
    if (zum::decodeUtf8(text, next)) {
      out.append(text.substr(at, next - at));
      at = next;
    } else {
      out += "\xEF\xBF\xBD";
      at += illFormedLength(text, at);
    }
  }
  return out;
}

nlohmann::json archiveTexts(const std::string& key, const std::string& text) {
  return {{key, text}, {"list", nlohmann::json::array({text, 1, nullptr, key})}};
}

void checkJson(Reader& in) {
  const std::vector<std::string_view> parts = fields(in.rest());
  const std::string text(parts.back());
  const std::string key(parts.size() > 1 ? parts.front() : std::string_view("title"));
  const std::string written = zum::safeJson(archiveTexts(key, text));
  if (!zum::isValidUtf8(written)) fail("JSON written is not UTF-8: %s", written.c_str());
  for (const std::string_view raw : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (written.find(raw) != std::string::npos) {
      fail("JSON written holds a raw '%.*s': %s", static_cast<int>(raw.size()), raw.data(),
           written.c_str());
    }
  }
  const nlohmann::json back = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
  if (back.is_discarded()) fail("JSON written does not read back: %s", written.c_str());
  const nlohmann::json expected = archiveTexts(withReplacements(key), withReplacements(text));
  if (back != expected) {
    fail("JSON read back as %s, expected %s", back.dump().c_str(), expected.dump().c_str());
  }
}

void checkFold(Reader& in) {
  const std::uint8_t split = in.byte();
  const std::string_view text = in.rest();
  const std::string key = zum::foldForSearch(text);
  const auto show = [](const std::string& s) { return s.c_str(); };
  if (key.size() > text.size()) fail("key '%s' longer than its text", show(key));
  if (!zum::isValidUtf8(key)) fail("key '%s' is not UTF-8", show(key));
  if (!key.empty() && (key.front() == ' ' || key.back() == ' ')) fail("key '%s' not trimmed", show(key));
  if (key.find("  ") != std::string::npos) fail("key '%s' holds two blanks in a row", show(key));
  if (zum::foldForSearch(key) != key) {
    fail("key '%s' folds again to '%s'", show(key), show(zum::foldForSearch(key)));
  }
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (zum::foldForSearch(upper) != key) fail("key '%s' depends on ASCII case", show(key));
  // Two texts with a blank between fold to their keys with a blank between.
  const std::size_t cut = text.empty() ? 0 : split % (text.size() + 1);
  const std::string left = zum::foldForSearch(text.substr(0, cut));
  const std::string right = zum::foldForSearch(text.substr(cut));
  const std::string joined =
      left.empty() || right.empty() ? left + right : left + " " + right;
  const std::string both = zum::foldForSearch(std::string(text.substr(0, cut)) + " " +
                                              std::string(text.substr(cut)));
  if (both != joined) fail("'%s' and '%s' joined fold to '%s'", show(left), show(right), show(both));
}

std::vector<std::string> wordsOf(const std::string& folded) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at <= folded.size()) {
    const std::size_t end = std::min(folded.find(' ', at), folded.size());
    if (end > at) words.push_back(folded.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

void checkSearch(Reader& in) {
  const std::size_t offset = in.byte() % 32;
  const std::size_t limit = in.byte() % 32;
  const std::vector<std::string_view> parts = fields(in.rest());
  std::vector<zum::CatalogSong> songs;
  // Numbers spread over every length of decimal, none twice.
  for (std::size_t i = 1; i < parts.size() && i <= 65536; ++i) {
    zum::CatalogSong song;
    song.number = static_cast<std::uint32_t>(1 + (i * 7919) % 65536);
    song.firstLine = std::string(parts[i]);
    songs.push_back(std::move(song));
  }
  std::sort(songs.begin(), songs.end(),
            [](const zum::CatalogSong& a, const zum::CatalogSong& b) { return a.number < b.number; });
  const zum::SongCatalog catalog(songs);
  // The app refuses longer search texts.
  const std::string_view query = parts.front().substr(0, 200);
  const std::vector<std::string> words = wordsOf(zum::foldForSearch(query));
  std::vector<std::uint32_t> matches;
  for (const zum::CatalogSong& song : songs) {
    const std::string key = zum::foldForSearch(std::to_string(song.number) + " " + song.firstLine);
    const zum::CatalogSong* found = catalog.find(song.number);
    if (found == nullptr || found->firstLine != song.firstLine || found->key != key) {
      fail("song %u not found as given", song.number);
    }
    if (std::all_of(words.begin(), words.end(),
                    [&](const std::string& word) { return key.find(word) != std::string::npos; })) {
      matches.push_back(song.number);
    }
  }
  const zum::CatalogPage page = catalog.search(query, offset, limit);
  if (page.total != matches.size()) {
    fail("search found %zu songs, expected %zu", page.total, matches.size());
  }
  const std::size_t from = std::min(offset, matches.size());
  const std::size_t count = std::min(limit, matches.size() - from);
  if (page.songs.size() != count) fail("page of %zu songs, expected %zu", page.songs.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    if (page.songs[i]->number != matches[from + i]) {
      fail("page song %zu is %u, expected %u", i, page.songs[i]->number, matches[from + i]);
    }
  }
}

bool isAcceptableSinger(std::string_view singer) {
  if (singer.size() > zum::PlayQueue::kMaxSingerBytes) return false;
  const auto characters = zum::decodeUtf8(singer);
  if (!characters) return false;
  for (const char32_t c : *characters) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return false;
  }
  return true;
}

bool sameEntry(const zum::QueueEntry& a, const zum::QueueEntry& b) {
  return a.id == b.id && a.song == b.song && a.singer == b.singer;
}

// The queue against a plain list, one change at a time.
void checkQueue(Reader& in) {
  using AddResult = zum::PlayQueue::AddResult;
  zum::PlayQueue queue;
  std::deque<zum::QueueEntry> waiting;
  std::optional<zum::QueueEntry> playing;
  std::uint64_t nextId = 1;
  zum::QueueState before = queue.state();
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    bool changed = false;
    switch (op % 4) {
      case 0: {  // the same song added a number of times, enough to fill the queue
        const std::uint32_t song = in.number(2);
        const std::string singer(in.text(in.byte() % 80));
        const int times = 1 + (op >> 2) * 4;
        for (int i = 0; i < times; ++i) {
          std::uint64_t id = 0;
          const AddResult result = queue.add(song, singer, &id);
          const AddResult expected = !isAcceptableSinger(singer) ? AddResult::kBadSinger
                                     : waiting.size() >= zum::PlayQueue::kMaxWaiting
                                         ? AddResult::kFull
                                         : AddResult::kAdded;
          if (result != expected) {
            fail("add of '%s' with %zu waiting: result %d, expected %d", singer.c_str(),
                 waiting.size(), static_cast<int>(result), static_cast<int>(expected));
          }
          if (result != AddResult::kAdded) break;  // so would the next ones be
          if (id < nextId) fail("entry id %llu given again", static_cast<unsigned long long>(id));
          nextId = id + 1;
          waiting.push_back({id, song, singer});
          changed = true;
        }
        break;
      }
      case 1: {  // one of the waiting entries, or any id
        const std::uint8_t pick = in.byte();
        const std::uint64_t id = pick < 0x80 && !waiting.empty() ? waiting[pick % waiting.size()].id
                                                                 : nextId - (pick & 0x7F);
        const auto it = std::find_if(waiting.begin(), waiting.end(),
                                     [id](const zum::QueueEntry& e) { return e.id == id; });
        const bool present = it != waiting.end();
        if (queue.remove(id) != present) {
          fail("remove of %llu: %s", static_cast<unsigned long long>(id),
               present ? "not removed" : "removed an entry not waiting");
        }
        if (present) {
          waiting.erase(it);
          changed = true;
        }
        break;
      }
      case 2: {
        changed = playing.has_value() || !waiting.empty();
        playing.reset();
        if (!waiting.empty()) {
          playing = waiting.front();
          waiting.pop_front();
        }
        const zum::QueueState advanced = queue.advance();
        if (advanced.version != queue.state().version) fail("advance returned an old state");
        break;
      }
      default:
        break;
    }
    const zum::QueueState now = queue.state();
    if (now.waiting.size() > zum::PlayQueue::kMaxWaiting) {
      fail("%zu songs waiting, above the bound", now.waiting.size());
    }
    const bool samePlaying = now.playing.has_value() == playing.has_value() &&
                             (!playing || sameEntry(*now.playing, *playing));
    if (!samePlaying || now.waiting.size() != waiting.size() ||
        !std::equal(waiting.begin(), waiting.end(), now.waiting.begin(), sameEntry)) {
      fail("queue differs from its list after op %u", static_cast<unsigned>(op));
    }
    if (changed && now.version <= before.version) fail("queue changed, version did not");
    if (!changed && op % 4 != 2 && now.version != before.version) {
      fail("version changed without a change");
    }
    before = now;
  }
}

void checkQueueBody(Reader& in) {
  // Longer bodies are refused before they are read.
  const std::string body(in.rest().substr(0, 4096));
  const std::optional<nlohmann::json> object = zum::parseJsonObjectBody(body);
  if (!object) return;
  if (!object->is_object()) fail("body taken as an object: %s", body.c_str());
  const auto song = zum::queueSongField(*object);
  const auto songValue = object->find("song");
  const bool songFits = songValue != object->end() && songValue->is_number_unsigned() &&
                        songValue->get<std::uint64_t>() >= 1 &&
                        songValue->get<std::uint64_t>() <= 65536;
  if (song.has_value() != songFits || (song && *song != songValue->get<std::uint64_t>())) {
    fail("song field of %s read as %u", body.c_str(), song ? *song : 0u);
  }
  const auto singer = zum::queueSingerField(*object);
  const auto singerValue = object->find("singer");
  if (singerValue == object->end() ? singer != std::string()
                                   : singer.has_value() != singerValue->is_string() ||
                                         (singer && *singer != singerValue->get<std::string>())) {
    fail("singer field of %s misread", body.c_str());
  }
  const auto id = zum::queueIdField(*object);
  const auto idValue = object->find("id");
  const bool idFits = idValue != object->end() && idValue->is_number_unsigned();
  if (id.has_value() != idFits || (id && *id != idValue->get<std::uint64_t>())) {
    fail("id field of %s misread", body.c_str());
  }
  if (!song || !singer) return;
  zum::PlayQueue queue;
  if (queue.add(*song, *singer) != zum::PlayQueue::AddResult::kAdded) return;
  const zum::QueueEntry entry = queue.state().waiting.at(0);
  const std::string written = zum::safeJson({{"song", entry.song}, {"singer", entry.singer}});
  const nlohmann::json back = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
  if (back.is_discarded() || back["song"] != *song || back["singer"] != *singer) {
    fail("queued singer of %s written as %s", body.c_str(), written.c_str());
  }
}

void checkHost(Reader& in) {
  const std::string host(in.rest());
  const bool accepted = zum::isAcceptedHost(host);
  std::string upper(host);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (zum::isAcceptedHost(upper) != accepted) fail("Host '%s' depends on letter case", host.c_str());
  if (!accepted) return;
  if (host.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.:-[]") !=
      std::string::npos) {
    fail("Host '%s' taken with a character no address has", host.c_str());
  }
  if (host.find("..") != std::string::npos || host.front() == '.') {
    fail("Host '%s' taken with an empty label", host.c_str());
  }
  // A dotted name of digits only is an IPv4 address: four numbers of 0..255.
  std::string_view name(host);
  if (name.front() != '[') {
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      const std::string_view port = name.substr(colon + 1);
      if (!isCanonicalDecimal(port) || *plainDecimal(port) > 65535) {
        fail("Host '%s' taken with port '%.*s'", host.c_str(), static_cast<int>(port.size()),
             port.data());
      }
      name = name.substr(0, colon);
    }
  }
  if (name.find_first_not_of("0123456789.") == std::string_view::npos) {
    int parts = 0;
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = std::min(name.find('.', at), name.size());
      const std::string_view part = name.substr(at, end - at);
      if (!isCanonicalDecimal(part) || *plainDecimal(part) > 255) {
        fail("Host '%s' taken with '%.*s' in its address", host.c_str(),
             static_cast<int>(part.size()), part.data());
      }
      ++parts;
      if (end == name.size()) break;
      at = end + 1;
    }
    if (parts != 4) fail("Host '%s' taken with %d numbers in its address", host.c_str(), parts);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  const zum::fuzz::TimeBound bound("reading a request", static_cast<double>(size), 50.0);
  switch (in.byte() % 9) {
    case 0: checkRange(in); break;
    case 1: checkSongNumber(in); break;
    case 2: checkCount(in); break;
    case 3: checkJson(in); break;
    case 4: checkFold(in); break;
    case 5: checkSearch(in); break;
    case 6: checkQueue(in); break;
    case 7: checkQueueBody(in); break;
    default: checkHost(in); break;
  }
  bound.check();
  return 0;
}
