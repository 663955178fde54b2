// Large blocks: the tail of a block that ends inside a 2 MiB piece must not make a whole huge
// page resident; a freed block kept for the next one must not pass its old bytes on where a
// bitmap is to read as zero.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/bitmap.h"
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

TEST(MemoryBlocks, KeptBlockIsTakenAgainAndBitmapsOnItReadAsZero) {
  const size_t bytes = size_t(6) << 20;
  size_t cap = 0;
  bool zeroed = false;
  uint8_t* p = IEMapBlock(bytes, cap);  // fresh: a block kept by earlier tests is given back
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::count(p, p + bytes, 0), std::ptrdiff_t(bytes));
  std::fill(p, p + bytes, uint8_t(0xAB));
  IEUnmapBlock(p, cap);
  size_t cap2 = 0;
  uint8_t* q = IEMapBlock(bytes - 4096, cap2, &zeroed);  // fits the kept block
  ASSERT_NE(q, nullptr);
  if (!zeroed) EXPECT_EQ(q, p);  // kept (zeroed: the kernel could not mark its pages free)
  q[bytes - 4097] = 1;
  IEUnmapBlock(q, cap2);
  // A caller that asks for no report gets fresh zeroes even while a block is kept.
  uint8_t* f = IEMapBlock(bytes, cap);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::count(f, f + bytes, 0), std::ptrdiff_t(bytes));
  IEUnmapBlock(f, cap);

  // Bitmaps on a block that held other pixels: Allocate clears them, AllocateUninitialized
  // clears the rows' padding (1001 x 3 bytes in rows of 3004).
  for (bool zero : {true, false}) {
    SCOPED_TRACE(zero);
    {
      TIEBitmap old(1001, 2000, ie24RGB);
      for (int y = 0; y < old.Height(); ++y) std::memset(old.ScanLine(y), 0xCD, size_t(old.Rowlen()));
    }
    TIEBitmap b;
    if (zero) b.Allocate(1001, 2000, ie24RGB);
    else b.AllocateUninitialized(1001, 2000, ie24RGB);
    ASSERT_EQ(b.Rowlen(), 3004);
    for (int y = 0; y < b.Height(); ++y) {
      const uint8_t* r = b.ScanLine(y);
      ASSERT_EQ(r[3003], 0) << y;
      if (zero) ASSERT_EQ(std::count(r, r + 3004, 0), 3004) << y;
    }
  }
}

}  // namespace
