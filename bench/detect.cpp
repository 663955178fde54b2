// Content detection: DetectFileType over the corpus files (the per-file cost of opening and
// probing), and DetectStreamType over an in-memory non-image (every probe runs and fails).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "imageio/registry.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {
// Times type detection on real files and on a buffer of one repeated byte. Each benchmark holds
// one of these guards for its whole run, so the formats are installed before the first detection
// and removed after the last.
struct Started {
  Started() { ImageIOInitialize(); }
  ~Started() { ImageIOFinalize(); }
};

std::vector<fs::path> CorpusSample(size_t max) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path dir = fs::path(BRIMOVA_TESTDATA_DIR) / "corpus";
  // The error_code overloads turn a missing or unreadable folder into a shorter or empty list
  // instead of an exception; an empty one makes the benchmark skip.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end && out.size() < max; it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(it->path());
  return out;
}
}  // namespace

static void BM_DetectFileType_Corpus(benchmark::State& state) {
  Started started;
  auto files = CorpusSample(1000);
  if (files.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  for (auto _ : state)
    for (const auto& f : files) benchmark::DoNotOptimize(DetectFileType(f, true));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
}
BENCHMARK(BM_DetectFileType_Corpus)->Unit(benchmark::kMillisecond);

static void BM_DetectStreamType_NonImage(benchmark::State& state) {
  Started started;
  std::vector<uint8_t> junk(size_t(state.range(0)), 0x5A);
  TIEMemStream s(junk.data(), int64_t(junk.size()));
  for (auto _ : state) benchmark::DoNotOptimize(DetectStreamType(s));
}
// Two sizes show whether the cost of a failed detection grows with the data.
BENCHMARK(BM_DetectStreamType_NonImage)->Arg(4096)->Arg(64 << 20);
