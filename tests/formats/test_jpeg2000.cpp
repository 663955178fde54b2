// JPEG 2000: detection, the encoder settings, round trips through our writer and reader, the
// OpenJPEG tools reading what we write and writing what we read, the corpus files decoded as
// opj_decompress decodes them, and damaged input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jpeg2000/jpeg2000_glue.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

struct TDecoded {
  bool aborting = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> mask;
};

std::unique_ptr<TDecoded> DecodeBytes(const std::vector<uint8_t>& bytes, bool preview = false) {
  auto d = std::make_unique<TDecoded>();
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  TProgressRec progress(d->aborting);
  DecodeJpeg2000Stream(s, d->bitmap, d->params, preview, progress, &d->mask);
  return d;
}

std::vector<uint8_t> EncodeBytes(TIEBitmap& bmp, TIOParamsVals& params, int format, bool* aborting = nullptr) {
  TMemoryStream out;
  bool ab = false;
  TProgressRec progress(ab);
  EncodeJpeg2000Stream(out, bmp, params, format, progress);
  if (aborting) *aborting = ab;
  return out.Bytes();
}

// A picture with edges and gradients, so that lossy coding is measurable and lossless exact.
TIEBitmap Picture(int w, int h, TIEPixelFormat pf, unsigned seed = 1) {
  TIEBitmap b(w, h, pf);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      const int v = (x * 255 / std::max(1, w - 1) + ((y / 8) % 2) * 60 + int(rng() % 9)) & 0xFF;
      switch (pf) {
        case ie24RGB:
          r[3 * x] = uint8_t(v);
          r[3 * x + 1] = uint8_t(255 - v);
          r[3 * x + 2] = uint8_t(y * 255 / std::max(1, h - 1));
          break;
        case ie8g: r[x] = uint8_t(v); break;
        case ie16g: reinterpret_cast<uint16_t*>(r)[x] = uint16_t(v * 257 + int(rng() % 200)); break;
        default: b.SetPixels_ie1g(x, y, v > 128); break;
      }
    }
  }
  return b;
}

bool SamePixels(const TIEBitmap& a, const TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  const size_t bytes = size_t(a.Width() * a.BitCount() + 7) / 8;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.ScanLine(y), b.ScanLine(y), bytes) != 0) return false;
  return true;
}

// Samples of an ie24RGB bitmap in R, G, B order.
std::vector<uint8_t> Rgb(const TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const uint8_t* p = b.ScanLine(y) + 3 * x;
      v.insert(v.end(), {p[2], p[1], p[0]});
    }
  return v;
}

// A code stream or JP2 file made with OpenJPEG's own API (for layouts our writer never makes:
// subsampled chroma, signed samples).
std::vector<uint8_t> EncodeWithOpenJpeg(opj_image_t* image, bool jp2, int tileW = 0, int tileH = 0) {
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  if (tileW > 0) {
    p.tile_size_on = OPJ_TRUE;
    p.cp_tdx = tileW;
    p.cp_tdy = tileH;
  }
  p.tcp_numlayers = 1;
  p.cp_disto_alloc = 1;
  p.tcp_rates[0] = 0;
  p.numresolution = 1;
  TMemoryStream out;
  TOpjCodec codec(opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  EXPECT_TRUE(opj_setup_encoder(codec.get(), &p, image));
  auto s = OpenJpeg2000Stream(out, false);
  EXPECT_TRUE(opj_start_compress(codec.get(), image, s.get()) && opj_encode(codec.get(), s.get()) &&
              opj_end_compress(codec.get(), s.get()));
  s.reset();
  return out.Bytes();
}

std::string Dump(const fs::path& f) { return testsupport::Run("opj_dump -i " + Quote(f.string())).output; }

}  // namespace

TEST(Jpeg2000Detect, SignaturesAndPositionRestored) {
  const std::vector<uint8_t> jp2 = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0};
  const std::vector<uint8_t> j2k = {0xFF, 0x4F, 0xFF, 0x51, 0, 0x2F};
  struct Case {
    std::vector<uint8_t> bytes;
    bool isJp2, isJ2k;
  } cases[] = {
      {jp2, true, false},
      {j2k, false, true},
      {{0, 0, 0, 13, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}, false, false},  // box length must be 12
      {{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87}, false, false},         // too short
      {{0xFF, 0x4F, 0xFF, 0x52}, false, false},                                     // COD, not SIZ
      {{0xFF, 0xD8, 0xFF, 0xE0}, false, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = {7};  // detection starts at the stream's position
    b.insert(b.end(), c.bytes.begin(), c.bytes.end());
    TIEMemStream s(b.data(), int64_t(b.size()));
    s.Seek(1, soBeginning);
    EXPECT_EQ(IsJp2Stream(s), c.isJp2);
    EXPECT_EQ(s.Position(), 1);
    EXPECT_EQ(IsJ2kStream(s), c.isJ2k);
    EXPECT_EQ(s.Position(), 1);
  }
  EXPECT_EQ(Jp2FormatModule().FileType, ioJP2);
  EXPECT_EQ(J2kFormatModule().FileType, ioJ2K);
}

TEST(Jpeg2000Write, EncoderSettingsFromTheRecord) {
  struct Case {
    double rate;
    TIOJ2000ScalableBy by;
    int w, h, comps;
    float ratio;
    OPJ_PROG_ORDER order;
    int resolutions, mct;
  } cases[] = {
      {0.07, ioJ2000_Resolution, 640, 480, 3, 1 / 0.07f, OPJ_RLCP, 6, 1},
      {0.5, ioJ2000_Rate, 640, 480, 3, 2.0f, OPJ_LRCP, 6, 1},
      // One grey component gets the bytes the same picture would get as RGB.
      {0.2, ioJ2000_Rate, 640, 480, 1, 1 / 0.6f, OPJ_LRCP, 6, 0},
      {0.5, ioJ2000_Rate, 640, 480, 1, 0.0f, OPJ_LRCP, 6, 0},
      {1.0, ioJ2000_Rate, 640, 480, 3, 0.0f, OPJ_LRCP, 6, 1},  // everything kept: lossless
      {0.0, ioJ2000_Rate, 640, 480, 3, 1 / 0.07f, OPJ_LRCP, 6, 1},
      {0.07, ioJ2000_Rate, 7, 300, 4, 1 / 0.07f, OPJ_LRCP, 3, 1},  // fewer levels on small images
      {0.07, ioJ2000_Rate, 1, 1, 1, 1 / 0.21f, OPJ_LRCP, 1, 0},
  };
  for (const auto& c : cases) {
    TIOParamsVals p;
    p.J2000_Rate = c.rate;
    p.J2000_ScalableBy = c.by;
    opj_cparameters_t o;
    Jpeg2000EncoderParameters(p, c.w, c.h, c.comps, o);
    EXPECT_NEAR(o.tcp_rates[0], c.ratio, 1e-3) << c.rate;
    EXPECT_EQ(o.tcp_numlayers, 1);
    EXPECT_EQ(o.prog_order, c.order);
    EXPECT_EQ(o.numresolution, c.resolutions) << c.w << "x" << c.h;
    EXPECT_EQ(o.tcp_mct, c.mct);
    EXPECT_EQ(o.irreversible, 0);
  }
}

TEST(Jpeg2000Write, LosslessRoundTripsInBothContainers) {
  struct Case {
    TIEPixelFormat pf;
    int w, h, bits, samples;
  } cases[] = {
      {ie24RGB, 61, 37, 8, 3}, {ie8g, 40, 33, 8, 1}, {ie16g, 29, 31, 16, 1}, {ie1g, 45, 17, 1, 1},
  };
  for (int format : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "format " << format << " pf " << int(c.pf));
      TIEBitmap src = Picture(c.w, c.h, c.pf);
      TIOParamsVals p;
      p.J2000_Rate = 1;
      p.J2000_ColorSpace = ioJ2000_RGB;
      bool aborting = true;
      const auto bytes = EncodeBytes(src, p, format, &aborting);
      ASSERT_FALSE(aborting);
      EXPECT_EQ(p.BitsPerSample, c.bits);
      TIEMemStream s(bytes.data(), int64_t(bytes.size()));
      EXPECT_EQ(IsJp2Stream(s), format == 0);
      EXPECT_EQ(IsJ2kStream(s), format == 1);
      auto d = DecodeBytes(bytes);
      ASSERT_FALSE(d->aborting);
      EXPECT_TRUE(SamePixels(d->bitmap, src));
      EXPECT_EQ(d->params.Width, c.w);
      EXPECT_EQ(d->params.OriginalHeight, c.h);
      EXPECT_EQ(d->params.BitsPerSample, c.bits);
      EXPECT_EQ(d->params.SamplesPerPixel, c.samples);
      EXPECT_EQ(d->params.ImageCount(), 1);
      EXPECT_EQ(d->params.DpiX(), IEGlobalSettings().DefaultDPIX);
      EXPECT_EQ(d->mask, nullptr);

      // The parameters alone agree and allocate nothing.
      auto pre = DecodeBytes(bytes, true);
      ASSERT_FALSE(pre->aborting);
      EXPECT_TRUE(pre->bitmap.IsEmpty());
      EXPECT_EQ(pre->params.Width, c.w);
      EXPECT_EQ(pre->params.BitsPerSample, c.bits);
      EXPECT_EQ(pre->params.SamplesPerPixel, c.samples);
    }
  }
}

TEST(Jpeg2000Write, GreyFromColourLowPrecisionAndOpacity) {
  // Grey from RGB uses the global grey weights (21, 71, 8).
  TIEBitmap rgb(3, 1, ie24RGB);
  const uint8_t px[] = {0, 0, 255, 0, 255, 0, 255, 0, 0};  // red, green, blue (B, G, R bytes)
  std::memcpy(rgb.ScanLine(0), px, 9);
  TIOParamsVals p;
  p.J2000_Rate = 1;
  p.J2000_ColorSpace = ioJ2000_GRAYLEV;
  p.BitsPerSample = 8;
  auto g = DecodeBytes(EncodeBytes(rgb, p, 1));
  ASSERT_EQ(g->bitmap.PixelFormat(), ie8g);
  EXPECT_EQ(g->bitmap.ScanLine(0)[0], 53);   // trunc(21 * 255 / 100)
  EXPECT_EQ(g->bitmap.ScanLine(0)[1], 181);  // trunc(71 * 255 / 100)
  EXPECT_EQ(g->bitmap.ScanLine(0)[2], 20);

  // A record of 4 bits (a sixteen-colour palette image's) on a colour bitmap: the components
  // are 8-bit, the colours kept.
  TIEBitmap src = Picture(20, 10, ie24RGB);
  p.J2000_ColorSpace = ioJ2000_YCbCr;  // written as RGB
  p.BitsPerSample = 4;
  auto four = DecodeBytes(EncodeBytes(src, p, 0));
  ASSERT_FALSE(four->aborting);
  EXPECT_EQ(four->params.BitsPerSample, 8);
  EXPECT_EQ(Rgb(four->bitmap), Rgb(src));

  // A precision of 0 (or above 16) on a colour bitmap means 8, not a black or broken image.
  for (int bad : {0, 17, -3}) {
    p.BitsPerSample = bad;
    auto d = DecodeBytes(EncodeBytes(src, p, 1));
    ASSERT_FALSE(d->aborting);
    EXPECT_EQ(d->params.BitsPerSample, 8);
    EXPECT_TRUE(SamePixels(d->bitmap, src));
  }

  // A partly transparent alpha channel becomes a fourth, opacity component and comes back as
  // the mask; a fully opaque one is left out.
  p.BitsPerSample = 8;
  p.J2000_ColorSpace = ioJ2000_RGB;
  TIEBitmap withAlpha = Picture(16, 12, ie24RGB);
  TIEBitmap& alpha = withAlpha.AlphaChannel();
  for (int y = 0; y < 12; ++y) std::memset(alpha.ScanLine(y), 255, 16);
  auto opaque = EncodeBytes(withAlpha, p, 1);
  auto d3 = DecodeBytes(opaque);
  EXPECT_EQ(d3->mask, nullptr);
  alpha.ScanLine(5)[7] = 10;
  auto d4 = DecodeBytes(EncodeBytes(withAlpha, p, 0));
  ASSERT_FALSE(d4->aborting);
  EXPECT_TRUE(SamePixels(d4->bitmap, Picture(16, 12, ie24RGB)));
  ASSERT_NE(d4->mask, nullptr);
  EXPECT_EQ(d4->mask->GetPixel(7, 5), 10);
  EXPECT_EQ(d4->mask->GetPixel(0, 0), 255);
}

TEST(Jpeg2000Write, FailedEncodeSetsAborting) {
  TIEBitmap src = Picture(64, 64, ie24RGB);
  TIOParamsVals p;
  p.J2000_Rate = 1;
  // An output that takes no bytes: the encode fails and says so.
  std::vector<uint8_t> small(16);
  TIEMemStream full(small.data(), int64_t(small.size()));
  bool aborting = false;
  TProgressRec progress(aborting);
  EncodeJpeg2000Stream(full, src, p, 1, progress);
  EXPECT_TRUE(aborting);
  // A pixel format the writer does not take.
  TIEBitmap pal(4, 4, ie8p);
  aborting = false;
  TMemoryStream out;
  EncodeJpeg2000Stream(out, pal, p, 0, progress);
  EXPECT_TRUE(aborting);
}

TEST(Jpeg2000Read, SubsampledYCbCrAndSignedAndPrecisions) {
  InitJasPer();
  EXPECT_EQ(CbToB[3], -221);  // the single-precision factors
  EXPECT_EQ(CbToB[253], 221);
  EXPECT_EQ(CrToR[255], 178);

  // Y at full size, Cb and Cr at half size each way, in a JP2 marked sYCC.
  const int W = 10, H = 6;
  opj_image_cmptparm_t cp[3] = {};
  for (int i = 0; i < 3; ++i) {
    cp[i].dx = cp[i].dy = i ? 2 : 1;
    cp[i].w = i ? W / 2 : W;
    cp[i].h = i ? H / 2 : H;
    cp[i].prec = 8;
  }
  TOpjImage ycc(opj_image_create(3, cp, OPJ_CLRSPC_SYCC));
  ycc->x1 = W;
  ycc->y1 = H;
  for (int i = 0; i < W * H; ++i) ycc->comps[0].data[i] = 20 + i * 3;
  for (int i = 0; i < W * H / 4; ++i) {
    ycc->comps[1].data[i] = 100 + i * 5;
    ycc->comps[2].data[i] = 200 - i * 7;
  }
  // The encoder may take the samples over: keep a copy.
  const std::vector<int> Yv(ycc->comps[0].data, ycc->comps[0].data + W * H);
  const std::vector<int> Cb(ycc->comps[1].data, ycc->comps[1].data + W * H / 4);
  const std::vector<int> Cr(ycc->comps[2].data, ycc->comps[2].data + W * H / 4);
  auto d = DecodeBytes(EncodeWithOpenJpeg(ycc.get(), true));
  ASSERT_FALSE(d->aborting);
  ASSERT_EQ(d->bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(d->params.SamplesPerPixel, 3);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int Y = Yv[size_t(y * W + x)];
      const int cb = Cb[size_t((y / 2) * (W / 2) + x / 2)], cr = Cr[size_t((y / 2) * (W / 2) + x / 2)];
      const uint8_t* p = d->bitmap.ScanLine(y) + 3 * x;
      ASSERT_EQ(p[2], std::clamp(Y + CrToR[cr], 0, 255)) << x << "," << y;
      ASSERT_EQ(p[1], std::clamp(Y + CbToG[cb] + CrToG[cr], 0, 255));
      ASSERT_EQ(p[0], std::clamp(Y + CbToB[cb], 0, 255));
    }

  // Signed 12-bit grey: shown with 2^11 added, then moved to the top of 16 bits.
  opj_image_cmptparm_t g = {};
  g.dx = g.dy = 1;
  g.w = 9;
  g.h = 2;
  g.prec = 12;
  g.sgnd = 1;
  TOpjImage grey(opj_image_create(1, &g, OPJ_CLRSPC_GRAY));
  grey->x1 = 9;
  grey->y1 = 2;
  const int values[] = {-2048, -1000, -1, 0, 1, 1000, 2047, -5, 5};
  for (int i = 0; i < 18; ++i) grey->comps[0].data[i] = values[i % 9];
  auto s = DecodeBytes(EncodeWithOpenJpeg(grey.get(), false));
  ASSERT_FALSE(s->aborting);
  ASSERT_EQ(s->bitmap.PixelFormat(), ie16g);
  EXPECT_EQ(s->params.BitsPerSample, 12);
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(reinterpret_cast<const uint16_t*>(s->bitmap.ScanLine(1))[i], (values[i] + 2048) << 4) << values[i];

  // Grey of 4 bits becomes 24-bit RGB scaled by 17 (15 is white), not shifted.
  g.prec = 4;
  g.sgnd = 0;
  TOpjImage four(opj_image_create(1, &g, OPJ_CLRSPC_GRAY));
  four->x1 = 9;
  four->y1 = 2;
  for (int i = 0; i < 18; ++i) four->comps[0].data[i] = i % 16;
  auto f = DecodeBytes(EncodeWithOpenJpeg(four.get(), false));
  ASSERT_FALSE(f->aborting);
  ASSERT_EQ(f->bitmap.PixelFormat(), ie24RGB);
  EXPECT_EQ(f->bitmap.ScanLine(1)[3 * 2 + 1], (11 % 16) * 17);
  EXPECT_EQ(f->bitmap.ScanLine(1)[3 * 6 + 1], 15 * 17);

  // sRGB declared with only two components: shown as grey, never indexed past the end.
  opj_image_cmptparm_t two[2] = {g, g};
  two[0].prec = two[1].prec = 8;
  TOpjImage rg(opj_image_create(2, two, OPJ_CLRSPC_SRGB));
  rg->x1 = 9;
  rg->y1 = 2;
  for (int i = 0; i < 18; ++i) rg->comps[0].data[i] = rg->comps[1].data[i] = i;
  auto r = DecodeBytes(EncodeWithOpenJpeg(rg.get(), true));
  ASSERT_FALSE(r->aborting);
  EXPECT_EQ(r->params.SamplesPerPixel, 1);
  EXPECT_EQ(r->bitmap.ScanLine(1)[4], 13);
}

// Tiled streams are decoded a band of tile rows at a time, and the samples of a single large
// tile are given back as they are converted: neither may change a pixel or the mask.
TEST(Jpeg2000Read, BandsAndReleasedSamplesKeepEveryPixel) {
  struct TCase {
    const char* name;
    int comps;  // 1 grey, 3 sYCC with chroma at half size each way, 4 RGB with opacity
    bool jp2;
  };
  const int W = 40, H = 37;
  for (const TCase& c : {TCase{"grey", 1, false}, TCase{"subsampled YCbCr", 3, true}, TCase{"RGBA", 4, true}}) {
    SCOPED_TRACE(c.name);
    opj_image_cmptparm_t cp[4] = {};
    for (int i = 0; i < c.comps; ++i) {
      const int sub = c.comps == 3 && i ? 2 : 1;
      cp[i].dx = cp[i].dy = OPJ_UINT32(sub);
      cp[i].w = OPJ_UINT32((W + sub - 1) / sub);
      cp[i].h = OPJ_UINT32((H + sub - 1) / sub);
      cp[i].prec = 8;
    }
    TOpjImage img(opj_image_create(OPJ_UINT32(c.comps), cp,
                                   c.comps == 1 ? OPJ_CLRSPC_GRAY : c.comps == 3 ? OPJ_CLRSPC_SYCC : OPJ_CLRSPC_SRGB));
    img->x1 = W;
    img->y1 = H;
    if (c.comps == 4) img->comps[3].alpha = 1;
    for (int i = 0; i < c.comps; ++i)
      for (OPJ_UINT32 k = 0; k < cp[i].w * cp[i].h; ++k) img->comps[i].data[k] = OPJ_INT32((k * 7 + 40 * i) % 256);
    const std::vector<int> grey(img->comps[0].data, img->comps[0].data + W * H);
    // Tiles of 16 x 8: rows of tiles end inside the image, and the last is short.
    const auto bytes = EncodeWithOpenJpeg(img.get(), c.jp2, 16, 8);
    SetJpeg2000BandRowsForTests(1 << 20);  // one band
    auto whole = DecodeBytes(bytes);
    SetJpeg2000BandRowsForTests(1);  // a band per row of tiles
    auto banded = DecodeBytes(bytes);
    SetJpeg2000BandRowsForTests(0);
    ASSERT_FALSE(whole->aborting);
    ASSERT_FALSE(banded->aborting);
    EXPECT_TRUE(SamePixels(whole->bitmap, banded->bitmap));
    ASSERT_EQ(whole->mask != nullptr, c.comps == 4);
    if (c.comps == 1)
      for (int i = 0; i < W * H; ++i) ASSERT_EQ(banded->bitmap.ScanLine(i / W)[i % W], grey[size_t(i)]) << i;
    if (c.comps == 4)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(whole->mask->GetPixel(x, y), banded->mask->GetPixel(x, y));
  }
  // One tile of more than a megabyte per component: released page by page while converted.
  TIEBitmap src = Picture(600, 480, ie24RGB, 7);
  TIOParamsVals p;
  p.J2000_Rate = 1;
  auto d = DecodeBytes(EncodeBytes(src, p, 1));
  ASSERT_FALSE(d->aborting);
  EXPECT_TRUE(SamePixels(d->bitmap, src));
}

TEST(Jpeg2000Read, DamagedInputAborts) {
  TIEBitmap src = Picture(48, 40, ie24RGB);
  TIOParamsVals p;
  p.J2000_Rate = 0.2;
  for (int format : {0, 1}) {
    const auto good = EncodeBytes(src, p, format);
    for (size_t cut : {size_t(12), size_t(60), good.size() / 3}) {
      std::vector<uint8_t> b(good.begin(), good.begin() + long(cut));
      auto d = DecodeBytes(b);
      EXPECT_TRUE(d->aborting) << "format " << format << " cut " << cut;
    }
    std::vector<uint8_t> garbage = good;
    std::mt19937 rng(5);
    for (size_t i = 130; i < garbage.size(); i += 7) garbage[i] = uint8_t(rng());
    DecodeBytes(garbage);  // may decode to noise or abort: it must not crash or leak
  }
  EXPECT_TRUE(DecodeBytes({1, 2, 3})->aborting);

  // A main header that declares more tiles than the data could hold is refused before the codec
  // sets up each of them, for the parameters too.
  opj_image_cmptparm_t g = {};
  g.dx = g.dy = 1;
  g.w = 64;
  g.h = 64;
  g.prec = 8;
  for (bool jp2 : {false, true}) {
    // The encoder may take the samples over: a fresh image each time.
    TOpjImage grey(opj_image_create(1, &g, OPJ_CLRSPC_GRAY));
    grey->x1 = grey->y1 = 64;
    std::fill_n(grey->comps[0].data, 64 * 64, 7);
    const auto tiled = EncodeWithOpenJpeg(grey.get(), jp2, 2, 2);  // 1024 tiles
    ASSERT_FALSE(DecodeBytes(tiled)->aborting);
    const std::vector<uint8_t> head(tiled.begin(), tiled.begin() + 400);
    EXPECT_TRUE(DecodeBytes(head, true)->aborting) << jp2;
    EXPECT_TRUE(DecodeBytes(head)->aborting) << jp2;
  }
}

// ---- the OpenJPEG tools ----

TEST(Jpeg2000Peer, ToolsReadWhatWeWrite) {
  if (!HaveTool("opj_dump") || !HaveTool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
  TempDir dir;
  TIEBitmap src = Picture(120, 80, ie24RGB);
  TIOParamsVals p;
  p.J2000_Rate = 1;
  p.J2000_ScalableBy = ioJ2000_Resolution;
  WriteFileBytes(dir / "ours.jp2", EncodeBytes(src, p, 0));
  const std::string dump = Dump(dir / "ours.jp2");
  EXPECT_NE(dump.find("numcomps=3"), std::string::npos) << dump;
  EXPECT_NE(dump.find("prg=0x1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("numlayers=1"), std::string::npos);
  EXPECT_NE(dump.find("mct=1"), std::string::npos);
  EXPECT_NE(dump.find("numresolutions=6"), std::string::npos);
  ASSERT_EQ(testsupport::Run("opj_decompress -i " + Quote((dir / "ours.jp2").string()) + " -o " +
                             Quote((dir / "ref.ppm").string()))
                .exitCode,
            0);
  Pnm ref;
  ASSERT_TRUE(ReadPnm(dir / "ref.ppm", ref));
  EXPECT_EQ(ref.data, Rgb(src));  // lossless: identical

  if (HaveTool("exiftool")) {  // the colour box says sRGB
    auto e = testsupport::Run("exiftool -a -G1 " + Quote((dir / "ours.jp2").string()));
    EXPECT_NE(e.output.find("sRGB"), std::string::npos) << e.output;
  }

  // Lossy at 0.07, LRCP, code stream: the size follows the rate and the picture survives.
  p.J2000_Rate = 0.07;
  p.J2000_ScalableBy = ioJ2000_Rate;
  TIEBitmap big = Picture(256, 192, ie24RGB, 9);
  const auto lossy = EncodeBytes(big, p, 1);
  WriteFileBytes(dir / "lossy.j2k", lossy);
  EXPECT_LT(double(lossy.size()), 0.07 * 256 * 192 * 3 * 1.1);
  EXPECT_NE(Dump(dir / "lossy.j2k").find("prg=0\n"), std::string::npos);
  ASSERT_EQ(testsupport::Run("opj_decompress -i " + Quote((dir / "lossy.j2k").string()) + " -o " +
                             Quote((dir / "lossy.ppm").string()))
                .exitCode,
            0);
  Pnm lossyRef;
  ASSERT_TRUE(ReadPnm(dir / "lossy.ppm", lossyRef));
  const auto orig = Rgb(big);
  EXPECT_GT(Psnr(orig.data(), lossyRef.data.data(), orig.size()), 25);
  auto ours = DecodeBytes(lossy);
  EXPECT_EQ(Rgb(ours->bitmap), lossyRef.data);  // same library, same samples

  // Opacity: four components, the fourth an alpha channel in the JP2 boxes.
  TIEBitmap withAlpha = Picture(16, 16, ie24RGB);
  withAlpha.AlphaChannel().ScanLine(3)[3] = 0;
  p.J2000_Rate = 1;
  WriteFileBytes(dir / "alpha.jp2", EncodeBytes(withAlpha, p, 0));
  EXPECT_NE(Dump(dir / "alpha.jp2").find("numcomps=4"), std::string::npos);
}

TEST(Jpeg2000Peer, WeReadWhatOpjCompressWrites) {
  if (!HaveTool("opj_compress")) GTEST_SKIP() << "OpenJPEG tools missing";
  TempDir dir;
  // 12-bit grey (maxval 4095) and 8-bit RGB, lossless and lossy, both containers.
  {
    std::ofstream pgm(dir / "g12.pgm", std::ios::binary);
    pgm << "P5\n23 11\n4095\n";
    for (int i = 0; i < 23 * 11; ++i) {
      const int v = (i * 37) % 4096;
      pgm.put(char(v >> 8)).put(char(v & 0xFF));
    }
  }
  ASSERT_EQ(testsupport::Run("opj_compress -i " + Quote((dir / "g12.pgm").string()) + " -o " +
                             Quote((dir / "g12.j2k").string()) + " -n 3")
                .exitCode,
            0);
  auto g = DecodeBytes(ReadFileBytes(dir / "g12.j2k"));
  ASSERT_FALSE(g->aborting);
  ASSERT_EQ(g->bitmap.PixelFormat(), ie16g);
  EXPECT_EQ(g->params.BitsPerSample, 12);
  for (int i = 0; i < 23 * 11; ++i)
    ASSERT_EQ(reinterpret_cast<const uint16_t*>(g->bitmap.ScanLine(i / 23))[i % 23], ((i * 37) % 4096) << 4);

  TIEBitmap src = Picture(64, 48, ie24RGB, 3);
  {
    const auto rgb = Rgb(src);
    std::ofstream ppm(dir / "c.ppm", std::ios::binary);
    ppm << "P6\n64 48\n255\n";
    ppm.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
  }
  for (const char* opts : {"-r 1", "-r 14 -p RLCP"}) {
    ASSERT_EQ(testsupport::Run("opj_compress -i " + Quote((dir / "c.ppm").string()) + " -o " +
                               Quote((dir / "c.jp2").string()) + " " + opts + " && opj_decompress -i " +
                               Quote((dir / "c.jp2").string()) + " -o " + Quote((dir / "r.ppm").string()))
                  .exitCode,
              0);
    auto d = DecodeBytes(ReadFileBytes(dir / "c.jp2"));
    ASSERT_FALSE(d->aborting) << opts;
    Pnm ref;
    ASSERT_TRUE(ReadPnm(dir / "r.ppm", ref));
    EXPECT_EQ(Rgb(d->bitmap), ref.data) << opts;
    if (std::string(opts) == "-r 1") {
      EXPECT_TRUE(SamePixels(d->bitmap, src));
    }
  }
}

// Every JPEG 2000 file of the corpus decodes as opj_decompress decodes it, or fails cleanly
// where it fails.
TEST(Jpeg2000Peer, CorpusDecodesAsOpjDecompress) {
  if (!HaveTool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools missing";
  const auto files = CorpusFiles({".jp2", ".j2k", ".jpc", ".j2c", ".jpf"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  int decoded = 0, refused = 0;
  TempDir dir;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    auto d = DecodeBytes(ReadFileBytes(f));
    const auto raw = dir / "ref.rawl";
    fs::remove(raw);
    auto r = testsupport::Run("opj_decompress -i " + Quote(f.string()) + " -o " + Quote(raw.string()));
    if (r.output.find("All components shall have the same subsampling") != std::string::npos) {
      // The tool cannot write this layout as raw data; it did decode it, and so must we.
      EXPECT_FALSE(d->aborting);
      ++decoded;
      continue;
    }
    if (r.exitCode != 0 || !fs::exists(raw)) {
      EXPECT_TRUE(d->aborting) << r.output;
      ++refused;
      continue;
    }
    ASSERT_FALSE(d->aborting);
    ++decoded;
    const auto ref = ReadFileBytes(raw);
    const int W = d->bitmap.Width(), H = d->bitmap.Height();
    const std::string head = r.output;
    const bool sixteen = head.find("x9 ") != std::string::npos || head.find("x16 ") != std::string::npos ||
                         head.find("x12 ") != std::string::npos;
    const size_t plane = size_t(W) * size_t(H) * (sixteen ? 2 : 1);
    if (ref.size() < plane * size_t(d->params.SamplesPerPixel)) {
      // The tool writes subsampled components at their own size, where we stretch them over
      // the image's size: only the size of the image is compared.
      EXPECT_NE(r.output.find(std::to_string(W) + "x"), std::string::npos) << r.output;
      continue;
    }
    const int prec = d->params.BitsPerSample;
    int worst = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < d->params.SamplesPerPixel; ++c) {
          const size_t i = size_t(y) * size_t(W) + size_t(x);
          int want, got;
          if (sixteen) {
            want = int((uint32_t(ref[c * plane + 2 * i] | ref[c * plane + 2 * i + 1] << 8) << (32 - prec)) >> 16);
            got = reinterpret_cast<const uint16_t*>(d->bitmap.ScanLine(y))[x];
          } else {
            want = ref[c * plane + i];
            got = d->params.SamplesPerPixel == 3 ? d->bitmap.ScanLine(y)[3 * x + 2 - c]
                  : d->bitmap.PixelFormat() == ie8g ? d->bitmap.ScanLine(y)[x]
                                                     : d->bitmap.ScanLine(y)[3 * x];
          }
          worst = std::max(worst, std::abs(want - got));
        }
    // The tool converts sYCC with its own rounding; everything else is the same samples.
    EXPECT_LE(worst, f.filename() == "rgb_trns_ycbc.jp2" ? 3 : 0);
  }
  EXPECT_GT(decoded, 0);
  RecordProperty("decoded", decoded);
  RecordProperty("refused", refused);
}
