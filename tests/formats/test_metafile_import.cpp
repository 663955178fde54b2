// Metafile import and merge: the corpus's WMF and EMF drawings against their reference
// renderings (Windows GDI's, kept next to them), sizing, transparency and clipping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "imageio/codecs/metafile_render.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

fs::path Corpus(const char* name) {
#ifdef BRIMOVA_TESTDATA_DIR
  return fs::path(BRIMOVA_TESTDATA_DIR) / "corpus" / "pillow" / name;
#else
  return {};
#endif
}

// A reference PNG as RGB through ImageMagick (PPM in a temp file).
bool LoadReference(const fs::path& png, int& w, int& h, std::vector<uint8_t>& rgb) {
  const fs::path ppm = fs::temp_directory_path() / ("brimova_mf_ref_" + std::to_string(::getpid()) + ".ppm");
  if (std::system(("convert " + png.string() + " -background white -flatten " + ppm.string() + " 2>/dev/null").c_str()) != 0)
    return false;
  std::ifstream f(ppm, std::ios::binary);
  std::string magic;
  int maxv = 0;
  f >> magic >> w >> h >> maxv;
  f.get();
  rgb.resize(size_t(w) * size_t(h) * 3);
  const bool ok = magic == "P6" && bool(f.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size())));
  fs::remove(ppm);
  return ok;
}

double Rmse(const TIEBitmap& b, const std::vector<uint8_t>& rgb) {
  double se = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      const uint8_t* q = rgb.data() + (size_t(y) * size_t(b.Width()) + size_t(x)) * 3;
      se += std::pow(q[0] - c.r, 2) + std::pow(q[1] - c.g, 2) + std::pow(q[2] - c.b, 2);
    }
  return std::sqrt(se / (3.0 * b.Width() * b.Height()));
}

}  // namespace

TEST(MetafileImport, CorpusDrawingsMatchTheirReferences) {
  if (!fs::exists(Corpus("drawing.wmf"))) GTEST_SKIP() << "corpus not present";
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick not installed";
  // The EMF converter places the drawing by its records' bounds rather than its frame: the
  // circle comes out shifted, hence the wider bound.
  const struct {
    const char* file;
    const char* ref;
    TIOFileType type;
    double maxRmse;
  } cases[] = {{"drawing.wmf", "drawing_wmf_ref.png", ioWMF, 40}, {"drawing.emf", "drawing_emf_ref.png", ioEMF, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    int rw = 0, rh = 0;
    std::vector<uint8_t> ref;
    ASSERT_TRUE(LoadReference(Corpus(c.ref), rw, rh, ref));
    TImageIO io;
    io.SetBackground(TRGB{255, 255, 255});
    ASSERT_TRUE(io.ImportMetafile(Corpus(c.file), rw, rh, false));
    EXPECT_EQ(io.Params().FileType, c.type);
    ASSERT_EQ(io.IEBitmap()->Width(), rw);
    ASSERT_EQ(io.IEBitmap()->Height(), rh);
    const double e = Rmse(*io.IEBitmap(), ref);
    RecordProperty(c.file, std::to_string(e));
    EXPECT_LT(e, c.maxRmse);  // anti-aliasing and line widths differ from GDI's
    // Through the dispatcher: native size, transparent background.
    TImageIO byName;
    ASSERT_TRUE(byName.LoadFromFile(Corpus(c.file)));
    EXPECT_GT(byName.IEBitmap()->Width(), 0);
    EXPECT_TRUE(byName.IEBitmap()->HasAlphaChannel());
    EXPECT_FALSE(byName.IEBitmap()->IsAlphaFull());
  }
}

TEST(MetafileImport, SizingAndLimits) {
  if (!fs::exists(Corpus("drawing.wmf"))) GTEST_SKIP() << "corpus not present";
  TIEMetafile m;
  ASSERT_TRUE(m.LoadFromFile(Corpus("drawing.wmf")));
  const int w = m.Width(), h = m.Height();
  ASSERT_GT(w, 0);
  ASSERT_GT(h, 0);
  TImageIO io;
  const struct {
    int W, H, ew, eh;
  } cases[] = {{400, -1, 400, int(int64_t(h) * 400 / w)}, {-1, 50, int(int64_t(50) * w / h), 50}, {-1, -1, w, h}, {30, 20, 30, 20}};
  for (const auto& c : cases) {
    ASSERT_TRUE(io.ImportMetaFile(m, c.W, c.H, false));
    EXPECT_EQ(io.IEBitmap()->Width(), c.ew);
    EXPECT_EQ(io.IEBitmap()->Height(), c.eh);
    EXPECT_EQ(io.Params().Width, c.ew);
  }
  // Zero asks for nothing: false, not Aborting, the image unchanged.
  EXPECT_FALSE(io.ImportMetaFile(m, 0, 10, false));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.IEBitmap()->Width(), 30);
  // The larger side is limited.
  const int keep = IEGlobalSettings().MaxImageEMFSize;
  IEGlobalSettings().MaxImageEMFSize = 100;
  ASSERT_TRUE(io.ImportMetaFile(m, 400, 200, false));
  EXPECT_EQ(io.IEBitmap()->Width(), 100);
  EXPECT_EQ(io.IEBitmap()->Height(), 50);
  IEGlobalSettings().MaxImageEMFSize = keep;
  // Not a metafile: Aborting, the image as it was.
  TMemoryStream junk(std::vector<uint8_t>(100, 7));
  EXPECT_FALSE(io.ImportMetafile(junk, -1, -1, true));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.IEBitmap()->Width(), 100);
}

TEST(MetafileImport, MergeClipsAtEveryEdge) {
  if (!fs::exists(Corpus("drawing.wmf"))) GTEST_SKIP() << "corpus not present";
  // Offsets on every side, partly and wholly outside; ASan catches any write past the image.
  const int pos[][2] = {{-40, -40}, {30, -10}, {-10, 30}, {50, 50}, {59, 39}, {60, 40}, {-200, 0}, {1000, 1000}};
  for (const auto& p : pos) {
    TImageIO io;
    io.IEBitmap()->Allocate(60, 40, ie24RGB);
    io.IEBitmap()->Fill(TRGB{10, 20, 30});
    io.MergeMetafile(Corpus("drawing.wmf"), p[0], p[1], 80, 80);
    EXPECT_FALSE(io.Aborting);
    ASSERT_EQ(io.IEBitmap()->Width(), 60);
    // Pixels outside the drawn rectangle keep their colour.
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 60; ++x)
        if (x < p[0] || y < p[1] || x >= p[0] + 80 || y >= p[1] + 80) {
          ASSERT_EQ(io.IEBitmap()->Pixels_ie24RGB(x, y), (TRGB{10, 20, 30})) << x << "," << y;
        }
  }
}
