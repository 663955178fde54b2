#include "platform/memory.h"

#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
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

uint8_t* IEMapBlock(size_t bytes, size_t& capacity, bool sampleNow) noexcept {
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
  if (sampleNow) AdviseWholeHugePages(reinterpret_cast<uint8_t*>(start), bytes);
  else ::madvise(reinterpret_cast<void*>(start), len, MADV_NOHUGEPAGE);  // where huge pages are the default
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

namespace {

// Keeps the calling thread off processor `cpu` when it may run on others. The helper of
// TIEBringInAhead sleeps whenever it is far enough ahead and is woken by the writer; on a machine
// with no idle processor (a build beside) the scheduler then tends to put it on the waking
// writer's own processor, where the two take turns and the helper hides nothing. Measured 24 MP
// decodes beside a build took 1.17 to 1.34 times djpeg's time so, and 1.00 to 1.05 with the
// helper kept off the writer's processor.
void KeepOffProcessor(int cpu) noexcept {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0 || !CPU_ISSET(cpu, &set) || CPU_COUNT(&set) < 2) return;
  CPU_CLR(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);  // a refusal leaves the helper where it may run
}

}  // namespace

// How far the helper of TIEBringInAhead runs ahead of the caller's writes, in 2 MiB pieces:
// enough that a slow piece (a huge page the host must bring back, or a busy machine delaying the
// helper) does not let the caller catch up, and little enough that what the helper cleared is
// still in the cache when the rows arrive (measured on 24 MP decodes: 4 to 8 MiB ahead took 8 to
// 11% off the decode against running ahead freely).
constexpr uint32_t kAheadPieces = 3;

TIEBringInAhead::TIEBringInAhead(uint8_t* p, size_t bytes, std::initializer_list<size_t> starts) noexcept {
  if (!p || bytes == 0 || (uintptr_t(p) % kHugePage) != 0) return;
  for (size_t at : starts) {
    if (writers_ == kMaxWriters || at >= bytes || (writers_ > 0 && at <= starts_[writers_ - 1])) break;
    starts_[writers_] = at;
    written_[writers_].store(uint32_t(at / kHugePage), std::memory_order_relaxed);
    ++writers_;
  }
  if (writers_ == 0 || starts_[0] != 0) return;
  try {
    const int writerCpu = ::sched_getcpu();
    helper_ = std::thread([this, p, bytes, writerCpu] {
      KeepOffProcessor(writerCpu);
      Run(p, bytes);
    });
  } catch (...) {
    // No thread: the pages come in as the rows are written.
  }
}

void TIEBringInAhead::Run(uint8_t* p, size_t bytes) noexcept {
  const size_t whole = bytes / kHugePage * kHugePage;
  const uint32_t pieces = uint32_t(whole / kHugePage);
  // Each writer's pieces: [next, end). A piece shared by two writers goes with the later one.
  uint32_t next[kMaxWriters], end[kMaxWriters];
  for (int k = 0; k < writers_; ++k) {
    next[k] = uint32_t(starts_[k] / kHugePage);
    end[k] = k + 1 < writers_ ? uint32_t(starts_[k + 1] / kHugePage) : pieces;
  }
  // First the pieces the first rows reach, on small pages; then the huge page sample, on the
  // last piece, which the rows reach last: while it is slow (see kSlowHugePageNs) no writer is
  // kept waiting.
  const uint32_t first = std::min(end[0], kAheadPieces);
  for (; next[0] < first; ++next[0]) {
    if (stop_.load(std::memory_order_relaxed)) return;
    ::madvise(p + size_t(next[0]) * kHugePage, kHugePage, MADV_POPULATE_WRITE);
  }
  bool huge = false;
  const int last = writers_ - 1;
  if (pieces > first + 1 && end[last] == pieces && next[last] < pieces - 1) {
    const size_t at = size_t(pieces - 1) * kHugePage;
    if (::madvise(p + at, kHugePage, MADV_HUGEPAGE) == 0) {
      huge = BringInWhileCheap(p, whole, at, whole);
      if (huge) ::madvise(p + size_t(first) * kHugePage, at - size_t(first) * kHugePage, MADV_HUGEPAGE);
      end[last] = pieces - 1;
    }
  }
  // Then, piece by piece, the writer whose next piece is nearest to it, while it is at most
  // kAheadPieces ahead of that writer.
  for (;;) {
    if (stop_.load(std::memory_order_relaxed)) return;
    const uint32_t seen = changes_.load(std::memory_order_acquire);
    int pick = -1, open = 0;
    uint32_t lead = UINT32_MAX;
    for (int k = 0; k < writers_; ++k) {
      if (next[k] >= end[k]) continue;
      ++open;
      const uint32_t w = written_[k].load(std::memory_order_relaxed);
      const uint32_t ahead = next[k] > w ? next[k] - w : 0;
      if (ahead <= kAheadPieces && ahead < lead) {
        lead = ahead;
        pick = k;
      }
    }
    if (open == 0) break;
    if (pick < 0) {
      changes_.wait(seen, std::memory_order_acquire);
      continue;
    }
    const size_t at = size_t(next[pick]++) * kHugePage;
    if (huge) huge = BringInWhileCheap(p, whole, at, at + kHugePage);
    else ::madvise(p + at, kHugePage, MADV_POPULATE_WRITE);
  }
  // The rest of the last, partly used piece, on small pages, when its writer comes near.
  const size_t tail = RoundUp(bytes, 4096) - whole;
  for (;;) {
    if (tail == 0 || stop_.load(std::memory_order_relaxed)) return;
    const uint32_t seen = changes_.load(std::memory_order_acquire);
    if (written_[last].load(std::memory_order_relaxed) + kAheadPieces >= pieces) break;
    changes_.wait(seen, std::memory_order_acquire);
  }
  ::madvise(p + whole, tail, MADV_POPULATE_WRITE);
}

TIEBringInAhead::~TIEBringInAhead() {
  if (!helper_.joinable()) return;
  stop_.store(true, std::memory_order_relaxed);
  changes_.fetch_add(1, std::memory_order_release);
  changes_.notify_one();
  helper_.join();
}

void IEBringInMappedBlock(uint8_t* p, size_t bytes) noexcept {
  const size_t whole = bytes / kHugePage * kHugePage;
  if (!p || whole <= kHugePage || (uintptr_t(p) % kHugePage) != 0) return;
  // The first piece was the sample when the block was mapped. When it was slow the rest is on
  // small pages already, and these calls bring them in 512 at a time (or stop at a slow one).
  BringInWhileCheap(p, whole, kHugePage, whole);
}
