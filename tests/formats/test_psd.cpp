// PSD and PSB: PackBits, the reader against ImageMagick on the public corpus, the writer read
// back by ImageMagick and exiftool, layers, metadata resources and damaged input.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>

#include "formats/layers/layers.h"
#include "formats/psd/psd.h"
#include "formats/psd/psd_packbits.h"
#include "format_contract.h"
#include "imageio/imageio.h"
#include "imageio/metadata/icc.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "platform/byteorder.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

struct LoadResult {
  bool ok = false;
  TIEBitmap bitmap;
  TIELayerList layers;
};

LoadResult Load(TStream& s, TIOParamsVals& p, bool withLayers = false, bool loadLayers = false) {
  LoadResult r;
  bool aborting = false;
  TProgressRec pr(aborting);
  DecodePsdStream(s, &r.bitmap, p, withLayers ? &r.layers : nullptr, loadLayers, pr);
  r.ok = !aborting;
  return r;
}

LoadResult LoadBytes(const std::vector<uint8_t>& bytes, bool withLayers = false, bool loadLayers = false,
                     bool native = false) {
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  TIOParamsVals p;
  p.IsNativePixelFormat = native;
  return Load(s, p, withLayers, loadLayers);
}

std::vector<uint8_t> Save(TIOParamsVals& p, const TIELayerList& layers, const TIEBitmap* merged, bool* ok = nullptr) {
  TMemoryStream m;
  bool aborting = false;
  TProgressRec pr(aborting);
  EncodePsdStream(m, p, pr, layers, merged);
  if (ok) *ok = !aborting;
  return m.Bytes();
}

std::vector<uint8_t> SaveMerged(const TIEBitmap& b, bool psb = false) {
  TIOParamsVals p;
  p.PSD_LargeDocumentFormat = psb;
  return Save(p, {}, &b);
}

// A picture with structure in every channel (gradients, a hard edge, flat runs).
TIEBitmap Picture(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      TRGB& c = b.Pixels_ie24RGB(x, y);
      c.r = uint8_t(x * 255 / std::max(1, w - 1));
      c.g = uint8_t(y * 255 / std::max(1, h - 1));
      c.b = x < w / 2 ? 40 : 200;
    }
  return b;
}

// Our decode as interleaved RGB bytes.
std::vector<uint8_t> Rgb(const TIEBitmap& b) {
  TIEBitmap c;
  CopyAndConvertFormat(b, c, ie24RGB);
  std::vector<uint8_t> out;
  for (int y = 0; y < c.Height(); ++y)
    for (int x = 0; x < c.Width(); ++x) {
      TRGB p = c.Pixels_ie24RGB(x, y);
      out.insert(out.end(), {p.r, p.g, p.b});
    }
  return out;
}

// ImageMagick's decode of image `index` of a file as RGB on white. Documents keep their merged
// colours matted with white where they are transparent, so this is what their stored colours
// show (ImageMagick itself takes the matte out).
bool MagickRgb(const fs::path& file, int index, Pnm& out, const TempDir& dir) {
  fs::path ppm = dir / "magick.ppm";
  fs::remove(ppm);
  auto r = testsupport::Run("convert " + Quote(file.string() + "[" + std::to_string(index) + "]") +
               " -background white -flatten -alpha off -depth 8 -colorspace sRGB " + Quote(ppm.string()) + " 2>&1");
  return r.exitCode == 0 && ReadPnm(ppm, out) && out.channels == 3;
}

fs::path WriteTemp(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::path p = dir / name;
  WriteFileBytes(p, bytes);
  return p;
}

// Colour mode of a file's header.
int ModeFromFile(const fs::path& f) {
  auto b = ReadFileBytes(f);
  return b.size() >= 26 ? LoadBE16(&b[24]) : -1;
}

// False when the version resource (1057) says the document was saved without a real merged image.
bool HasRealMergedImage(const fs::path& f) {
  auto d = ReadFileBytes(f);
  if (d.size() < 34) return true;
  size_t p = 26;
  p += 4 + LoadBE32(&d[p]);
  if (p + 4 > d.size()) return true;
  const size_t end = std::min(d.size(), p + 4 + LoadBE32(&d[p]));
  p += 4;
  while (p + 12 <= end) {
    int id = LoadBE16(&d[p + 4]);
    size_t q = p + 6 + 1 + d[p + 6];
    q += (q - p) & 1;
    if (q + 4 > end) break;
    size_t size = LoadBE32(&d[q]);
    q += 4;
    if (id == 1057 && size >= 5 && q + 5 <= end) return d[q + 4] != 0;
    p = q + size + (size & 1);
  }
  return true;
}

int MagickCount(const fs::path& file) {
  auto r = testsupport::Run("identify " + Quote(file.string()) + " 2>/dev/null | wc -l");
  return r.exitCode == 0 ? std::atoi(r.output.c_str()) : -1;
}

// ---- PackBits ----------------------------------------------------------------------------

TEST(PsdPackBits, DecodesRunsLiteralsAndClipsAtTheRowEnd) {
  struct Case {
    std::vector<uint8_t> in;
    size_t outLen;
    std::vector<uint8_t> want;
  } cases[] = {
      {{0x02, 1, 2, 3}, 3, {1, 2, 3}},                  // literal
      {{0xFE, 7}, 3, {7, 7, 7}},                        // run of 3
      {{0x80, 0x00, 9}, 1, {9}},                        // 128 is a no-op, not a run
      {{0xFD, 5, 0x01, 1, 2}, 6, {5, 5, 5, 5, 1, 2}},   // run then literal
      {{0x81, 3}, 4, {3, 3, 3, 3}},                     // run of 128 clipped to the row
      {{0x05, 1, 2}, 6, {1, 2}},                        // literal cut by the end of the input
      {{0xFF}, 2, {}},                                  // run header without its value
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.outLen + 4, 0xEE);
    size_t n = PsdPackBitsDecode(c.in.data(), c.in.size(), out.data(), c.outLen);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + ptrdiff_t(n)), c.want);
    for (size_t i = c.outLen; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past the row";
  }
}

TEST(PsdPackBits, EncodeRoundTripsAndKeepsItsLimits) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> rows = {{}, {5}, std::vector<uint8_t>(300, 9), {1, 1, 1, 2, 2, 2, 2, 3}};
  std::vector<uint8_t> noise(1000);
  for (auto& b : noise) b = uint8_t(rng() & 3);
  rows.push_back(noise);
  std::vector<uint8_t> distinct(400);
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = uint8_t(i);
  rows.push_back(distinct);
  for (const auto& row : rows) {
    std::vector<uint8_t> packed;
    size_t n = PsdPackBitsEncode(row.data(), row.size(), packed);
    ASSERT_EQ(n, packed.size());
    // Never the no-op header, and never a run shorter than 4.
    for (size_t i = 0; i < packed.size();) {
      uint8_t h = packed[i];
      ASSERT_NE(h, 0x80);
      if (h > 128) {
        EXPECT_GE(257 - h, 4);
        i += 2;
      } else {
        i += size_t(h) + 2;
      }
    }
    std::vector<uint8_t> back(row.size());
    EXPECT_EQ(PsdPackBitsDecode(packed.data(), packed.size(), back.data(), back.size()), row.size());
    EXPECT_EQ(back, row);
    EXPECT_LE(packed.size(), row.size() + (row.size() + 127) / 128);
  }
}

// ---- the corpus against ImageMagick -------------------------------------------------------

TEST(PsdCorpus, MergedImagesMatchImageMagick) {
  auto files = CorpusFiles({".psd", ".psb"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  const bool magick = HaveTool("convert");
  TempDir dir;
  int loaded = 0, compared = 0;
  std::vector<std::string> failed;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    TIEWideFileStream s(f, fmOpenRead);
    TIOParamsVals p;
    LoadResult r = Load(s, p);
    if (!r.ok) {
      failed.push_back(f.filename().string());
      continue;
    }
    ++loaded;
    EXPECT_EQ(r.bitmap.Width(), p.Width);
    EXPECT_EQ(r.bitmap.Height(), p.Height);
    // Documents saved without a real merged image hold a blank one (ImageMagick composites
    // their layers instead); multichannel documents show their first channel here.
    if (!magick || !HasRealMergedImage(f) || ModeFromFile(f) == psdMultichannel) continue;
    Pnm ref;
    if (!MagickRgb(f, 0, ref, dir)) continue;
    if (ref.width != r.bitmap.Width() || ref.height != r.bitmap.Height()) {
      ADD_FAILURE() << "size differs from ImageMagick";
      continue;
    }
    ++compared;
    // Compared where the image is opaque: transparent pixels have no defined colour.
    auto ours = Rgb(r.bitmap);
    const TIEBitmap* a = r.bitmap.AlphaChannelPtr();
    std::vector<uint8_t> x, y;
    for (int j = 0; j < r.bitmap.Height(); ++j)
      for (int i = 0; i < r.bitmap.Width(); ++i) {
        if (a && a->ScanLine(j)[i] != 255) continue;
        size_t k = (size_t(j) * size_t(r.bitmap.Width()) + size_t(i)) * 3;
        x.insert(x.end(), ours.begin() + ptrdiff_t(k), ours.begin() + ptrdiff_t(k + 3));
        y.insert(y.end(), ref.data.begin() + ptrdiff_t(k), ref.data.begin() + ptrdiff_t(k + 3));
      }
    // CMYK and Lab go through different colour formulas; everything else is exact.
    const int mode = ModeFromFile(f);
    EXPECT_GE(Psnr(x.data(), y.data(), x.size()), mode == psdCMYK || mode == psdLab ? 20 : 40);
  }
  std::string names;
  for (const auto& n : failed) names += " " + n;
  std::printf("PSD corpus: %d loaded (%d compared with ImageMagick), %zu failed cleanly:%s\n", loaded, compared,
              failed.size(), names.c_str());
}

// ---- writing: every pixel format, read back by us and by ImageMagick ------------------------

TIEBitmap InFormat(TIEPixelFormat pf, int w, int h) {
  TIEBitmap b = Picture(w, h);
  if (pf == ie16g || pf == ie48RGB) {
    TIEBitmap wide(w, h, pf);
    for (int y = 0; y < h; ++y) {
      uint16_t* d = reinterpret_cast<uint16_t*>(wide.ScanLine(y));
      for (int x = 0; x < w; ++x) {
        TRGB c = b.Pixels_ie24RGB(x, y);
        if (pf == ie16g) {
          d[x] = uint16_t(x * 65535 / (w - 1));
        } else {
          d[3 * x] = uint16_t(c.r * 257 + y);
          d[3 * x + 1] = uint16_t(c.g * 257);
          d[3 * x + 2] = uint16_t(c.b * 257);
        }
      }
    }
    return wide;
  }
  if (pf != ie24RGB) b.ConvertToPixelFormat(pf);
  return b;
}

bool SamePixels(const TIEBitmap& a, const TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  const size_t n = (size_t(a.Width()) * size_t(a.BitCount()) + 7) / 8;
  for (int y = 0; y < a.Height(); ++y) {
    if (a.PixelFormat() == ie1g) {
      for (int x = 0; x < a.Width(); ++x)
        if (a.Pixels_ie1g(x, y) != b.Pixels_ie1g(x, y)) return false;
    } else if (std::memcmp(a.ScanLine(y), b.ScanLine(y), n) != 0) {
      return false;
    }
  }
  return true;
}

TEST(PsdWrite, EveryPixelFormatRoundTripsAndImageMagickAgrees) {
  struct Case {
    TIEPixelFormat pf;
    bool psb;
    double minPsnr;  // against ImageMagick's reading of our file
  } cases[] = {{ie24RGB, false, 40}, {ie24RGB, true, 40}, {ie8g, false, 40},   {ie16g, false, 40},
               {ie48RGB, true, 40},  {ie8p, false, 40},   {ie1g, false, 40},   {ieCMYK, false, 20},
               {ieCIELab, false, 20}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE("format " + std::to_string(int(c.pf)) + (c.psb ? " psb" : " psd"));
    TIEBitmap src = InFormat(c.pf, 37, 21);
    auto bytes = SaveMerged(src, c.psb);
    ASSERT_GE(bytes.size(), 26u);
    EXPECT_EQ(LoadBE16(&bytes[4]), c.psb ? 2 : 1);
    LoadResult back = LoadBytes(bytes, false, false, true);
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(SamePixels(back.bitmap, src));
    if (c.pf == ie8p) {
      EXPECT_EQ(std::memcmp(back.bitmap.Palette(), src.Palette(), size_t(src.PaletteUsed()) * 3), 0);
    }
    EXPECT_FALSE(back.bitmap.HasAlphaChannel());
    // This ImageMagick refuses most indexed documents, those it writes itself included.
    if (!HaveTool("convert") || c.pf == ie8p) continue;
    fs::path f = WriteTemp(dir, c.psb ? "out.psb" : "out.psd", bytes);
    EXPECT_EQ(MagickCount(f), 1);
    Pnm ref;
    ASSERT_TRUE(MagickRgb(f, 0, ref, dir));
    auto ours = Rgb(src);
    ASSERT_EQ(ref.data.size(), ours.size());
    EXPECT_GE(Psnr(ours.data(), ref.data.data(), ours.size()), c.minPsnr);
  }
}

TEST(PsdWrite, RefusesWhatTheFormatCannotHold) {
  TIOParamsVals p;
  bool ok = true;
  TIEBitmap none;
  EXPECT_TRUE(Save(p, {}, &none, &ok).empty());
  EXPECT_FALSE(ok);
  TIEBitmap flt(4, 4, ie32f);
  EXPECT_TRUE(Save(p, {}, &flt, &ok).empty());
  EXPECT_FALSE(ok);
  // Wider than a PSD allows: refused, while a PSB takes it.
  TIEBitmap wide(kPsdMaxSide + 1, 1, ie8g);
  EXPECT_TRUE(Save(p, {}, &wide, &ok).empty());
  EXPECT_FALSE(ok);
  p.PSD_LargeDocumentFormat = true;
  auto psb = Save(p, {}, &wide, &ok);
  EXPECT_TRUE(ok);
  LoadResult back = LoadBytes(psb);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.bitmap.Width(), int(kPsdMaxSide + 1));
}

// An image's transparency survives: as the merged image's extra channel, flagged by a negative
// layer count, with the image as the one layer (as ImageMagick writes it too).
TEST(PsdWrite, MergedTransparencyIsKept) {
  TIEBitmap src = Picture(16, 8);
  TIEBitmap& a = src.AlphaChannel();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) a.ScanLine(y)[x] = uint8_t(x < 4 ? 0 : 255 - y);
  auto bytes = SaveMerged(src);
  LoadResult back = LoadBytes(bytes, true);
  ASSERT_TRUE(back.ok);
  ASSERT_TRUE(back.bitmap.HasAlphaChannel());
  EXPECT_TRUE(SamePixels(back.bitmap.AlphaChannel(), a));
  ASSERT_EQ(back.layers.size(), 1u);
  EXPECT_TRUE(SamePixels(back.layers[0]->Bitmap.AlphaChannel(), a));
  if (!HaveTool("convert")) GTEST_SKIP() << "no ImageMagick";
  TempDir dir;
  fs::path f = WriteTemp(dir, "alpha.psd", bytes);
  auto r = testsupport::Run("convert " + Quote(f.string() + "[0]") + " -format %[fx:minima.a*255],%[fx:maxima.a*255] info:");
  EXPECT_EQ(r.output, "0,255");
}

// Our own document with transparency reads back exactly in every format that has it, low alpha
// included (the merged image holds the colours blended over white; the one full-size layer holds
// them as they are). A layer that the merged image does not show as it is (here: at half
// opacity) is not taken: the merged image is divided out as for any other document.
TEST(PsdWrite, TransparentDocumentsRoundTripExactly) {
  struct Case {
    TIEPixelFormat pf;
    bool psb;
  } cases[] = {{ie24RGB, false}, {ie24RGB, true}, {ie8g, false}, {ie16g, false}, {ie48RGB, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("format " + std::to_string(int(c.pf)) + (c.psb ? " psb" : " psd"));
    TIEBitmap src = InFormat(c.pf, 37, 21);
    TIEBitmap& a = src.AlphaChannel();
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 37; ++x) a.ScanLine(y)[x] = uint8_t((x * 7 + y) % 256);  // 0, 1, 2, ... 255
    const auto bytes = SaveMerged(src, c.psb);
    LoadResult back = LoadBytes(bytes, false, false, true);
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(SamePixels(back.bitmap, src));
    ASSERT_TRUE(back.bitmap.HasAlphaChannel());
    EXPECT_TRUE(SamePixels(back.bitmap.AlphaChannel(), a));
    if (c.pf != ie24RGB || c.psb) continue;

    std::vector<uint8_t> half = bytes;
    const std::string key = "8BIMnorm";
    auto at = std::search(half.begin(), half.end(), key.begin(), key.end());
    ASSERT_NE(at, half.end());
    at[8] = 128;  // the layer's opacity
    LoadResult other = LoadBytes(half, false, false, true);
    ASSERT_TRUE(other.ok);
    int differ = 0;
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 37; ++x) {
        const int al = a.ScanLine(y)[x];
        const TRGB g = other.bitmap.Pixels_ie24RGB(x, y), w = src.Pixels_ie24RGB(x, y);
        if (al == 0) continue;
        differ += !(g == w);
        ASSERT_LE(std::abs(g.r - w.r), 1 + 128 / al) << x << "," << y;  // un-matted
      }
    EXPECT_GT(differ, 0);
  }
}

// Resolution is 16.16 fixed point: 71.99998 is 72 dpi, as ImageMagick reads it, and is saved
// back as 72.
TEST(PsdMetadata, ResolutionIsRounded) {
  TIOParamsVals p;
  p.SetDpiX(72);
  p.SetDpiY(72);
  TIEBitmap src = Picture(8, 6);
  std::vector<uint8_t> bytes = Save(p, {}, &src);
  const std::string key = "8BIM";
  auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
  for (; at != bytes.end(); at = std::search(at + 1, bytes.end(), key.begin(), key.end()))
    if (LoadBE16(&at[4]) == 1005) break;
  ASSERT_NE(at, bytes.end());
  const size_t res = size_t(at - bytes.begin()) + 12;  // id, empty name, length
  ASSERT_EQ(LoadBE32(&bytes[res]), 72u << 16);
  StoreBE32(&bytes[res], 0x0047FFFF);
  StoreBE32(&bytes[res + 8], 0x0047FFFF);

  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  TIOParamsVals q;
  LoadResult r = Load(s, q);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(q.DpiX(), 72);
  EXPECT_EQ(q.DpiY(), 72);
  const std::vector<uint8_t> again = Save(q, {}, &r.bitmap);
  auto at2 = std::search(again.begin(), again.end(), at, at + 6);
  ASSERT_NE(at2, again.end());
  EXPECT_EQ(LoadBE32(&at2[12]), 72u << 16);

  if (!HaveTool("identify")) GTEST_SKIP() << "no ImageMagick";
  TempDir dir;
  const fs::path f = WriteTemp(dir, "r.psd", bytes);
  const auto id = testsupport::Run("identify -format %x " + Quote(f.string() + "[0]"));
  EXPECT_EQ(std::lround(std::atof(id.output.c_str())), 72) << id.output;
}

// A palette image stores a transparency index only for a real transparent entry.
TEST(PsdWrite, PaletteTransparencyIndexOnlyWhenTransparent) {
  TIEBitmap opaque(4, 2, ie8p);
  TRGB pal[256];
  for (int i = 0; i < 256; ++i) pal[i] = TRGB{uint8_t(i), uint8_t(255 - i), 7};
  opaque.SetPalette(pal, 256);
  for (int x = 0; x < 4; ++x) opaque.ScanLine(0)[x] = 255, opaque.ScanLine(1)[x] = uint8_t(x);
  LoadResult back = LoadBytes(SaveMerged(opaque), false, false, true);
  ASSERT_TRUE(back.ok);
  EXPECT_FALSE(back.bitmap.HasAlphaChannel()) << "index 255 is an ordinary colour here";

  TIEBitmap holed = opaque;
  TIEBitmap& a = holed.AlphaChannel();
  a.ScanLine(1)[2] = 0;  // the only pixel of index 2
  back = LoadBytes(SaveMerged(holed), false, false, true);
  ASSERT_TRUE(back.ok);
  ASSERT_TRUE(back.bitmap.HasAlphaChannel());
  EXPECT_TRUE(SamePixels(back.bitmap.AlphaChannel(), a));
}

// ---- layers --------------------------------------------------------------------------------

TIELayerList SampleLayers() {
  TIELayerList L;
  auto base = std::make_unique<TIELayer>();
  base->Bitmap = Picture(30, 20);
  base->Name = "Background";
  L.push_back(std::move(base));
  auto top = std::make_unique<TIELayer>();
  top->Bitmap = InFormat(ie8g, 10, 6);  // another pixel format than the document's
  top->Bitmap.AlphaChannel().ScanLine(0)[0] = 0;
  top->PosX = 5;
  top->PosY = 7;
  top->Opacity = 0.5;
  top->Visible = false;
  top->Name = "Top layer";
  L.push_back(std::move(top));
  auto mask = std::make_unique<TIELayer>();
  mask->Bitmap = TIEBitmap(8, 4, ie8g);
  mask->Bitmap.ScanLine(1)[3] = 200;
  mask->IsMask = true;
  mask->Visible = false;
  mask->PosX = 6;
  mask->PosY = 8;
  L.push_back(std::move(mask));
  return L;
}

TEST(PsdLayers, WrittenLayersReadBackHereAndInPeers) {
  TIELayerList layers = SampleLayers();
  TIEBitmap merged = Picture(30, 20);
  TIOParamsVals p;
  bool ok = false;
  auto bytes = Save(p, layers, &merged, &ok);
  ASSERT_TRUE(ok);
  // The caller's layers are not converted in place.
  EXPECT_EQ(layers[1]->Bitmap.PixelFormat(), ie8g);

  LoadResult back = LoadBytes(bytes, true, true);
  ASSERT_TRUE(back.ok);
  ASSERT_EQ(back.layers.size(), 3u);
  EXPECT_TRUE(back.bitmap.IsEmpty()) << "layers asked for: no merged image";
  const TIELayer& b = *back.layers[0];
  const TIELayer& t = *back.layers[1];
  const TIELayer& m = *back.layers[2];
  EXPECT_EQ(b.Name, "Background");
  EXPECT_TRUE(SamePixels(b.Bitmap, merged));
  EXPECT_EQ(t.Name, "Top layer");
  EXPECT_EQ(t.PosX, 5);
  EXPECT_EQ(t.PosY, 7);
  EXPECT_NEAR(t.Opacity, 0.5, 0.01);
  EXPECT_FALSE(t.Visible);
  EXPECT_TRUE(b.Visible);
  EXPECT_EQ(t.Bitmap.Width(), 10);
  EXPECT_EQ(t.Bitmap.GetPixelRGB(3, 2), layers[1]->Bitmap.GetPixelRGB(3, 2));
  ASSERT_TRUE(t.Bitmap.HasAlphaChannel());
  EXPECT_EQ(t.Bitmap.AlphaChannelPtr()->ScanLine(0)[0], 0);
  EXPECT_TRUE(m.IsMask);
  EXPECT_FALSE(m.Visible);
  EXPECT_EQ(m.PosX, 6);
  EXPECT_EQ(m.PosY, 8);
  EXPECT_TRUE(SamePixels(m.Bitmap, layers[2]->Bitmap));

  // Without LoadLayers a many-layer file gives the merged image only.
  LoadResult flat = LoadBytes(bytes, true, false);
  EXPECT_TRUE(flat.layers.empty());
  EXPECT_TRUE(SamePixels(flat.bitmap, merged));

  TempDir dir;
  fs::path f = WriteTemp(dir, "layers.psd", bytes);
  if (HaveTool("identify")) {
    auto r = testsupport::Run("identify -format '%l|%X%Y|%wx%h\\n' " + Quote(f.string()));
    EXPECT_NE(r.output.find("Background|+0+0|30x20"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Top layer|+5+7|10x6"), std::string::npos) << r.output;
    EXPECT_EQ(MagickCount(f), 3);
  }
  if (HaveTool("exiftool")) {
    auto r = testsupport::Run("exiftool -s -s -s -LayerCount -LayerNames " + Quote(f.string()));
    EXPECT_EQ(r.output, "2\nBackground, Top layer\n");
  }
}

// An indexed document has one colour table: its layers are written in its colours.
TEST(PsdLayers, IndexedLayersUseTheDocumentPalette) {
  TIEBitmap merged(6, 2, ie8p);
  TRGB pal[3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  merged.SetPalette(pal, 3);
  merged.SetPaletteUsed(3);
  TIELayerList L;
  L.push_back(std::make_unique<TIELayer>());
  L[0]->Bitmap = TIEBitmap(6, 2, ie24RGB);
  L[0]->Bitmap.Fill(TRGB{0, 250, 5});  // nearest to palette entry 1
  TIOParamsVals p;
  LoadResult back = LoadBytes(Save(p, L, &merged), true, true, true);
  ASSERT_TRUE(back.ok);
  ASSERT_EQ(back.layers.size(), 1u);
  EXPECT_EQ(back.layers[0]->Bitmap.PixelFormat(), ie8p);
  EXPECT_EQ(back.layers[0]->Bitmap.ScanLine(1)[4], 1);
  EXPECT_EQ(back.layers[0]->Bitmap.GetPixelRGB(0, 0), (TRGB{0, 255, 0}));
}

TEST(PsdLayers, OneLayerSelectionAndCorpusGeometry) {
  // A one-layer file yields its layer even without LoadLayers, and the merged image too.
  TIELayerList one;
  one.push_back(std::make_unique<TIELayer>());
  one[0]->Bitmap = Picture(12, 9);
  one[0]->Name = "only";
  TIEBitmap merged = Picture(12, 9);
  TIOParamsVals p;
  auto bytes = Save(p, one, &merged);
  LoadResult r = LoadBytes(bytes, true, false);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.layers.size(), 1u);
  EXPECT_TRUE(SamePixels(r.bitmap, merged));

  // PSD_SelectLayer keeps the named layer only and decodes no merged image.
  auto layered = Save(p, SampleLayers(), &merged);
  for (const std::string& name : {std::string("Top layer"), std::string("nothing like it")}) {
    TIEMemStream s(layered.data(), int64_t(layered.size()));
    TIOParamsVals q;
    q.PSD_SelectLayer = name;
    LoadResult sel = Load(s, q, true, true);
    EXPECT_TRUE(sel.bitmap.IsEmpty());
    if (name == "Top layer") {  // with its mask
      ASSERT_EQ(sel.layers.size(), 2u);
      EXPECT_EQ(sel.layers[0]->Name, name);
      EXPECT_TRUE(sel.layers[1]->IsMask);
    } else {
      EXPECT_TRUE(sel.layers.empty());
    }
  }

  // Layer rectangles of a real document agree with ImageMagick's.
  fs::path f = CorpusFile("psd-tools/layer_params.psd");
  if (!fs::exists(f) || !HaveTool("identify")) GTEST_SKIP() << "no corpus or ImageMagick";
  TIEWideFileStream s(f, fmOpenRead);
  TIOParamsVals q;
  LoadResult c = Load(s, q, true, true);
  ASSERT_TRUE(c.ok);
  auto r2 = testsupport::Run("identify -format '%wx%h%X%Y\\n' " + Quote(f.string()) + " | tail -n +2");
  std::string ours;
  for (const auto& l : c.layers) {
    if (l->IsMask) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%dx%d%+d%+d\n", l->Bitmap.Width(), l->Bitmap.Height(), l->PosX, l->PosY);
    ours += buf;
  }
  EXPECT_EQ(ours, r2.output);
}

// ---- image resources -------------------------------------------------------------------------

TEST(PsdMetadata, ResourcesRoundTripAndExiftoolReadsThem) {
  TIEBitmap src = Picture(40, 30);
  TIOParamsVals p;
  p.SetDpiX(150);
  p.SetDpiY(75);
  p.IPTC_Info().AddStringItem(2, 5, "Harbour at dusk");
  p.SetXMP_Info("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/vnd.adobe.photoshop\"/>"
                "</rdf:RDF></x:xmpmeta>");
  p.InputICCProfile().Assign_AdobeRGB1998();
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(Picture(16, 12));
  bool ok = false;
  auto bytes = Save(p, {}, &src, &ok);
  ASSERT_TRUE(ok);

  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  TIOParamsVals q;
  LoadResult r = Load(s, q);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(q.DpiX(), 150);
  EXPECT_EQ(q.DpiY(), 75);
  EXPECT_EQ(q.IPTC_Info().StringItem(q.IPTC_Info().IndexOf(2, 5)), "Harbour at dusk");
  EXPECT_EQ(q.XMP_Info(), p.XMP_Info());
  ASSERT_TRUE(q.HasInputICCProfile());
  EXPECT_EQ(q.InputICCProfile().RawLength(), p.InputICCProfile().RawLength());
  ASSERT_TRUE(q.EXIF_Bitmap);
  EXPECT_EQ(q.EXIF_Bitmap->Width(), 16);

  // With GetThumbnail the bitmap receives the thumbnail; the document's size stays in Width.
  TIEMemStream s2(bytes.data(), int64_t(bytes.size()));
  TIOParamsVals t;
  t.SetGetThumbnail(true);
  LoadResult th = Load(s2, t);
  ASSERT_TRUE(th.ok);
  EXPECT_EQ(th.bitmap.Width(), 16);
  EXPECT_EQ(t.Width, 40);

  // Parameters only: no pixels, but size and metadata.
  TIEMemStream s3(bytes.data(), int64_t(bytes.size()));
  TIOParamsVals po;
  bool aborting = false;
  TProgressRec pr(aborting);
  DecodePsdStream(s3, nullptr, po, nullptr, false, pr);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(po.Width, 40);
  EXPECT_EQ(po.SamplesPerPixel, 3);
  EXPECT_EQ(po.XMP_Info(), p.XMP_Info());

  if (!HaveTool("exiftool")) GTEST_SKIP() << "no exiftool";
  TempDir dir;
  fs::path f = WriteTemp(dir, "meta.psd", bytes);
  auto e = testsupport::Run("exiftool -s -s -s -IPTC:ObjectName -XMP:Format -ICC_Profile:ProfileDescription -XResolution "
               "-YResolution " + Quote(f.string()));
  EXPECT_EQ(e.output, "Harbour at dusk\nimage/vnd.adobe.photoshop\n" + p.InputICCProfile().Description() + "\n150\n75\n");
  if (HaveTool("identify")) {
    auto th2 = testsupport::Run("exiftool -b -PhotoshopThumbnail " + Quote(f.string()) + " | identify -format %wx%h -");
    EXPECT_EQ(th2.output, "16x12");
  }
}

// ---- files made by hand: resource walk, extra channels, damaged data ------------------------

struct PsdBuilder {
  std::vector<uint8_t> b;
  void U8(uint8_t v) { b.push_back(v); }
  void U16(uint16_t v) { U8(uint8_t(v >> 8)), U8(uint8_t(v)); }
  void U32(uint32_t v) { U16(uint16_t(v >> 16)), U16(uint16_t(v)); }
  void Tag(const char* t) { b.insert(b.end(), t, t + 4); }
  void Header(int channels, int w, int h, int depth, int mode, int version = 1) {
    Tag("8BPS");
    U16(uint16_t(version));
    for (int i = 0; i < 6; ++i) U8(0);
    U16(uint16_t(channels));
    U32(uint32_t(h));
    U32(uint32_t(w));
    U16(uint16_t(depth));
    U16(uint16_t(mode));
  }
  void Resource(uint16_t id, const std::string& data) {
    Tag("8BIM");
    U16(id);
    U16(0);
    U32(uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) U8(0);
  }
  // Raw merged channels of w x h 8-bit samples, channel c filled with value[c].
  void RawMerged(int channels, int w, int h, const std::vector<uint8_t>& value) {
    U16(0);
    for (int c = 0; c < channels; ++c) b.insert(b.end(), size_t(w) * size_t(h), value[size_t(c)]);
  }
};

TEST(PsdReadHand, ZeroSizeResourceKeepsTheOnesAfterIt) {
  PsdBuilder f;
  f.Header(3, 2, 2, 8, psdRGB);
  f.U32(0);
  PsdBuilder res;
  res.Resource(1000, "");
  res.Resource(1060, "<xmp/>");
  f.U32(uint32_t(res.b.size()));
  f.b.insert(f.b.end(), res.b.begin(), res.b.end());
  f.U32(0);
  f.RawMerged(3, 2, 2, {10, 20, 30});
  TIEMemStream s(f.b.data(), int64_t(f.b.size()));
  TIOParamsVals p;
  LoadResult r = Load(s, p);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(p.XMP_Info(), "<xmp/>");
  EXPECT_EQ(p.DpiX(), 96);
  EXPECT_EQ(r.bitmap.Pixels_ie24RGB(1, 1), (TRGB{30, 20, 10}));
}

// A fourth channel is transparency only when the layer count says so; otherwise it is a saved
// selection or spot colour and the image stays opaque.
TEST(PsdReadHand, ExtraMergedChannelIsAlphaOnlyWithNegativeLayerCount) {
  for (int count : {0, 1, -1}) {
    SCOPED_TRACE(count);
    PsdBuilder f;
    f.Header(4, 2, 1, 8, psdRGB);
    f.U32(0);
    f.U32(0);
    if (count == 0) {
      f.U32(0);
    } else {
      // One layer with no pixels (so it is dropped) and no channels.
      PsdBuilder li;
      li.U16(uint16_t(int16_t(count)));
      for (int i = 0; i < 4; ++i) li.U32(0);
      li.U16(0);
      li.Tag("8BIM");
      li.Tag("norm");
      li.U32(0xFF000000u);
      li.U32(12);
      li.U32(0);
      li.U32(0);
      li.U32(0);  // empty name, padded
      li.U32(0);  // global layer mask info
      f.U32(uint32_t(li.b.size() + 4));
      f.U32(uint32_t(li.b.size()));
      f.b.insert(f.b.end(), li.b.begin(), li.b.end());
    }
    f.RawMerged(4, 2, 1, {1, 2, 3, 0});
    LoadResult r = LoadBytes(f.b);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bitmap.HasAlphaChannel(), count < 0);
  }
}

TEST(PsdReadHand, HeaderTestAndDamagedInputFailCleanly) {
  struct Case {
    int version, channels, depth, mode;
    bool valid;
  } cases[] = {{1, 3, 8, 3, true}, {2, 24, 16, 9, true}, {3, 3, 8, 3, false}, {1, 0, 8, 3, false},
               {1, 25, 8, 3, false}, {1, 3, 32, 3, false}, {1, 3, 8, 10, false}};
  for (const auto& c : cases) {
    PsdBuilder f;
    f.Header(c.channels, 4, 4, c.depth, c.mode, c.version);
    TIEMemStream s(f.b.data(), int64_t(f.b.size()));
    EXPECT_EQ(IsPsdStream(s), c.valid);
    EXPECT_EQ(s.Position(), 0);
  }
  // Sizes that the data cannot back are refused before anything is allocated.
  PsdBuilder huge;
  huge.Header(3, int(kPsbMaxSide), int(kPsbMaxSide), 8, psdRGB, 2);
  huge.U32(0);
  huge.U32(0);
  huge.b.insert(huge.b.end(), 8, 0);
  huge.U16(1);
  huge.b.insert(huge.b.end(), 64, 0);
  EXPECT_FALSE(LoadBytes(huge.b).ok);

  // Every truncation and a spread of byte flips of a layered file: no crash, no leak.
  TIOParamsVals p;
  TIEBitmap merged = Picture(30, 20);
  p.IPTC_Info().AddStringItem(2, 5, "x");
  auto good = Save(p, SampleLayers(), &merged);
  for (size_t n = 0; n < good.size(); n += 7) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + ptrdiff_t(n));
    LoadResult r = LoadBytes(cut, true, true);
    EXPECT_FALSE(r.ok && n < 26);
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    auto bad = good;
    for (int k = 0; k < 4; ++k) bad[26 + rng() % (bad.size() - 26)] ^= uint8_t(1u << (rng() % 8));
    LoadBytes(bad, true, true);
  }
}

// Through the front end: the descriptor is installed, ".psb" names save the large format, and
// what the front end loads equals what the reader gives.

TEST(PsdFrontEnd, ModuleContract) {
  const std::vector<TIEPixelFormat> formats = {ie1g, ie8g, ie8p, ie16g, ie24RGB, ie48RGB};
  formatcontract::CheckFormatContract({ioPSD, ".psd", formats, 0});
  formatcontract::CheckFormatContract({ioPSD, ".psb", formats, 0});
}

TEST(PsdFrontEnd, SaveByExtensionKeepsAlphaAndLoadsByContent) {
  TempDir dir;
  TIEBitmap rgba = Picture(40, 30);
  TIEBitmap& alpha = rgba.AlphaChannel();
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) alpha.ScanLine(y)[x] = uint8_t(x * 6);
  for (const char* ext : {".psd", ".psb"}) {
    SCOPED_TRACE(ext);
    const bool psb = std::string(ext) == ".psb";
    const fs::path f = dir.path() / (std::string("a") + ext);
    {
      TImageIO io;
      io.IEBitmap()->Assign(rgba);
      io.SaveToFile(f);
      ASSERT_FALSE(io.Aborting);
    }
    const auto bytes = ReadFileBytes(f);
    ASSERT_GE(bytes.size(), 26u);
    EXPECT_EQ(LoadBE16(&bytes[4]), psb ? 2 : 1);

    // A neutral name: the content decides.
    const fs::path g = dir.path() / "a.dat";
    WriteFileBytes(g, bytes);
    EXPECT_EQ(DetectFileType(g), ioPSD);
    for (const fs::path& name : {f, g}) {
      TImageIO io;
      ASSERT_TRUE(name == f ? io.LoadFromFile(name) : io.LoadFromFileAuto(name));
      EXPECT_EQ(io.Params().FileType, ioPSD);
      // The merged colours are stored blended over white, but the one full-size layer holds
      // them as they are: every pixel comes back exact, under low alpha too.
      ASSERT_EQ(io.IEBitmap()->PixelFormat(), rgba.PixelFormat());
      for (int y = 0; y < rgba.Height(); ++y)
        for (int x = 0; x < rgba.Width(); ++x)
          ASSERT_EQ(io.IEBitmap()->Pixels_ie24RGB(x, y), rgba.Pixels_ie24RGB(x, y)) << x << "," << y;
      ASSERT_TRUE(io.IEBitmap()->HasAlphaChannel());
      const TIEBitmap* a = io.IEBitmap()->AlphaChannelPtr();
      EXPECT_EQ(a->ScanLine(7)[13], 78);
      EXPECT_EQ(a->ScanLine(0)[0], 0);
    }

    // Stream saves take the flag as the record holds it.
    TImageIO io;
    io.IEBitmap()->Assign(rgba);
    io.Params().PSD_LargeDocumentFormat = psb;
    TMemoryStream m;
    io.SaveToStreamPSD(m);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(m.Bytes(), bytes);
    m.SetPosition(0);
    TImageIO back;
    ASSERT_TRUE(back.LoadFromStream(m));
    EXPECT_EQ(back.Params().FileType, ioPSD);
  }
}

TEST(PsdFrontEnd, CorpusLoadsAsTheReaderGivesAndParamsAgree) {
  auto files = CorpusFiles({".psd", ".psb"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  int loaded = 0, failed = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    TIEWideFileStream s(f, fmOpenRead);
    TIOParamsVals p;
    LoadResult direct = Load(s, p);

    TImageIO io;
    bool ok = false;
    EXPECT_NO_THROW(ok = io.LoadFromFile(f));
    EXPECT_EQ(ok, direct.ok);
    EXPECT_EQ(io.Aborting, !ok);
    if (!ok || !direct.ok) {
      ++failed;
      continue;
    }
    ++loaded;
    const TIEBitmap& got = *io.IEBitmap();
    ASSERT_EQ(got.Width(), direct.bitmap.Width());
    ASSERT_EQ(got.Height(), direct.bitmap.Height());
    EXPECT_EQ(Rgb(got), Rgb(direct.bitmap));
    EXPECT_EQ(got.HasAlphaChannel(), direct.bitmap.HasAlphaChannel());

    TImageIO params;
    params.ParamsFromFile(f);
    EXPECT_FALSE(params.Aborting);
    const TIOParamsVals& a = io.Params();
    const TIOParamsVals& b = params.Params();
    EXPECT_EQ(b.FileType, ioPSD);
    EXPECT_EQ(b.Width, a.Width);
    EXPECT_EQ(b.Height, a.Height);
    EXPECT_EQ(b.BitsPerSample, a.BitsPerSample);
    EXPECT_EQ(b.SamplesPerPixel, a.SamplesPerPixel);
    EXPECT_EQ(b.DpiX(), a.DpiX());
    EXPECT_EQ(b.XMP_Info(), a.XMP_Info());
  }
  std::printf("PSD corpus through the front end: %d loaded, %d failed cleanly\n", loaded, failed);
}

}  // namespace

// The merged image of a document with transparency stores its colours blended over white; they
// come back un-matted where alpha is partial, as ImageMagick gives them, and our own saves matte
// them again so that a round trip keeps them.
TEST(PsdReadHand, SemiTransparentMergedColoursAreUnmatted) {
  PsdBuilder f;
  f.Header(4, 3, 1, 8, psdRGB);
  f.U32(0);
  f.U32(0);
  PsdBuilder li;  // one empty layer: the negative count marks the merged alpha channel
  li.U16(uint16_t(int16_t(-1)));
  for (int i = 0; i < 4; ++i) li.U32(0);
  li.U16(0);
  li.Tag("8BIM");
  li.Tag("norm");
  li.U32(0xFF000000u);
  li.U32(12);
  li.U32(0);
  li.U32(0);
  li.U32(0);
  li.U32(0);
  f.U32(uint32_t(li.b.size() + 4));
  f.U32(uint32_t(li.b.size()));
  f.b.insert(f.b.end(), li.b.begin(), li.b.end());
  // Opaque (40, 80, 120), half-transparent (100, 20, 200) over white, and fully transparent.
  const uint8_t alpha[3] = {255, 128, 0};
  const uint8_t colour[3][3] = {{40, 80, 120}, {100, 20, 200}, {7, 7, 7}};
  f.U16(0);
  for (int c = 0; c < 3; ++c)
    for (int x = 0; x < 3; ++x)
      f.U8(uint8_t(std::lround(colour[x][c] * alpha[x] / 255.0 + 255.0 * (1 - alpha[x] / 255.0))));
  for (int x = 0; x < 3; ++x) f.U8(alpha[x]);

  LoadResult r = LoadBytes(f.b);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.bitmap.HasAlphaChannel());
  EXPECT_EQ(r.bitmap.Pixels_ie24RGB(0, 0), (TRGB{120, 80, 40}));
  const TRGB half = r.bitmap.Pixels_ie24RGB(1, 0);
  EXPECT_NEAR(half.r, 100, 1);
  EXPECT_NEAR(half.g, 20, 1);
  EXPECT_NEAR(half.b, 200, 1);
  EXPECT_EQ(r.bitmap.Pixels_ie24RGB(2, 0), (TRGB{255, 255, 255}));  // nothing to divide out

  // Saved and read again: the same colours.
  TIEBitmap again = LoadBytes(SaveMerged(r.bitmap)).bitmap;
  EXPECT_NEAR(again.Pixels_ie24RGB(1, 0).r, 100, 1);
  EXPECT_NEAR(again.Pixels_ie24RGB(1, 0).b, 200, 1);

  if (!HaveTool("convert")) GTEST_SKIP() << "no ImageMagick";
  TempDir dir;
  const fs::path file = WriteTemp(dir, "half.psd", f.b);
  auto m = testsupport::Run("convert " + Quote(file.string() + "[0]") + " -depth 8 rgba:- | od -An -tu1 -v");
  std::istringstream in(m.output);
  std::vector<int> v((std::istream_iterator<int>(in)), std::istream_iterator<int>());
  ASSERT_EQ(v.size(), 12u) << m.output;
  EXPECT_NEAR(v[4], half.r, 2);
  EXPECT_NEAR(v[5], half.g, 2);
  EXPECT_NEAR(v[6], half.b, 2);
}

TEST(PsdMetadata, ExifResourceIsKept) {
  TIEBitmap src = Picture(8, 6);
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Artist = "Photographer";
  p.EXIF_Make = "Maker";
  p.SetDpiX(150);
  p.SetDpiY(150);
  bool ok = false;
  const auto bytes = Save(p, {}, &src, &ok);
  ASSERT_TRUE(ok);
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  TIOParamsVals q;
  ASSERT_TRUE(Load(s, q).ok);
  EXPECT_TRUE(q.EXIF_HasEXIFData);
  EXPECT_EQ(q.EXIF_Artist, "Photographer");
  EXPECT_EQ(q.EXIF_Make, "Maker");
  EXPECT_EQ(q.DpiX(), 150);  // the resolution resource, not the EXIF block's resolution

  if (!HaveTool("exiftool")) GTEST_SKIP() << "no exiftool";
  TempDir dir;
  const fs::path f = WriteTemp(dir, "exif.psd", bytes);
  auto e = testsupport::Run("exiftool -s3 -IFD0:Artist -IFD0:Make " + Quote(f.string()));
  EXPECT_EQ(e.output, "Photographer\nMaker\n");
}

// ---- layers without pixels, ZIP channels, the front end's background ---------------------------

// Empty layers and group markers are part of the document: they come back from a save with their
// names, places and marks, and hold no pixels.
TEST(PsdLayers, EmptyLayersAndGroupMarkersRoundTrip) {
  auto layer = [](const char* name, int w, int h, int x, int y, int mark) {
    auto l = std::make_unique<TIELayer>();
    l->Name = name;
    if (w > 0) l->Bitmap = Picture(w, h);
    l->PosX = x;
    l->PosY = y;
    l->GroupMark = mark;
    return l;
  };
  TIELayerList L;
  L.push_back(layer("Background", 12, 9, 0, 0, 0));
  L.push_back(layer("</Layer group>", 0, 0, 0, 0, 3));
  L.push_back(layer("inside", 4, 3, 2, 5, 0));
  L.push_back(layer("empty", 0, 0, 7, 6, 0));
  L.push_back(layer("Group 1", 0, 0, 0, 0, 2));
  TIEBitmap merged = Picture(12, 9);
  TIOParamsVals p;
  bool ok = false;
  const auto bytes = Save(p, L, &merged, &ok);
  ASSERT_TRUE(ok);
  LoadResult back = LoadBytes(bytes, true, true);
  ASSERT_TRUE(back.ok);
  ASSERT_EQ(back.layers.size(), L.size());
  for (size_t i = 0; i < L.size(); ++i) {
    SCOPED_TRACE(L[i]->Name);
    const TIELayer& b = *back.layers[i];
    EXPECT_EQ(b.Name, L[i]->Name);
    EXPECT_EQ(b.GroupMark, L[i]->GroupMark);
    EXPECT_EQ(b.PosX, L[i]->PosX);
    EXPECT_EQ(b.PosY, L[i]->PosY);
    EXPECT_EQ(b.Bitmap.Width(), L[i]->Bitmap.Width());
    EXPECT_EQ(b.Bitmap.Height(), L[i]->Bitmap.Height());
  }
  EXPECT_TRUE(SamePixels(back.layers[2]->Bitmap, L[2]->Bitmap));

  // The layers as read go into a layered file whose images are files of another format: the
  // layers without pixels are kept (and stay empty) rather than failing the save.
  for (int32_t code : {int32_t(ioPNG), int32_t(ioJPEG), int32_t(ioBMP), kLayersDeflatedRaw}) {
    SCOPED_TRACE(code);
    TMemoryStream m;
    ASSERT_TRUE(LayersSaveToStream(m, back.layers, code));
    m.SetPosition(0);
    TIELayerList lyr;
    ASSERT_TRUE(LayersLoadFromStream(m, lyr));
    ASSERT_EQ(lyr.size(), L.size());
    for (size_t i = 0; i < L.size(); ++i) {
      EXPECT_EQ(lyr[i]->Name, L[i]->Name);
      EXPECT_EQ(lyr[i]->PosX, L[i]->PosX);
      EXPECT_EQ(lyr[i]->Bitmap.Width(), L[i]->Bitmap.Width());
      EXPECT_EQ(lyr[i]->Bitmap.Height(), L[i]->Bitmap.Height());
    }
    if (code != ioJPEG) EXPECT_TRUE(SamePixels(lyr[2]->Bitmap, L[2]->Bitmap));
  }

  // A document of group markers only still gives its merged image.
  TIELayerList marks;
  marks.push_back(layer("</Layer group>", 0, 0, 0, 0, 3));
  marks.push_back(layer("Group", 0, 0, 0, 0, 1));
  LoadResult m = LoadBytes(Save(p, marks, &merged), true, true);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.layers.size(), 2u);
  EXPECT_TRUE(SamePixels(m.bitmap, merged));
}

// Layer channels compressed with ZIP, with and without prediction, at 8 and 16 bits; a fill
// layer's inverted box (right of -1) is an empty layer rather than damage; a ZIP stream that
// cannot fill its channel is damage.
TEST(PsdReadHand, ZipLayerChannelsAndInvertedBoxes) {
  struct Case {
    int depth, compression;
    bool truncated;
  } cases[] = {{8, 2, false}, {8, 3, false}, {16, 2, false}, {16, 3, false}, {8, 3, true}};
  const int w = 5, h = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth * 10 + c.compression);
    const int bps = c.depth / 8;
    // Channel k: sample (x, y) = 40 * k + 7 * x + 11 * y (times 257 at 16 bits); alpha 200.
    auto channel = [&](int k) {
      std::vector<uint8_t> raw;
      for (int y = 0; y < h; ++y) {
        std::vector<uint16_t> row;
        for (int x = 0; x < w; ++x) row.push_back(uint16_t((k < 0 ? 200 : 40 * k + 7 * x + 11 * y) * (bps == 2 ? 257 : 1)));
        for (int x = w - 1; x > 0 && c.compression == 3; --x) row[size_t(x)] = uint16_t(row[size_t(x)] - row[size_t(x) - 1]);
        for (uint16_t v : row) {
          if (bps == 2) raw.push_back(uint8_t(v >> 8));
          raw.push_back(uint8_t(v));
        }
      }
      uLongf n = compressBound(uLong(raw.size()));
      std::vector<uint8_t> z(n);
      compress(z.data(), &n, raw.data(), uLong(raw.size()));
      z.resize(c.truncated ? n / 2 : n);
      z.insert(z.begin(), {0, uint8_t(c.compression)});
      return z;
    };
    const std::vector<int> ids = {-1, 0, 1, 2};
    std::vector<std::vector<uint8_t>> data;
    for (int id : ids) data.push_back(channel(id));
    PsdBuilder li;
    li.U16(2);
    auto record = [&](int32_t top, int32_t left, int32_t bottom, int32_t right, const std::vector<uint32_t>& lengths,
                      const char* name) {
      for (int32_t v : {top, left, bottom, right}) li.U32(uint32_t(v));
      li.U16(uint16_t(ids.size()));
      for (size_t i = 0; i < ids.size(); ++i) {
        li.U16(uint16_t(int16_t(ids[i])));
        li.U32(lengths[i]);
      }
      li.Tag("8BIM");
      li.Tag("norm");
      li.U32(0xFF000000u);
      const size_t n = std::strlen(name), block = (n + 1 + 3) / 4 * 4;  // the name padded to 4
      li.U32(uint32_t(8 + block));
      li.U32(0);
      li.U32(0);
      li.U8(uint8_t(n));
      li.b.insert(li.b.end(), name, name + n);
      li.b.insert(li.b.end(), block - n - 1, 0);
    };
    record(0, 0, 0, -1, {2, 2, 2, 2}, "Fill");
    std::vector<uint32_t> lengths;
    for (const auto& d : data) lengths.push_back(uint32_t(d.size()));
    record(1, 2, 1 + h, 2 + w, lengths, "Zip");
    li.b.insert(li.b.end(), 8, 0);  // the Fill layer's empty channels: raw, no rows
    for (const auto& d : data) li.b.insert(li.b.end(), d.begin(), d.end());
    PsdBuilder f;
    f.Header(3, 8, 6, c.depth, psdRGB);
    f.U32(0);
    f.U32(0);
    f.U32(uint32_t(li.b.size() + 8));
    f.U32(uint32_t(li.b.size()));
    f.b.insert(f.b.end(), li.b.begin(), li.b.end());
    f.U32(0);
    f.U16(0);
    f.b.insert(f.b.end(), size_t(3 * 8 * 6 * bps), 0);
    LoadResult r = LoadBytes(f.b, true, true);
    ASSERT_EQ(r.ok, !c.truncated);
    if (c.truncated) continue;
    ASSERT_EQ(r.layers.size(), 2u);
    EXPECT_EQ(r.layers[0]->Name, "Fill");
    EXPECT_TRUE(r.layers[0]->Bitmap.IsEmpty());
    const TIELayer& z = *r.layers[1];
    EXPECT_EQ(z.Name, "Zip");
    EXPECT_EQ(z.PosX, 2);
    EXPECT_EQ(z.PosY, 1);
    ASSERT_EQ(z.Bitmap.Width(), w);
    ASSERT_EQ(z.Bitmap.Height(), h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(z.Bitmap.GetPixelRGB(x, y),
                  (TRGB{uint8_t(80 + 7 * x + 11 * y), uint8_t(40 + 7 * x + 11 * y), uint8_t(7 * x + 11 * y)}))
            << x << "," << y;
    ASSERT_TRUE(z.Bitmap.HasAlphaChannel());
    EXPECT_EQ(z.Bitmap.AlphaChannelPtr()->ScanLine(2)[4], 200);
  }
}
