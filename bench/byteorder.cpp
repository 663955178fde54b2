// Byte swapping of 16-bit big-endian rows against a plain copy of the same buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/byteorder.h"

// Measures in-place byte swapping and bit reversal, with a memcpy of equal size as the yardstick.
// The benchmarks share no state; each fills its own buffer before the loop and clobbers memory
// after each pass so that the writes are not dropped.
static void BM_SwapBytes16Array(benchmark::State& state) {
  std::vector<uint8_t> buf(size_t(state.range(0)), 0x5A);
  for (auto _ : state) {
    // For 1 MiB this is 524287 pairs from offset 1, which leaves the first and last bytes
    // untouched.
    SwapBytes16Array(buf.data() + 1, (buf.size() - 1) / 2);  // unaligned, as file data may be
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SwapBytes16Array)->Arg(1 << 20)->Arg(64 << 20);

static void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> a(size_t(state.range(0)), 0x5A), b(size_t(state.range(0)));
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(1 << 20)->Arg(64 << 20);

static void BM_ReverseBits8Array(benchmark::State& state) {
  std::vector<uint8_t> buf(size_t(state.range(0)), 0x5A);
  for (auto _ : state) {
    ReverseBits8Array(buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReverseBits8Array)->Arg(1 << 20);
