// Large blocks on huge pages: the tail of a block that ends inside a 2 MiB piece must not make a
// whole huge page resident; pages brought in ahead of writers stay near them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The bytes of [p, p + n) in memory (p page-aligned).
size_t ResidentBytes(uint8_t* p, size_t n) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((n + page - 1) / page);
  if (mincore(p, n, in.data()) != 0) return 0;
  size_t pages = 0;
  for (unsigned char c : in) pages += c & 1;
  return pages * page;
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

// Whether some thread of this process may run on every processor the calling thread may run on
// but one (and on no other).
bool AThreadKeepsOffOneProcessor() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  bool found = false;
  while (dirent* e = readdir(tasks)) {
    const int tid = std::atoi(e->d_name);
    cpu_set_t its, both;
    CPU_ZERO(&its);
    if (tid <= 0 || sched_getaffinity(tid, sizeof its, &its) != 0) continue;
    CPU_AND(&both, &its, &mine);
    found = found || (CPU_EQUAL(&both, &its) && CPU_COUNT(&its) + 1 == CPU_COUNT(&mine));
  }
  closedir(tasks);
  return found;
}

// Two writers, from the start and from the middle of a 48 MiB block: before they move, the helper
// brings in only the pieces just ahead of each (and the sample at the end), never the block; as
// they write, it keeps ahead of them without touching what they wrote; it keeps off the first
// writer's processor (where a busy machine's scheduler would make the two take turns); and it
// stops at once when its owner goes.
TEST(MemoryBlocks, BringInAheadStaysNearItsWriters) {
  constexpr size_t kPiece = size_t(2) << 20, kBytes = 24 * kPiece, kMiddle = 12 * kPiece;
  size_t capacity = 0;
  uint8_t* p = IEMapBlock(kBytes, capacity, false);
  ASSERT_NE(p, nullptr);
  {
    TIEBringInAhead ahead(p, kBytes, {0, kMiddle});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Four pieces ahead of each writer and the last one: 9 of 24.
    EXPECT_LE(ResidentBytes(p, kBytes), 9 * kPiece);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) == 0 && CPU_COUNT(&mine) >= 2) EXPECT_TRUE(AThreadKeepsOffOneProcessor());
    auto write = [&](int writer, size_t from, size_t to) {
      for (size_t at = from; at < to; at += 4096) {
        std::memset(p + at, 0x40 + writer, 4096);
        ahead.Written(writer, at + 4096);
      }
    };
    std::thread lower(write, 1, kMiddle, kBytes);
    write(0, 0, kMiddle);
    lower.join();
  }
  bool intact = true;
  for (size_t at = 0; at < kBytes; at += 4096) intact = intact && p[at] == (at < kMiddle ? 0x40 : 0x41);
  EXPECT_TRUE(intact);
  EXPECT_EQ(ResidentBytes(p, kBytes), kBytes);
  // A helper whose writers never start is gone with its owner.
  uint8_t* q = IEMapBlock(kBytes, capacity, false);
  ASSERT_NE(q, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  { TIEBringInAhead idle(q, kBytes); }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  IEUnmapBlock(q, capacity);
  IEUnmapBlock(p, capacity);
}

}  // namespace
