// Large blocks on huge pages: the tail of a block that ends inside a 2 MiB piece must not make a
// whole huge page resident.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/memory.h"

namespace {

// The resident size of the mapping that contains p, from /proc/self/smaps (-1 when not found).
long ResidentKiB(const void* p) {
  std::ifstream in("/proc/self/smaps");
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = from <= a && a < to;
      continue;
    }
    if (inside && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

TEST(MemoryBlocks, TailOfALargeBlockIsNotAWholeHugePage) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t bytes = (size_t(4) << 20) + page;  // two whole huge pages and one small page more
  size_t capacity = 0;
  uint8_t* p = IEMapBlock(bytes, capacity);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(capacity, bytes);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (size_t(2) << 20), 0u);
  for (size_t i = 0; i < bytes; i += page) p[i] = 1;
  const long rss = ResidentKiB(p);
  ASSERT_GT(rss, 0);
  // Without huge pages the data's own pages; with them, no more (not 6 MiB).
  EXPECT_LE(size_t(rss) * 1024, bytes + 16 * page);
  IEUnmapBlock(p, capacity);
}

}  // namespace
