#pragma once
// Large blocks of memory for pixels and streams. The first write to fresh memory is what a large
// image costs most (each new 4 KiB page is one fault), so large blocks are mapped on their own,
// 2 MiB aligned and marked for transparent huge pages (one fault then brings in 512 pages) as
// long as they come cheap: the first of each block is brought in at once and timed, since on a
// virtual machine a huge page can cost far more than 512 small ones (see memory.cpp), and after
// a slow one the rest of the block goes on small pages. Smaller fresh blocks are pre-faulted in
// one call.
#include <cstddef>
#include <cstdint>

// Size from which IEMapBlock is worth its system calls (smaller blocks come from malloc).
constexpr size_t kIELargeBlock = size_t(4) << 20;
// Size from which a fresh block from malloc is worth pre-faulting with IEPrefault.
constexpr size_t kIEPrefaultBlock = size_t(256) << 10;

// Maps a zero-filled block of at least `bytes` bytes; `capacity` receives its usable size (a
// multiple of 2 MiB). Null when the system refuses.
uint8_t* IEMapBlock(size_t bytes, size_t& capacity) noexcept;
// Brings in now the pages of a block of IEMapBlock that is about to be written whole, one call
// and one huge page at a time while they come cheap (the first slow one sends the rest to small
// pages). Only for a block written at once: pages brought in early count in the process's peak
// from then on.
void IEBringInMappedBlock(uint8_t* p, size_t bytes) noexcept;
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
