#include "driver/memory_budget.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/huge_pages.h"

namespace zum {

namespace {

// What a song holds whatever its size: buffers, tracks, the result's texts.
constexpr std::uint64_t kSongBaseline = std::uint64_t{1} << 20;
// The tracks and the file image built from a decoded part, per decoded byte,
// on top of the part itself (see conversionShare).
constexpr std::uint64_t kBuiltPerDecodedByte = 5;

// Worker stacks under an address-space limit: the conversion needs little
// stack (no recursion; the largest frame, the decoder's tables, holds about
// 80 KiB).
constexpr std::uint64_t kLimitedStack = std::uint64_t{2} << 20;

std::optional<std::uint64_t> addressSpaceLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t claimedLength(ByteSpan blob, std::size_t at) {
  const auto raw = readBe32(blob, at);
  if (!raw) return 0;
  const auto value = static_cast<std::int32_t>(*raw);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

MemoryBudget::Hold& MemoryBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

void MemoryBudget::Hold::release() {
  if (budget_ == nullptr) return;
  {
    std::lock_guard lock(budget_->mutex_);
    budget_->held_ -= bytes_;
  }
  budget_->freed_.notify_all();
  budget_ = nullptr;
  bytes_ = 0;
}

bool MemoryBudget::Hold::resize(std::uint64_t bytes) {
  if (budget_ == nullptr) return false;
  std::lock_guard lock(budget_->mutex_);
  if (bytes > bytes_) {
    const std::uint64_t others = budget_->held_ - bytes_;
    if (others != 0 && others + bytes > budget_->total_) return false;
  }
  budget_->held_ = budget_->held_ - bytes_ + bytes;
  budget_->peak_ = std::max(budget_->peak_, budget_->held_);
  bytes_ = bytes;
  return true;
}

MemoryBudget::Hold MemoryBudget::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return fits(bytes); });
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  return Hold(this, bytes);
}

std::uint64_t MemoryBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::uint64_t conversionShare(ByteSpan blob, std::uint64_t maxPartSize) {
  // Section headers: CL and UL at 0 and 4, the event section at 12 + CL.
  const auto decoded = [&](std::uint64_t claimed) { return claimed > maxPartSize ? 0 : claimed; };
  const std::uint64_t lyric = decoded(claimedLength(blob, 4));
  const std::uint64_t lyricStream = claimedLength(blob, 0);
  const std::uint64_t event =
      lyricStream > blob.size() ? 0 : decoded(claimedLength(blob, 12 + lyricStream + 4));
  return kSongBaseline + blob.size() + (1 + kBuiltPerDecodedByte) * (lyric + event);
}

bool readSongInBudget(const ArchiveIndex& index, std::uint32_t songNumber, MemoryBudget& budget,
                      std::uint64_t maxPartSize, SongBlob& blob, MemoryBudget::Hold& hold,
                      std::string& error) {
  const std::uint32_t length = index.entry(songNumber).length;
  hold = budget.acquire(readingShare(length));
  // A long song's bytes get huge pages before they are first written.
  if (length > blob.capacity()) {
    blob.reserve(length);
    adviseHugePages(blob.data(), blob.capacity());
  }
  if (!index.readSong(songNumber, blob, error)) return false;
  const std::uint64_t share = conversionShare(blob, maxPartSize);
  if (hold.resize(share)) return true;
  // More than fits beside the others now: wait for the whole share without
  // holding the bytes meanwhile, then read them again.
  blob = SongBlob();
  hold.release();
  hold = budget.acquire(share);
  return index.readSong(songNumber, blob, error);
}

std::uint64_t readingShare(std::uint64_t songLength) { return kSongBaseline + songLength; }

unsigned fitWorkersToAddressSpace(unsigned jobs) {
  const std::optional<std::uint64_t> limit = addressSpaceLimit();
  if (!limit) return jobs;
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    if (pthread_attr_setstacksize(&attributes, kLimitedStack) == 0) {
      pthread_setattr_default_np(&attributes);
    }
    pthread_attr_destroy(&attributes);
  }
  const std::uint64_t most = std::max<std::uint64_t>(1, *limit / 4 / kLimitedStack);
  return static_cast<unsigned>(std::min<std::uint64_t>(jobs, most));
}

std::uint64_t defaultMemoryBudget(unsigned workers) {
  std::uint64_t budget = std::uint64_t{1} << 30;
  if (const std::optional<std::uint64_t> limit = addressSpaceLimit()) {
    const std::uint64_t stacks = std::uint64_t{workers} * kLimitedStack;
    budget = std::min<std::uint64_t>(budget, *limit > stacks ? (*limit - stacks) / 2 : 0);
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    budget = std::min<std::uint64_t>(
        budget, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2);
  }
  return std::max<std::uint64_t>(budget, kSongBaseline);
}

}  // namespace zum
