#include "platform/memory.h"

#include <sys/mman.h>

#include <mutex>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// Whether blocks are marked for transparent huge pages. Off: measured on the virtual machines
// this runs on, a fresh huge page costs far more than the 512 small faults it saves. The host
// takes back the guest's free memory in 2 MiB pieces (free page reporting), and a huge page is
// always such a piece, so each one is brought back by the host 4 KiB at a time while the guest
// clears it: 6 to 15 ms a huge page, against under 1 ms for 512 small pages, which the guest
// mostly takes from memory freed a moment before (18 MB: 63 ms against 16 ms a second after the
// previous load; 72 MB: 93 to 145 ms against 37 to 48 ms). Only a load that follows at once on
// another that freed huge pages gains (16 ms against 21 ms for 18 MB), and not under load.
constexpr bool kHugePages = false;

size_t RoundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Huge pages for the whole 2 MiB pieces of the first `bytes` of an aligned block only: a huge
// page under the last, partly used piece would make up to 2 MiB resident that the data never
// reach (the block's rounded-up tail stays on small pages, resident as far as it is touched).
void AdviseWholeHugePages(uint8_t* start, size_t bytes) {
  if (!kHugePages) return;
  const size_t whole = bytes / kHugePage * kHugePage;
  if (whole > 0) ::madvise(start, whole, MADV_HUGEPAGE);
}

// The block that the last IEUnmapBlock kept (its pages marked free), or none.
std::mutex gKeptMutex;
uint8_t* gKept = nullptr;
size_t gKeptCapacity = 0;

// Takes the kept block when `len` bytes fit in it (what lies past them is given back), else
// gives it back: a process never holds a kept block beside a newer one, so that keeping adds
// nothing to its peak.
uint8_t* TakeKept(size_t len, bool take) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  if (!gKept) return nullptr;
  uint8_t* p = gKept;
  const size_t cap = gKeptCapacity;
  gKept = nullptr;
  gKeptCapacity = 0;
  if (!take || cap < len) {
    ::munmap(p, cap);
    return nullptr;
  }
  if (cap > len) ::munmap(p + len, cap - len);
  return p;
}

}  // namespace

uint8_t* IEMapBlock(size_t bytes, size_t& capacity, bool* zeroed) noexcept {
  if (bytes == 0 || bytes > (size_t(1) << 46)) return nullptr;
  const size_t len = RoundUp(bytes, kHugePage);
  if (zeroed) *zeroed = true;
  if (uint8_t* p = TakeKept(len, zeroed != nullptr)) {
    *zeroed = false;
    capacity = len;
    return p;
  }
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
  if (!p || capacity == 0) return;
  if (capacity <= kIEKeptBlockMax && ::madvise(p, capacity, MADV_FREE) == 0) {
    std::lock_guard<std::mutex> lock(gKeptMutex);
    std::swap(p, gKept);
    std::swap(capacity, gKeptCapacity);
  }
  if (p) ::munmap(p, capacity);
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
  if (!kHugePages) return;
  const uintptr_t a = RoundUp(uintptr_t(p), kHugePage);
  const uintptr_t e = (uintptr_t(p) + n) / kHugePage * kHugePage;
  if (e > a) ::madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
}

void IEPrefault(void* p, size_t n) noexcept {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t a = RoundUp(uintptr_t(p), kPage);
  const uintptr_t e = (uintptr_t(p) + n) / kPage * kPage;
  if (e > a) ::madvise(reinterpret_cast<void*>(a), e - a, MADV_POPULATE_WRITE);
}
