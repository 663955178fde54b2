#include "platform/memory.h"

#include <sys/mman.h>
#include <time.h>

#include <cerrno>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t RoundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// How long one fresh huge page may take before the rest of a block goes on small pages. A huge
// page costs what clearing 2 MiB costs (0.1 to 0.4 ms) when the memory under it was freed a
// moment before, but on a virtual machine whose host takes back the guest's free memory in 2 MiB
// pieces (free page reporting) a piece that has been free for a while must be brought back by
// the host 4 KiB at a time as the guest clears it: 6 to 15 ms a huge page, where 512 small
// pages, which the guest mostly takes from memory freed a moment before, cost under 1 ms.
// Measured whole processes decoding 24 MP, huge pages took 75 to 82 ms against 110 for small
// ones when each load followed at once on another, and 249 ms against 100 when loads came 2.5 s
// apart. So the first huge page of a block is timed (below).
constexpr int64_t kSlowHugePageNs = 1000000;

int64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Brings in the pieces of [start, start + whole) from `from` on, one call and one huge page each,
// as long as each comes cheap; after a slow one the rest is left to small pages. False when one
// was slow.
bool BringInWhileCheap(uint8_t* start, size_t whole, size_t from, size_t to) {
  for (size_t at = from; at < to; at += kHugePage) {
    const int64_t t0 = NowNs();
    if (::madvise(start + at, kHugePage, MADV_POPULATE_WRITE) != 0) {
      // A kernel without the call (before 5.14) says EINVAL: nothing was measured, and the block
      // keeps its huge pages, brought in as they are written. Any other refusal (no memory left)
      // leaves the rest to small pages.
      if (errno == EINVAL) return true;
      if (at + kHugePage < whole) ::madvise(start + at + kHugePage, whole - at - kHugePage, MADV_NOHUGEPAGE);
      return false;
    }
    if (NowNs() - t0 > kSlowHugePageNs) {
      if (at + kHugePage < whole) ::madvise(start + at + kHugePage, whole - at - kHugePage, MADV_NOHUGEPAGE);
      return false;
    }
  }
  return true;
}

// Huge pages for [start, start + whole) (2 MiB aligned, whole a multiple of 2 MiB) unless they
// are slow now: the first one is brought in at once, as the sample, and when it took long the
// other pieces are taken on small pages. Only the first: the others come in as they are written,
// since a reader may map its bitmap long before it writes the pixels (after its codec's own
// buffers are gone), and bringing them all in at once would add them to the process's peak.
void HugePagesIfCheap(uint8_t* start, size_t whole) {
  if (whole == 0 || ::madvise(start, whole, MADV_HUGEPAGE) != 0) return;
  BringInWhileCheap(start, whole, 0, kHugePage);
}

// Huge pages for the whole 2 MiB pieces of the first `bytes` of an aligned block only: a huge
// page under the last, partly used piece would make up to 2 MiB resident that the data never
// reach (the block's rounded-up tail stays on small pages, resident as far as it is touched).
void AdviseWholeHugePages(uint8_t* start, size_t bytes) { HugePagesIfCheap(start, bytes / kHugePage * kHugePage); }

}  // namespace

uint8_t* IEMapBlock(size_t bytes, size_t& capacity) noexcept {
  if (bytes == 0 || bytes > (size_t(1) << 46)) return nullptr;
  const size_t len = RoundUp(bytes, kHugePage);
  // Map one huge page more than needed and cut the ends so that the block starts on a 2 MiB
  // boundary: only whole aligned huge pages can be used.
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = RoundUp(uintptr_t(raw), kHugePage);
  const size_t head = start - uintptr_t(raw);
  if (head > 0) ::munmap(raw, head);
  if (kHugePage - head > 0) ::munmap(reinterpret_cast<void*>(start + len), kHugePage - head);
  AdviseWholeHugePages(reinterpret_cast<uint8_t*>(start), bytes);
  capacity = len;
  return reinterpret_cast<uint8_t*>(start);
}

void IEUnmapBlock(uint8_t* p, size_t capacity) noexcept {
  if (p && capacity > 0) ::munmap(p, capacity);
}

uint8_t* IEGrowMappedBlock(uint8_t* p, size_t& capacity, size_t bytes) noexcept {
  if (bytes <= capacity) return p;
  size_t newCap = 0;
  uint8_t* q = IEMapBlock(bytes, newCap);
  if (!q) return nullptr;
  // Move the old pages over the start of the new block: no copy and no new faults for them.
  void* moved = ::mremap(p, capacity, capacity, MREMAP_MAYMOVE | MREMAP_FIXED, q);
  if (moved == MAP_FAILED) {
    IEUnmapBlock(q, newCap);
    return nullptr;
  }
  AdviseWholeHugePages(q, bytes);
  capacity = newCap;
  return q;
}

void IEAdviseHugePages(void* p, size_t n) noexcept {
  const uintptr_t a = RoundUp(uintptr_t(p), kHugePage);
  const uintptr_t e = (uintptr_t(p) + n) / kHugePage * kHugePage;
  if (e > a) HugePagesIfCheap(reinterpret_cast<uint8_t*>(a), e - a);
}

void IEPrefault(void* p, size_t n) noexcept {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t a = RoundUp(uintptr_t(p), kPage);
  const uintptr_t e = (uintptr_t(p) + n) / kPage * kPage;
  if (e > a) ::madvise(reinterpret_cast<void*>(a), e - a, MADV_POPULATE_WRITE);
}

void IEBringInMappedBlock(uint8_t* p, size_t bytes) noexcept {
  const size_t whole = bytes / kHugePage * kHugePage;
  if (!p || whole <= kHugePage || (uintptr_t(p) % kHugePage) != 0) return;
  // The first piece was the sample when the block was mapped. When it was slow the rest is on
  // small pages already, and these calls bring them in 512 at a time (or stop at a slow one).
  BringInWhileCheap(p, whole, kHugePage, whole);
}
