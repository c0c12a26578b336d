/*
 * Unit tests for three independent parts: the song search, the play queue and the cache of
 * renders. The catalog tests build small catalogs by hand, without an archive, and compare song
 * numbers. The cache tests pass in a render function that counts its calls, so the count alone
 * tells a hit from a render. The last test depends on real time: its sleeps decide which request
 * holds the render slot and which ones wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "web/play_queue.h"
#include "web/render_cache.h"
#include "web/song_catalog.h"

namespace zum {
namespace {

// Leaves key empty, so the searches below find anything only because the catalog's constructor
// builds the keys itself.
CatalogSong song(std::uint32_t number, const char* line) {
  CatalogSong s;
  s.number = number;
  s.firstLine = line;
  s.outcome = SongOutcome::kConverted;
  return s;
}

std::vector<std::uint32_t> numbersOf(const CatalogPage& page) {
  std::vector<std::uint32_t> numbers;
  for (const CatalogSong* s : page.songs) numbers.push_back(s->number);
  return numbers;
}

TEST(SongCatalog, SearchIgnoresCaseAndAccentsAndNeedsEveryWord) {
  // Given out of order, so that the expected lists, which rise by number, also check that the
  // catalog sorts its songs.
  const SongCatalog catalog({song(300, "Mùa xuân đến rồi"), song(7, "Xuân Về Trên Phố"),
                             song(12, "Đêm trăng"), song(120, "Về quê"),
                             song(5, "Ve sầu mùa hạ")});
  const struct {
    const char* query;
    std::vector<std::uint32_t> songs;
  } cases[] = {
      {"xuan ve", {7}},
      {"XUÂN", {7, 300}},
      {"d", {12, 300}},  // đ
      {"ve", {5, 7, 120}},
      {"ve xuan", {7}},  // words in any order
      {"  trang   dem ", {12}},
      {"12", {12, 120}},  // numbers are searched too
      {"mua ha", {5}},
      {"nothing like it", {}},
      {"", {5, 7, 12, 120, 300}},
  };
  for (const auto& c : cases) {
    const CatalogPage page = catalog.search(c.query, 0, 100);
    EXPECT_EQ(numbersOf(page), c.songs) << c.query;
    EXPECT_EQ(page.total, c.songs.size()) << c.query;
  }
}

TEST(SongCatalog, PagesCountEveryMatchAndFindLooksUpNumbers) {
  std::vector<CatalogSong> songs;
  for (std::uint32_t n = 1; n <= 250; ++n) songs.push_back(song(n, n % 2 ? "odd" : "even"));
  const SongCatalog catalog(std::move(songs));
  // The odd numbers match: 125 of 250. Offset 100 skips 1, 3, ... 199, so the page starts at 2 *
  // 100 + 1 = 201.
  const CatalogPage page = catalog.search("odd", 100, 20);
  EXPECT_EQ(page.total, 125u);
  ASSERT_EQ(page.songs.size(), 20u);
  EXPECT_EQ(page.songs.front()->number, 201u);
  // Only 125 - 120 = 5 matches are left here; an offset past the last match gives an empty page,
  // not an error.
  EXPECT_EQ(catalog.search("odd", 120, 20).songs.size(), 5u);
  EXPECT_TRUE(catalog.search("odd", 200, 20).songs.empty());
  ASSERT_NE(catalog.find(250), nullptr);
  EXPECT_EQ(catalog.find(250)->firstLine, "even");
  EXPECT_EQ(catalog.find(251), nullptr);
  EXPECT_EQ(catalog.find(0), nullptr);
}

TEST(PlayQueue, PlaysInOrderAndRefusesWhatIsOutOfBounds) {
  PlayQueue queue;
  std::uint64_t first = 0;
  EXPECT_EQ(queue.add(3, "Lan", &first), PlayQueue::AddResult::kAdded);
  EXPECT_EQ(queue.add(1, ""), PlayQueue::AddResult::kAdded);
  EXPECT_EQ(queue.add(2, "Hùng"), PlayQueue::AddResult::kAdded);
  const std::uint64_t version = queue.state().version;

  // In turn: 65 bytes, a line feed, a byte that is not UTF-8, and U+0085, a control character
  // whose two bytes both lie above the ASCII range.
  for (const std::string& bad : {std::string(65, 'a'), std::string("a\nb"), std::string("\xff"),
                                std::string("x\xc2\x85")}) {
    EXPECT_EQ(queue.add(9, bad), PlayQueue::AddResult::kBadSinger);
  }
  EXPECT_EQ(queue.state().version, version);  // refused adds change nothing

  QueueState state = queue.advance();
  ASSERT_TRUE(state.playing);
  EXPECT_EQ(state.playing->song, 3u);
  EXPECT_EQ(state.playing->id, first);
  EXPECT_EQ(state.playing->singer, "Lan");
  ASSERT_EQ(state.waiting.size(), 2u);
  EXPECT_TRUE(queue.remove(state.waiting[0].id));
  EXPECT_FALSE(queue.remove(state.waiting[0].id));
  EXPECT_FALSE(queue.remove(first));  // playing, not waiting
  EXPECT_EQ(queue.advance().playing->song, 2u);
  // Advancing with nothing waiting ends the song that plays and leaves none.
  state = queue.advance();
  EXPECT_FALSE(state.playing);
  EXPECT_GT(state.version, version);

  // The queue is empty here, so exactly kMaxWaiting adds fit; the same song may wait more than
  // once.
  for (std::size_t i = 0; i < PlayQueue::kMaxWaiting; ++i) {
    ASSERT_EQ(queue.add(1, ""), PlayQueue::AddResult::kAdded);
  }
  EXPECT_EQ(queue.add(1, ""), PlayQueue::AddResult::kFull);
}

Rendered bytesOf(std::size_t size, char fill) {
  return {std::make_shared<const std::string>(size, fill), {}, false};
}

TEST(RenderCache, RendersEachSongOnceAndEvictsTheLeastRecentlyUsed) {
  std::atomic<int> renders{0};
  RenderCache cache(250, 2, 8, [&](std::uint32_t song) {
    ++renders;
    if (song == 99) return Rendered{nullptr, "damaged", false};
    return bytesOf(100, static_cast<char>('0' + song));
  });
  EXPECT_EQ(*cache.get(1).bytes, std::string(100, '1'));
  EXPECT_EQ(*cache.get(2).bytes, std::string(100, '2'));
  cache.get(1);  // 1 is now the more recent
  EXPECT_EQ(renders, 2);
  cache.get(3);  // 250 bytes hold two songs: 2 goes
  EXPECT_EQ(cache.cachedBytes(), 200u);
  cache.get(1);
  EXPECT_EQ(renders, 3);
  // 2 was evicted, so this is the fourth render; it pushes out 3, since 1 was used later.
  cache.get(2);
  EXPECT_EQ(renders, 4);
  // A failed render is answered with its reason and not kept.
  const Rendered failed = cache.get(99);
  EXPECT_EQ(failed.bytes, nullptr);
  EXPECT_EQ(failed.error, "damaged");
  cache.get(99);
  EXPECT_EQ(renders, 6);
}

TEST(RenderCache, ConcurrentRequestsShareOneRenderAndExcessWaitersAreRefused) {
  std::atomic<int> renders{0};
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  // One render slot, two waiting places, and room for far more than the 10-byte results, so
  // nothing is evicted.
  RenderCache cache(1 << 20, 1, 2, [&](std::uint32_t song) {
    ++renders;
    const int now = ++running;
    if (now > mostRunning) mostRunning = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(song == 1 ? 300 : 10));
    --running;
    return bytesOf(10, 'x');
  });
  std::vector<std::thread> threads;
  std::atomic<int> got{0};
  // Eight requests for one song exceed the two waiting places, yet all must succeed: those that
  // join a render already under way are not counted against the limit.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (cache.get(1).bytes) ++got;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Song 1 holds the only render slot; two requests may wait for it, the
  // third is refused at once.
  std::atomic<int> busy{0};
  std::vector<std::thread> others;
  for (std::uint32_t song = 2; song <= 4; ++song) {
    // song is captured by value because the loop changes it while the threads start.
    others.emplace_back([&, song] {
      if (cache.get(song).busy) ++busy;
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::thread& t : others) t.join();
  EXPECT_EQ(got, 8);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(mostRunning, 1);
  EXPECT_EQ(renders, 3);  // song 1 once, and the two that waited
}

}  // namespace
}  // namespace zum
