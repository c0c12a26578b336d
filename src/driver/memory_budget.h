// One budget of memory for all the workers of a run: a song is converted only
// once its share fits beside the shares of the songs under way, so the run's
// memory stays within the budget whatever the number of workers. A song whose
// share is larger than the whole budget waits until nothing else is held and
// then runs alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <string>

#include "archive/archive_index.h"
#include "common/bytes.h"

namespace zum {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) : total_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A share of the budget, given back when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
      other.bytes_ = 0;
    }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    void release();
    // Makes the share `bytes` without waiting; false (the share unchanged)
    // when more does not fit now.
    bool resize(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Hold(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Waits until `bytes` fits beside what is held (or, for more than the whole
  // budget, until nothing is held).
  Hold acquire(std::uint64_t bytes);

  std::uint64_t total() const { return total_; }
  // The most held at once so far.
  std::uint64_t peak() const;

 private:
  bool fits(std::uint64_t bytes) const { return held_ == 0 || held_ + bytes <= total_; }

  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
};

// What converting a song is allowed to hold, from its bytes: the bytes, each
// decoded part as its header claims it, and the tracks and file image built
// from it (measured: a song whose event part decodes to 255 MiB peaks at
// 1.5 GB, about six times the part). A part claiming more than maxPartSize
// is refused before anything is allocated and counts for nothing.
std::uint64_t conversionShare(ByteSpan blob, std::uint64_t maxPartSize);

// The share to take before a song's bytes are read.
std::uint64_t readingShare(std::uint64_t songLength);

// Reads song n of the index into blob under a share of budget that covers
// its conversion (see conversionShare), waiting for the share; hold keeps it.
// False, with error set, when the read fails.
bool readSongInBudget(const ArchiveIndex& index, std::uint32_t songNumber, MemoryBudget& budget,
                      std::uint64_t maxPartSize, SongBlob& blob, MemoryBudget::Hold& hold,
                      std::string& error);

// Under an address-space limit (ulimit -v), makes room for the workers:
// threads share one heap (each further heap reserves 64 MiB), get 2 MiB
// stacks instead of 8, and together take at most a quarter of the limit.
// Returns the number of workers to start (jobs, or fewer under a limit).
unsigned fitWorkersToAddressSpace(unsigned jobs);

// The budget a run of `workers` threads gets when none is given: 1 GiB, or
// less when the machine's memory or the address-space limit left beside the
// threads' stacks is small (half of either).
std::uint64_t defaultMemoryBudget(unsigned workers);

}  // namespace zum
