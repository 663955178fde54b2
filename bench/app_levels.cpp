// Level rebuild of a product image with a 24-megapixel result (5888 x 4096 from a 1863 x 1296 base
// in four levels), per level and in full, against a plain copy of the result's bytes as the floor
// (and a copy into fresh memory, which the rebuild of a newly loaded base needs for its larger
// result). The full rebuild is timed both from a fresh bitmap and in one whose memory is touched.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "app/levels.h"

namespace {

constexpr int kBaseW = 1863, kBaseH = 1296, kLevels = 4;

TIEBitmap Noise(int w, int h, uint32_t seed) {
  TIEBitmap b(w, h, ie24RGB);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < 3 * w; x += 4) {
      const uint32_t v = rng();
      std::memcpy(p + x, &v, size_t(std::min(4, 3 * w - x)));
    }
  }
  return b;
}

struct Product {
  TIEBitmap base;
  std::array<TIEBitmap, 2 * kLevels> layers;
  std::array<TIEBitmap, kLevels + 1> inputs;  // the image before level k (index k-1), and the result
};

const Product& TheProduct() {
  static const Product p = [] {
    Product q;
    q.base = Noise(kBaseW, kBaseH, 1);
    q.inputs[0] = q.base;
    int w = kBaseW, h = kBaseH;
    for (int k = 0; k < kLevels; ++k) {
      q.layers[size_t(2 * k)] = Noise(w / 3, h, 10 + uint32_t(k));
      w = LevelWidth(w, 0);
      q.layers[size_t(2 * k + 1)] = Noise(w, h / 3, 20 + uint32_t(k));
      h = LevelHeight(h, 0);
      q.inputs[size_t(k + 1)] = q.inputs[size_t(k)];
      RebuildLevel(q.inputs[size_t(k + 1)], q.layers[size_t(2 * k)], q.layers[size_t(2 * k + 1)], 0, 0);
    }
    return q;
  }();
  return p;
}

void SetBytes(benchmark::State& state, const TIEBitmap& out) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.DataSize()));
  state.counters["MPixels"] = double(out.Width()) * out.Height() / 1e6;
}

// Puts the pixels of `src` into the block `img` already holds (large enough, and written before),
// so that a rebuild in it touches no fresh memory whatever the block's size.
void CopyIntoBlock(TIEBitmap& img, const TIEBitmap& src) {
  img.SetSizeOverBytes(src.Width(), src.Height(), ie24RGB);
  for (int y = 0; y < src.Height(); ++y) std::memcpy(img.ScanLine(y), src.ScanLine(y), size_t(src.Rowlen()));
}

// Sets the rebuild's thread count for one benchmark (0: the default, one a usable CPU).
struct Threads {
  explicit Threads(int n) { SetLevelThreads(n); }
  ~Threads() { SetLevelThreads(0); }
};

// One level k (1..4) on its real input, with the default threads (threads:0) or one (threads:1),
// in a block that held the level's result before (an assignment keeps a block only up to twice
// the size it needs, which level 1's input is not).
void BM_Level(benchmark::State& state) {
  const Product& p = TheProduct();
  const int k = int(state.range(0));
  Threads threads(int(state.range(1)));
  TIEBitmap img = p.inputs[size_t(k)];
  for (auto _ : state) {
    state.PauseTiming();
    CopyIntoBlock(img, p.inputs[size_t(k - 1)]);
    state.ResumeTiming();
    if (RebuildLevel(img, p.layers[size_t(2 * k - 2)], p.layers[size_t(2 * k - 1)], 0, 0) != TLevelResult::lrOK)
      state.SkipWithError("rebuild failed");
    benchmark::DoNotOptimize(img.ScanLine(0));
  }
  SetBytes(state, img);
}
BENCHMARK(BM_Level)
    ->ArgNames({"level", "threads"})
    ->ArgsProduct({{1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FourLevels(benchmark::State& state) {
  const Product& p = TheProduct();
  Threads threads(int(state.range(0)));
  TIEBitmap img;
  for (auto _ : state) {
    state.PauseTiming();
    img = p.base;
    state.ResumeTiming();
    for (int k = 1; k <= kLevels; ++k)
      RebuildLevel(img, p.layers[size_t(2 * k - 2)], p.layers[size_t(2 * k - 1)], 1, 1);
    benchmark::DoNotOptimize(img.ScanLine(0));
  }
  SetBytes(state, img);
}
BENCHMARK(BM_FourLevels)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same in a bitmap whose block already holds the result's size and has been written (the
// rebuild then touches no fresh memory): compare with the plain copy below.
void BM_FourLevelsTouched(benchmark::State& state) {
  const Product& p = TheProduct();
  TIEBitmap img = p.inputs[kLevels];
  for (auto _ : state) {
    state.PauseTiming();
    CopyIntoBlock(img, p.base);
    state.ResumeTiming();
    for (int k = 1; k <= kLevels; ++k)
      RebuildLevel(img, p.layers[size_t(2 * k - 2)], p.layers[size_t(2 * k - 1)], 1, 1);
    benchmark::DoNotOptimize(img.ScanLine(0));
  }
  SetBytes(state, img);
}
BENCHMARK(BM_FourLevelsTouched)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: copying the result's bytes once.
void BM_PlainCopyOfResult(benchmark::State& state) {
  const TIEBitmap& result = TheProduct().inputs[kLevels];
  std::vector<uint8_t> dst(result.DataSize());
  for (auto _ : state) {
    std::memcpy(dst.data(), result.ScanLine(0), dst.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, result);
}
BENCHMARK(BM_PlainCopyOfResult)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor with the new memory a level needs: a fresh bitmap of the result's size, filled by a
// copy (the first write to each new page costs as much as the copy itself).
void BM_AllocateAndCopyResult(benchmark::State& state) {
  const TIEBitmap& result = TheProduct().inputs[kLevels];
  for (auto _ : state) {
    TIEBitmap dst(result.Width(), result.Height(), ie24RGB);
    std::memcpy(dst.ScanLine(0), result.ScanLine(0), result.DataSize());
    benchmark::DoNotOptimize(dst.ScanLine(0));
    benchmark::ClobberMemory();
  }
  SetBytes(state, result);
}
BENCHMARK(BM_AllocateAndCopyResult)->Unit(benchmark::kMillisecond)->UseRealTime();

// Paired timing of level 4 (all:0) or of all four levels from the base (all:1) for the thread
// script: each round times the default threads (or the count given, threads:N), one thread and
// a memcpy of the result (the rounds go through all six orders, so that each step meets the same
// load and follows each other step as often), and the counters are medians of the per-round ratios. Run it under taskset to see what the
// default does with the CPUs it is given.
// Both sides are counted alike: every step starts with cold, clean caches (none of its input is
// cached, and no dirty line of an earlier step waits to be written back); level 4 is rebuilt in
// a block that held a result before and is copied into one, while all four levels start from a
// newly loaded base, whose result needs fresh memory, and are compared with a copy into a fresh
// block (its pages cleared by the kernel on first write, as the rebuild's are). Freeing the
// blocks is left out of both.
void BM_LevelRatios(benchmark::State& state) {
  const Product& p = TheProduct();
  const TIEBitmap& result = p.inputs[kLevels];
  const bool all = state.range(1) != 0;
  TIEBitmap copy = result;  // a block of the result's size, written once
  TIEBitmap img = result;
  // Each timed step starts with cold caches: the level's input was just copied in (and would
  // partly be read from the cache), the memcpy's source was not. The eviction only reads, so it
  // leaves no dirty line whose write-back the next step would pay.
  std::vector<uint8_t> evict(size_t(128) << 20, 1);
  auto coldCaches = [&] {
    uint64_t sum = 0;
    for (size_t i = 0; i < evict.size(); i += 64) sum += evict[i];
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  };
  std::vector<double> defaultMs, oneMs, copyMs, defaultOverOne, oneOverCopy, defaultOverCopy;
  auto level = [&](int threads) {
    if (all) img = p.base;  // a newly loaded base: its block holds the base alone
    else CopyIntoBlock(img, p.inputs[kLevels - 1]);
    SetLevelThreads(threads);
    coldCaches();
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = all ? 1 : kLevels; k <= kLevels; ++k)
      RebuildLevel(img, p.layers[size_t(2 * k - 2)], p.layers[size_t(2 * k - 1)], 0, 0);
    const auto t1 = std::chrono::steady_clock::now();
    SetLevelThreads(0);
    benchmark::DoNotOptimize(img.ScanLine(0));
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  auto plainCopy = [&] {
    if (all) copy.FreeImage();
    coldCaches();
    const auto t0 = std::chrono::steady_clock::now();
    if (all) copy.AllocateUninitialized(result.Width(), result.Height(), ie24RGB);
    std::memcpy(copy.ScanLine(0), result.ScanLine(0), result.DataSize());
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  int round = 0;
  for (auto _ : state) {
    double t[3];
    for (int k = 0; k < 3; ++k) {
      static constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
      const int which = kOrders[round % 6][k];
      t[which] = which == 0 ? level(int(state.range(0))) : which == 1 ? level(1) : plainCopy();
    }
    ++round;
    defaultMs.push_back(t[0]);
    oneMs.push_back(t[1]);
    copyMs.push_back(t[2]);
    defaultOverOne.push_back(t[0] / t[1]);
    oneOverCopy.push_back(t[1] / t[2]);
    defaultOverCopy.push_back(t[0] / t[2]);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["default_ms"] = median(defaultMs);
  state.counters["one_ms"] = median(oneMs);
  state.counters["memcpy_ms"] = median(copyMs);
  state.counters["default_over_one"] = median(defaultOverOne);
  state.counters["one_over_memcpy"] = median(oneOverCopy);
  state.counters["default_over_memcpy"] = median(defaultOverCopy);
}
BENCHMARK(BM_LevelRatios)
    ->ArgNames({"threads", "all"})
    ->ArgsProduct({{0, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(42);

// The kernel alone: a level whose source, layers and result stay in the core's caches, against
// a copy of the same result there. Shows the arithmetic's cost apart from memory traffic.
void BM_LevelInCache(benchmark::State& state) {
  const TIEBitmap base = Noise(384, 240, 2), lw = Noise(128, 240, 3), lh = Noise(512, 80, 4);
  SetLevelThreads(1);
  TIEBitmap img;
  for (auto _ : state) {
    img = base;
    RebuildLevel(img, lw, lh, 0, 0);
    benchmark::DoNotOptimize(img.ScanLine(0));
  }
  SetLevelThreads(0);
  SetBytes(state, img);
}
BENCHMARK(BM_LevelInCache);

void BM_CopyInCache(benchmark::State& state) {
  const TIEBitmap src = Noise(512, 320, 5);
  TIEBitmap img;
  for (auto _ : state) {
    img = src;
    benchmark::DoNotOptimize(img.ScanLine(0));
  }
  SetBytes(state, img);
}
BENCHMARK(BM_CopyInCache);

// The "Max Level +" enhancement on the 24-megapixel result.
void BM_Enhancement(benchmark::State& state) {
  const TIEBitmap& result = TheProduct().inputs[kLevels];
  TIEBitmap img;
  for (auto _ : state) {
    state.PauseTiming();
    img = result;
    state.ResumeTiming();
    EnhanceImage(img);
    benchmark::DoNotOptimize(img.ScanLine(0));
  }
  SetBytes(state, img);
}
BENCHMARK(BM_Enhancement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
