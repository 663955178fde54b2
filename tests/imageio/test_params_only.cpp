// Reading only the parameters of a file: what a full load fills, without touching the bitmap.
#include <gtest/gtest.h>

#include <sstream>

#include "imageio/metadata/icc.h"
#include "imageio/imageio.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

using testsupport::Quote;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

class Env : public ::testing::Environment {
  void SetUp() override { ImageIOInitialize(); }
  void TearDown() override { ImageIOFinalize(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// What both ways of reading must agree on.
struct Summary {
  int type, w, h, bits, spp, dpix, dpiy, pages;
  std::string make, model, date;
  bool exif;
  int iptc;
  std::string xmp;
  int64_t icc;
  bool operator==(const Summary&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Summary& s) {
  return o << "type " << s.type << " " << s.w << "x" << s.h << " bits " << s.bits << "x" << s.spp << " dpi " << s.dpix
           << "," << s.dpiy << " pages " << s.pages << " exif " << s.exif << " [" << s.make << "|" << s.model << "|"
           << s.date << "] iptc " << s.iptc << " xmp " << s.xmp.size() << " icc " << s.icc;
}

Summary Summarise(TIOParamsVals& p) {
  return {p.FileType, p.Width, p.Height, p.BitsPerSample, p.SamplesPerPixel, p.DpiX(), p.DpiY(), p.ImageCount(),
          p.EXIF_Make, p.EXIF_Model, p.EXIF_DateTime, p.EXIF_HasEXIFData, p.IPTC_Info().Count(), p.XMP_Info(),
          p.HasInputICCProfile() ? p.InputICCProfile().RawLength() : 0};
}

}  // namespace

// Every corpus JPEG and TIFF: the parameters-only read equals the full load's record, agrees
// with identify's ping, and leaves the bitmap alone.
TEST(ParamsOnly, CorpusEqualsFullLoad) {
  auto files = testsupport::CorpusFiles({".jpg", ".jpeg", ".tif", ".tiff"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  const bool magick = testsupport::HaveTool("identify");
  int compared = 0;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    TImageIO full;
    full.SetNativePixelFormat(true);  // the full load keeps the file's own layout, as the header states it
    if (!full.LoadFromFile(f) ) continue;  // files that do not decode are the readers' own tests
    TImageIO quick;
    quick.SetNativePixelFormat(true);
    int progress = 0;
    quick.OnProgress = [&](void*, int) { ++progress; };
    quick.ParamsFromFile(f);
    ASSERT_FALSE(quick.Aborting);
    EXPECT_TRUE(quick.IEBitmap()->IsEmpty()) << "pixels were decoded";
    EXPECT_EQ(progress, 1);  // only the finish step's 100
    EXPECT_EQ(quick.Params().FileName, f.string());
    Summary a = Summarise(full.Params()), b = Summarise(quick.Params());
    // A full load may turn the image by its EXIF orientation; the header states the stored size.
    if (a.w == b.h && a.h == b.w && a.w != a.h) std::swap(a.w, a.h);
    EXPECT_EQ(a, b);
    if (magick) {
      auto r = testsupport::Run("identify -ping -format '%w %h\\n' " + Quote(f.string() + "[0]") + " 2>/dev/null");
      std::istringstream is(r.output);
      int w = 0, h = 0;
      if (r.exitCode == 0 && (is >> w >> h)) {
        EXPECT_EQ(b.w, w);
        EXPECT_EQ(b.h, h);
      }
    }
    ++compared;
  }
  EXPECT_GT(compared, 20);
}

// Failures never raise and always leave FileType 0; the name is kept and the finish step runs once.
TEST(ParamsOnly, FailuresGiveTypeZero) {
  TempDir dir;
  const fs::path png = dir / "photo.jpg";
  ASSERT_EQ(testsupport::Run("convert -size 8x8 xc:red png:" + Quote(png.string())).exitCode, 0);
  const fs::path tif = dir / "page.tif";
  ASSERT_EQ(testsupport::Run("convert -size 8x8 xc:red " + Quote(tif.string())).exitCode, 0);
  struct Case {
    const char* what;
    fs::path file;
    int format;  // -1: by content and extension
  } cases[] = {
      {"content does not match the extension", png, -1},
      {"the JPEG reader on PNG bytes", png, ioJPEG},
      {"missing file", dir / "missing.jpg", ioJPEG},
      {"a type without a parameters reader", tif, ioBMPRAW},
      {"PostScript cannot be read", tif, ioPS},
      {"no type", tif, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TImageIO io;
    int finishes = 0;
    io.OnFinishWork = [&](void*) { ++finishes; };
    EXPECT_NO_THROW(c.format < 0 ? io.ParamsFromFile(c.file) : io.ParamsFromFileFormat(c.file, c.format));
    EXPECT_EQ(io.Params().FileType, 0);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.Params().FileName, c.file.string());
    EXPECT_EQ(finishes, 1);
  }
}

TEST(ParamsOnly, StreamsAndBuffers) {
  TempDir dir;
  const fs::path jpg = dir / "a.jpg";
  ASSERT_EQ(testsupport::Run("convert -size 33x17 xc:blue -density 72 -units PixelsPerInch " + Quote(jpg.string()))
                .exitCode,
            0);
  auto bytes = testsupport::ReadFileBytes(jpg);
  {
    // Detected by content; the name of an earlier file is not changed by a stream read.
    TImageIO io;
    io.Params().FileName = "keep";
    TMemoryStream ms(bytes);
    io.ParamsFromStream(ms);
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, ioJPEG);
    EXPECT_EQ(io.Params().Width, 33);
    EXPECT_EQ(io.Params().Height, 17);
    EXPECT_EQ(io.Params().DpiX(), 72);
    EXPECT_EQ(io.Params().FileName, "keep");
    EXPECT_TRUE(io.IEBitmap()->IsEmpty());
  }
  {
    TImageIO io;
    io.ParamsFromBuffer(bytes.data(), int64_t(bytes.size()), ioJPEG);
    EXPECT_EQ(io.Params().FileType, ioJPEG);
    EXPECT_EQ(io.Params().Width, 33);
    io.ParamsFromBuffer(bytes.data(), int64_t(bytes.size()), ioTIFF);
    EXPECT_EQ(io.Params().FileType, 0);
    EXPECT_TRUE(io.Aborting);
  }
  {
    // No data: Aborting and no finish step.
    TImageIO io;
    int finishes = 0;
    io.OnFinishWork = [&](void*) { ++finishes; };
    io.ParamsFromBuffer(nullptr, 10, 0);
    EXPECT_TRUE(io.Aborting);
    io.Aborting = false;
    io.ParamsFromBuffer(bytes.data(), 0, 0);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(finishes, 0);
  }
}

// A placeable Windows metafile states its box in units per inch, an enhanced one its frame in
// 0.01 mm; both give the size at 96 pixels per inch.
TEST(ParamsOnly, MetafileHeaders) {
  std::vector<uint8_t> wmf(22 + 18, 0);
  const uint8_t head[] = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 0xA0, 0x05, 0xD0, 0x02, 0xA0, 0x05};
  std::copy(std::begin(head), std::end(head), wmf.begin());  // box 1440 x 720 at 1440 per inch
  std::vector<uint8_t> emf(88, 0);
  auto put32 = [&](size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) emf[at + size_t(i)] = uint8_t(uint32_t(v) >> (8 * i));
  };
  put32(0, 1);
  put32(4, 88);
  put32(24, 0);
  put32(28, 0);
  put32(32, 5079);  // 50.80 mm: 192 pixels
  put32(36, 2539);  // 25.40 mm: 96 pixels
  std::copy_n(" EMF", 4, emf.begin() + 40);
  struct Case {
    std::vector<uint8_t>* data;
    int asked, type, w, h;
  } cases[] = {{&wmf, ioWMF, ioWMF, 96, 48}, {&emf, ioWMF, ioEMF, 192, 96}};
  for (const Case& c : cases) {
    TImageIO io;
    TMemoryStream ms(*c.data);
    io.ParamsFromStreamFormat(ms, c.asked);
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, c.type);
    EXPECT_EQ(io.Params().Width, c.w);
    EXPECT_EQ(io.Params().Height, c.h);
    EXPECT_EQ(io.Params().OriginalWidth, c.w);
    EXPECT_EQ(io.Params().BitsPerSample * io.Params().SamplesPerPixel, 24);
    EXPECT_EQ(io.Params().DpiX(), IEGlobalSettings().DefaultDPIX);
  }
  std::vector<uint8_t> plain(40, 0);  // no size stated
  TImageIO io;
  TMemoryStream ms(plain);
  io.ParamsFromStreamFormat(ms, ioWMF);
  EXPECT_EQ(io.Params().FileType, 0);
}
