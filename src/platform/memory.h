#pragma once
// Large blocks of memory for pixels and streams. The first write to fresh memory is what a large
// image costs most (each new 4 KiB page is one fault), so large blocks are mapped on their own,
// 2 MiB aligned and marked for transparent huge pages (one fault then brings in 512 pages) as
// long as they come cheap: the first of each block is brought in at once and timed, since on a
// virtual machine a huge page can cost far more than 512 small ones (see memory.cpp), and after
// a slow one the rest of the block goes on small pages. Smaller fresh blocks are pre-faulted in
// one call.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <thread>

// Size from which IEMapBlock is worth its system calls (smaller blocks come from malloc).
constexpr size_t kIELargeBlock = size_t(4) << 20;
// Size from which a block written row by row is worth a helper thread that brings its pages in
// (TIEBringInAhead); smaller ones are brought in at once (IEBringInMappedBlock).
constexpr size_t kIEAheadBlock = size_t(8) << 20;
// Size from which a fresh block from malloc is worth pre-faulting with IEPrefault.
constexpr size_t kIEPrefaultBlock = size_t(256) << 10;

// Maps a zero-filled block of at least `bytes` bytes; `capacity` receives its usable size (a
// multiple of 2 MiB). Null when the system refuses. With `sampleNow` false the block is left on
// small pages for TIEBringInAhead to decide on huge pages (and bring in the sample) itself.
uint8_t* IEMapBlock(size_t bytes, size_t& capacity, bool sampleNow = true) noexcept;
// Brings in now the pages of a block of IEMapBlock that is about to be written whole, one call
// and one huge page at a time while they come cheap (the first slow one sends the rest to small
// pages). Only for a block written at once: pages brought in early count in the process's peak
// from then on.
void IEBringInMappedBlock(uint8_t* p, size_t bytes) noexcept;
// Brings in the pages of a block of IEMapBlock (mapped with `sampleNow` false) on a helper
// thread while one or two writers fill the block, each from its own start onward, a few pieces
// ahead of each: the kernel's work of providing the pages then runs beside the writers' own
// instead of before it, and the writers find the freshly cleared memory still in the cache. The
// huge page sample is taken there too, on the block's last piece, away from the rows. The pages
// are the ones the writes would bring in anyway, once each, whichever thread comes first, and
// the helper stays a few pieces ahead, so it adds next to nothing to the peak. Each writer
// reports its progress with Written. The helper keeps off the processor of the thread that
// creates it (the first writer). The destructor stops the helper and waits for it. Without
// a thread (none can be started) the pages simply come in as they are written.
class TIEBringInAhead {
 public:
  static constexpr int kMaxWriters = 2;
  // `starts`: the offset at which each writer begins, ascending, the first 0; each writes on up
  // to the next one's start (the last to the end).
  TIEBringInAhead(uint8_t* p, size_t bytes, std::initializer_list<size_t> starts = {0}) noexcept;
  ~TIEBringInAhead();
  TIEBringInAhead(const TIEBringInAhead&) = delete;
  TIEBringInAhead& operator=(const TIEBringInAhead&) = delete;

  // Writer `writer` has reached offset `bytes` of the block (cheap enough for every row).
  void Written(int writer, size_t bytes) noexcept {
    const uint32_t piece = uint32_t(bytes >> 21);
    if (piece != written_[writer].load(std::memory_order_relaxed)) {
      written_[writer].store(piece, std::memory_order_relaxed);
      changes_.fetch_add(1, std::memory_order_release);
      changes_.notify_one();
    }
  }

 private:
  void Run(uint8_t* p, size_t bytes) noexcept;

  int writers_ = 0;
  size_t starts_[kMaxWriters] = {};
  std::atomic<uint32_t> written_[kMaxWriters] = {};  // the 2 MiB piece each writer is in
  std::atomic<uint32_t> changes_{0};                  // counts the writers' moves, to wait on
  std::atomic<bool> stop_{false};
  std::thread helper_;
};
// Releases a block of IEMapBlock (or IEGrowMappedBlock) of that capacity.
void IEUnmapBlock(uint8_t* p, size_t capacity) noexcept;
// A mapped block of at least `bytes` whose first `capacity` bytes are those of `p` (moved by
// the page tables, not copied); `p` is then released and `capacity` updated. Null (with `p`
// untouched) when the system refuses.
uint8_t* IEGrowMappedBlock(uint8_t* p, size_t& capacity, size_t bytes) noexcept;
// Marks the whole 2 MiB pages inside [p, p + n) for transparent huge pages (for memory that
// another allocator handed out and that nothing has written yet), unless the first is slow.
void IEAdviseHugePages(void* p, size_t n) noexcept;
// Brings the whole pages inside [p, p + n) into memory, writable, in one system call: the
// kernel then fills them in a batch instead of taking one fault per 4 KiB page as they are
// first written. Pages already in memory cost next to nothing (a block that malloc hands out
// again); without the kernel's support the pages simply fault in as they are written.
void IEPrefault(void* p, size_t n) noexcept;
