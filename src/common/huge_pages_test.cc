#include "common/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace zum {
namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

// The VmFlags of the mapping that holds address, from /proc/self/smaps;
// empty when none is found.
std::string mappingFlags(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = begin <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

bool hugePageAdvised(std::uintptr_t address) {
  return mappingFlags(address).find(" hg") != std::string::npos;
}

class HugePages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
      GTEST_SKIP() << "no transparent huge pages in this kernel";
    }
    mapping_ = ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping_, MAP_FAILED);
    start_ = reinterpret_cast<std::uintptr_t>(mapping_);
    ASSERT_FALSE(mappingFlags(start_).empty()) << "no VmFlags in /proc/self/smaps";
  }
  void TearDown() override {
    if (mapping_ != nullptr && mapping_ != MAP_FAILED) ::munmap(mapping_, kMapped);
  }
  static constexpr std::size_t kMapped = std::size_t{24} << 20;
  void* mapping_ = nullptr;
  std::uintptr_t start_ = 0;
};

TEST_F(HugePages, OnlyTheWholeHugePagesOfALargeBufferAreAdvised) {
  // A buffer as an allocator hands it out: a little way into a mapping.
  const std::uintptr_t data = start_ + 4096 + 16;
  const std::size_t size = std::size_t{16} << 20;
  adviseHugePages(reinterpret_cast<void*>(data), size);

  const std::uintptr_t first = (data + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (data + size) & ~(kHuge - 1);
  EXPECT_TRUE(hugePageAdvised(first)) << mappingFlags(first);
  EXPECT_TRUE(hugePageAdvised(last - 1)) << mappingFlags(last - 1);
  // The bytes before the first whole huge page share theirs with memory that
  // is not the buffer's, and so do those after the last one.
  EXPECT_FALSE(hugePageAdvised(first - 1)) << mappingFlags(first - 1);
  EXPECT_FALSE(hugePageAdvised(last)) << mappingFlags(last);
}

TEST_F(HugePages, SmallBuffersAreLeftAlone) {
  const std::uintptr_t data = (start_ + kHuge - 1) & ~(kHuge - 1);
  adviseHugePages(reinterpret_cast<void*>(data), kHugePageAdviceMinimum - 1);
  EXPECT_FALSE(hugePageAdvised(data)) << mappingFlags(data);
  adviseHugePages(nullptr, kHugePageAdviceMinimum);  // nothing to advise, no fault
}

}  // namespace
}  // namespace zum
