// Row colour conversion as the JPEG and TIFF readers call it: CMYK and YCbCr rows to B,G,R by
// formula, and an RGB row through a profile transform.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "imageio/metadata/icc.h"
#include "imageio/params.h"

namespace {

constexpr int kWidth = 6000;  // one row of a 24-megapixel image

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t s = 12345;
  for (auto& b : v) {
    s = s * 1103515245u + 12345u;
    b = uint8_t(s >> 16);
  }
  return v;
}

// Arg 0: the fixed formulas; arg 1: through the CMYK press profile (skipped where the system has
// none).
void BM_CmykRowToBgr(benchmark::State& state) {
  const bool press = state.range(0) != 0;
  if (press && IECMYKProfileData().empty()) {
    state.SkipWithError("no CMYK press profile");
    return;
  }
  UseCMYKProfile = press;
  auto in = Pattern(size_t(kWidth) * 4);
  std::vector<uint8_t> out(size_t(kWidth) * 3);
  for (auto _ : state) {
    DefaultConvertColor(in.data(), iecmsCMYK, out.data(), iecmsBGR, kWidth, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
  UseCMYKProfile = false;
}
BENCHMARK(BM_CmykRowToBgr)->Arg(0)->Arg(1);

void BM_YCbCrRowToBgr(benchmark::State& state) {
  auto in = Pattern(size_t(kWidth) * 3);
  std::vector<uint8_t> out(size_t(kWidth) * 3);
  for (auto _ : state) {
    DefaultConvertColor(in.data(), iecmsYCBCR, out.data(), iecmsBGR, kWidth, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
}
BENCHMARK(BM_YCbCrRowToBgr);

void BM_BgrRowToLab(benchmark::State& state) {
  auto in = Pattern(size_t(kWidth) * 3);
  std::vector<uint8_t> out(size_t(kWidth) * 3);
  for (auto _ : state) {
    DefaultConvertColor(in.data(), iecmsBGR, out.data(), iecmsCIELab, kWidth, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
}
BENCHMARK(BM_BgrRowToLab);

// An RGB row with an embedded wide-gamut profile, colour management on (one cached transform).
void BM_IccRgbRowToBgr(benchmark::State& state) {
  bool old = IEGlobalSettings().EnableCMS;
  IEGlobalSettings().EnableCMS = true;
  TIOParamsVals params;
  params.InputICCProfile().Assign_AdobeRGB1998();
  auto in = Pattern(size_t(kWidth) * 3);
  std::vector<uint8_t> out(size_t(kWidth) * 3);
  for (auto _ : state) {
    DefaultConvertColor(in.data(), iecmsBGR, out.data(), iecmsBGR, kWidth, &params);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
  IEGlobalSettings().EnableCMS = old;
}
BENCHMARK(BM_IccRgbRowToBgr);

}  // namespace
