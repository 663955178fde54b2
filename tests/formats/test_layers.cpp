// The layered-image file: every layer and its attributes round-trip in each storage form, the
// stored bytes are what peers read (zlib-flate, pngcheck, ImageMagick), older versions keep
// defaults, and damaged files fail without touching the caller's layers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "format_contract.h"
#include "formats/layers/layers.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/byteorder.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Saves small layer lists to memory, then checks them by loading them back and by picking the
// bytes apart at offsets worked out by hand. Composition() supplies the layers, SaveBytes() writes
// them, ImagePositions() finds each stored image, and the two Expect helpers compare attributes
// and pixels. The offsets rest on a 25-byte header, then all the records, then the images, with
// each record ending in a 64-bit absolute image position. A change to the record layout must
// therefore be carried into ImagePositions() and into the offsets of the damage test. The fixture
// keeps the imaging library initialised around each test.
class LayersFile : public ::testing::Test {
protected:
  void SetUp() override { ImageIOInitialize(); }
  // GoogleTest runs this even when a fatal assertion or a skip leaves the test body early, so
  // initialisation and finalisation stay paired.
  void TearDown() override { ImageIOFinalize(); }
};

// The picture is filled as 24-bit RGB because the pixel accessor is for that format, and converted
// only afterwards. The casts wrap modulo 256: at x = 37 red is 259, stored as 3, so wide pictures
// repeat their ramp.
TIEBitmap Gradient(int w, int h, TIEPixelFormat pf) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 7), uint8_t(y * 11), uint8_t(x * y)};
  if (pf != ie24RGB) b.ConvertToPixelFormat(pf);
  return b;
}

// Three layers that differ in everything the file keeps.
TIELayerList Composition() {
  TIELayerList l;
  // The returned raw pointer stays valid while later layers are added: growing the list moves the
  // owning pointers, not the layers they own.
  auto add = [&](TIEBitmap b) {
    l.push_back(std::make_unique<TIELayer>());
    l.back()->Bitmap = std::move(b);
    return l.back().get();
  };
  TIELayer* bg = add(Gradient(40, 30, ie24RGB));
  bg->Name = "Background";
  TIELayer* top = add(Gradient(13, 9, ie24RGB));
  // A negative coordinate shows that positions are stored signed.
  top->PosX = -5;
  top->PosY = 17;
  top->Name = "Top \xE9";  // 8-bit name bytes stay as they are
  // 0.25 here and the magnifier rate 3.5 are exact in binary, so the attribute check can compare
  // them with plain equality.
  top->Opacity = 0.25;
  top->Transparency = 64;
  top->Visible = false;
  top->VisibleBox = true;
  top->Locked = true;
  top->Cropped = true;
  top->Selectable = false;
  top->DrawOuter = true;
  top->Magnify = {true, 3.5, 2, 1};
  top->Operation = 4;
  top->ResizedWidth = 26;
  top->ResizedHeight = 18;
  top->ResampleFilter = rfLanczos3;
  top->UseResampleFilter = true;
  // The zero in the middle and the 255 show that user data is stored by its length, not ended at a
  // zero byte.
  top->UserData = {1, 2, 0, 255};
  // The alpha plane is filled after the bitmap has moved into the layer. Its largest value is 12 *
  // 20 + 8 = 248, so nothing wraps and every sample in a row differs.
  TIEBitmap& a = top->Bitmap.AlphaChannel();
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) a.ScanLine(y)[x] = uint8_t(x * 20 + y);
  TIELayer* mask = add(Gradient(11, 7, ie8g));
  mask->IsMask = true;
  mask->PosX = 3;
  return l;
}

// Non-fatal checks let one run report every attribute that differs. Pixels are left to
// ExpectSamePixels().
void ExpectSameAttributes(const TIELayer& a, const TIELayer& b) {
  EXPECT_EQ(a.PosX, b.PosX);
  EXPECT_EQ(a.PosY, b.PosY);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Opacity, b.Opacity);
  EXPECT_EQ(a.Transparency, b.Transparency);
  EXPECT_EQ(a.Visible, b.Visible);
  EXPECT_EQ(a.VisibleBox, b.VisibleBox);
  EXPECT_EQ(a.Locked, b.Locked);
  EXPECT_EQ(a.Cropped, b.Cropped);
  EXPECT_EQ(a.Selectable, b.Selectable);
  EXPECT_EQ(a.DrawOuter, b.DrawOuter);
  EXPECT_EQ(a.IsMask, b.IsMask);
  EXPECT_EQ(a.Magnify.Enabled, b.Magnify.Enabled);
  EXPECT_EQ(a.Magnify.Rate, b.Magnify.Rate);
  EXPECT_EQ(a.Magnify.Style, b.Magnify.Style);
  EXPECT_EQ(a.Magnify.Source, b.Magnify.Source);
  EXPECT_EQ(a.Operation, b.Operation);
  EXPECT_EQ(a.ResizedWidth, b.ResizedWidth);
  EXPECT_EQ(a.ResizedHeight, b.ResizedHeight);
  EXPECT_EQ(a.ResampleFilter, b.ResampleFilter);
  EXPECT_EQ(a.UseResampleFilter, b.UseResampleFilter);
  EXPECT_EQ(a.UserData, b.UserData);
}

// Every row byte the pixel format uses, and the alpha channel.
void ExpectSamePixels(const TIEBitmap& a, const TIEBitmap& b) {
  // Format and size must agree before any row is read, or the comparisons below could run past the
  // smaller bitmap. A fatal failure returns from this helper only; the calling test carries on.
  ASSERT_EQ(a.PixelFormat(), b.PixelFormat());
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  // Rounds the row's bits up to whole bytes and leaves alignment padding out: 19 pixels at 1 bit
  // give (19 + 7) / 8 = 3 bytes, at 24 bits 57. Two bitmaps with different row alignment can thus
  // still compare equal.
  const size_t used = (size_t(a.Width()) * size_t(a.BitCount()) + 7) / 8;
  for (int y = 0; y < a.Height(); ++y) ASSERT_EQ(std::memcmp(a.ScanLine(y), b.ScanLine(y), used), 0) << "row " << y;
  ASSERT_EQ(a.HasAlphaChannel(), b.HasAlphaChannel());
  if (a.HasAlphaChannel()) {
    for (int y = 0; y < a.Height(); ++y)
      ASSERT_EQ(std::memcmp(a.AlphaChannelPtr()->ScanLine(y), b.AlphaChannelPtr()->ScanLine(y), size_t(a.Width())), 0);
  }
  // Only the entries in use count; the rest of the palette may differ.
  if (a.PixelFormat() == ie8p) {
    for (int i = 0; i < a.PaletteUsed(); ++i) EXPECT_EQ(a.Palette()[i], b.Palette()[i]);
  }
}

std::vector<uint8_t> SaveBytes(const TIELayerList& l, int32_t code, bool expectOk = true) {
  TMemoryStream m;
  // The check is non-fatal because GoogleTest's fatal assertions need a function returning void.
  // With expectOk false, callers ignore the returned bytes.
  EXPECT_EQ(LayersSaveToStream(m, l, code), expectOk);
  return m.Bytes();
}

// Reads four bytes with no bounds check, so the caller must know that at + 4 lies within the data.
int32_t I32At(const std::vector<uint8_t>& b, size_t at) { return int32_t(LoadLE32(b.data() + at)); }

// Image positions from the records of a file written with version 7 (all records as
// Composition() makes them: the image position closes each record).
std::vector<uint64_t> ImagePositions(const TIELayerList& l, const std::vector<uint8_t>& b) {
  std::vector<uint64_t> out;
  size_t at = kLayersHeaderSize;
  for (const auto& layer : l) {
    // The terms follow the stored field order; only the name and user data vary in length, each
    // behind a 4-byte count. The fixed part before the position is 57 bytes, so with "Background"
    // and no user data the first position sits at 25 + 57 + 10 = 92. The list must be the one that
    // was saved, since its lengths drive the walk.
    at += 1 + 1 + 4 + 8 + 4 + 4 + 1 + 1 + 1 + 8 + 1 + 1 + 1 + 4 + 4 + 1 + 1 + 4 + layer->Name.size() + 4 +
          layer->UserData.size() + 1 + 1 + 1;
    // The position is stored low half first and joined as 64 bits.
    out.push_back(uint64_t(LoadLE32(b.data() + at + 4)) << 32 | LoadLE32(b.data() + at));
    at += 8;
  }
  return out;
}

TEST_F(LayersFile, RawFormsKeepEveryLayerBitForBit) {
  const TIELayerList src = Composition();
  for (int32_t code : {kLayersDeflatedRaw, kLayersPlainRaw}) {
    SCOPED_TRACE(code);
    const std::vector<uint8_t> bytes = SaveBytes(src, code);
    ASSERT_EQ(std::memcmp(bytes.data(), "BRIMOVALAYERS", 13), 0);
    // The header holds the 13-byte tag, then the version at 13, the storage code at 17 and the
    // layer count at 21.
    EXPECT_EQ(I32At(bytes, 13), 7);
    EXPECT_EQ(I32At(bytes, 17), code);
    EXPECT_EQ(I32At(bytes, 21), 3);
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    EXPECT_TRUE(IsLayersStream(s));
    // Detection must put the stream back where it was, because the load below goes on with the
    // same stream.
    EXPECT_EQ(s.Position(), 0);
    TIELayerList back;
    ASSERT_TRUE(LayersLoadFromStream(s, back));
    ASSERT_EQ(back.size(), src.size());
    for (size_t i = 0; i < src.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectSameAttributes(*src[i], *back[i]);
      ExpectSamePixels(src[i]->Bitmap, back[i]->Bitmap);
    }
  }
}

TEST_F(LayersFile, RawFormKeepsEveryPixelFormat) {
  // The odd width of 19 leaves partly filled bytes at 1 bit and row lengths that are not a
  // multiple of four at 24 bits, where mistakes in row size show up.
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB}) {
    SCOPED_TRACE(int(pf));
    TIEBitmap b = Gradient(19, 5, pf);
    b.BlackValue = 3;
    b.WhiteValue = 200;
    // The same bitmap is realigned in place, so the second pass also covers a bitmap whose rows
    // were laid out anew.
    for (int alignment : {32, 8}) {
      b.SetBitAlignment(alignment);
      std::vector<uint8_t> raw;
      SaveRAWToBufferOrStream(b, raw);
      ASSERT_EQ(std::memcmp(raw.data(), "TIEBITMAPRAW", 12), 0);
      TIEBitmap back;
      ASSERT_TRUE(LoadRAWFromBufferOrStream(back, raw.data(), raw.size()));
      EXPECT_EQ(back.BitAlignment(), alignment);
      EXPECT_EQ(back.BlackValue, 3);
      EXPECT_EQ(back.WhiteValue, 200);
      ExpectSamePixels(b, back);
    }
  }
}

TEST_F(LayersFile, RawFormRefusesAWrongTagOrNegativeVersionAndShortData) {
  std::vector<uint8_t> raw;
  SaveRAWToBufferOrStream(Gradient(4, 4, ie24RGB), raw);
  TIEBitmap keep = Gradient(2, 2, ie8g);
  auto refused = [&](std::vector<uint8_t> bytes) {
    // Each attempt starts from a fresh copy of the kept bitmap, so one refused load cannot affect
    // the next check.
    TIEBitmap b = keep;
    const bool ok = LoadRAWFromBufferOrStream(b, bytes.data(), bytes.size());
    ExpectSamePixels(keep, b);  // unchanged
    return !ok;
  };
  std::vector<uint8_t> tag = raw;
  tag[0] = 'X';
  EXPECT_TRUE(refused(tag));
  std::vector<uint8_t> version = raw;
  // The version follows the 12-byte tag directly.
  StoreLE32(version.data() + 12, uint32_t(-1));
  EXPECT_TRUE(refused(version));
  // Prefixes of 0, 7, 14 and so on bytes, starting with an empty buffer. The bound keeps the
  // complete form, which would load, out of the loop.
  for (size_t n = 0; n < raw.size(); n += 7) EXPECT_TRUE(refused(std::vector<uint8_t>(raw.begin(), raw.begin() + n)));
  std::vector<uint8_t> huge = raw;  // a size the few bytes that follow cannot hold
  // 60000 * 60000 is 3.6 billion pixels, more than a signed 32-bit integer holds, so the refusal
  // also depends on the size being worked out without overflow.
  StoreLE32(huge.data() + 20, 60000);
  StoreLE32(huge.data() + 24, 60000);
  EXPECT_TRUE(refused(huge));
}

TEST_F(LayersFile, TiffIsStoredAsPngFilesThatPeersRead) {
  const TIELayerList src = Composition();
  const std::vector<uint8_t> bytes = SaveBytes(src, ioTIFF);
  // The header names the format actually written, not the one asked for, since a reader picks its
  // decoder from this code.
  EXPECT_EQ(I32At(bytes, 17), ioPNG);
  TIELayerList back;
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  ASSERT_TRUE(LayersLoadFromStream(s, back));
  ASSERT_EQ(back.size(), 3u);
  ExpectSameAttributes(*src[1], *back[1]);
  ExpectSamePixels(src[0]->Bitmap, back[0]->Bitmap);
  ExpectSamePixels(src[1]->Bitmap, back[1]->Bitmap);  // alpha kept by PNG
  // The mask layer is read in its own pixel format.
  ExpectSamePixels(src[2]->Bitmap, back[2]->Bitmap);

  const std::vector<uint64_t> at = ImagePositions(src, bytes);
  ASSERT_EQ(at.size(), 3u);
  // The skip comes after the in-memory checks, so those run on machines without the tool too.
  if (!HaveTool("pngcheck")) GTEST_SKIP() << "pngcheck not installed";
  TempDir d;
  for (size_t i = 0; i < at.size(); ++i) {
    // Images lie back to back in layer order, so each ends where the next begins and the last ends
    // with the data. PNG images have no length in front, so the slice is a complete file.
    const size_t end = i + 1 < at.size() ? size_t(at[i + 1]) : bytes.size();
    const fs::path f = d / ("l" + std::to_string(i) + ".png");
    WriteFileBytes(f, std::vector<uint8_t>(bytes.begin() + long(at[i]), bytes.begin() + long(end)));
    const CommandResult r = testsupport::Run("pngcheck " + Quote(f.string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
}

TEST_F(LayersFile, DeflatedLayerIsAZlibStreamOfTheRawForm) {
  if (!HaveTool("zlib-flate")) GTEST_SKIP() << "zlib-flate not installed";
  const TIELayerList src = Composition();
  const std::vector<uint8_t> bytes = SaveBytes(src, kLayersDeflatedRaw);
  // Layer 1 is the one with an alpha channel, so the comparison covers the alpha data within the
  // raw form as well.
  const uint64_t at = ImagePositions(src, bytes)[1];
  const uint32_t size = LoadLE32(bytes.data() + at);
  // The deflated form starts with a 4-byte length that is not part of the zlib stream. Its end is
  // checked first, because the slice below would otherwise read past the buffer.
  ASSERT_LE(at + 4 + size, bytes.size());
  TempDir d;
  WriteFileBytes(d / "l1.z", std::vector<uint8_t>(bytes.begin() + long(at + 4), bytes.begin() + long(at + 4 + size)));
  const CommandResult r = testsupport::Run("zlib-flate -uncompress < " + Quote((d / "l1.z").string()) + " > " +
                              Quote((d / "l1.raw").string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<uint8_t> raw;
  SaveRAWToBufferOrStream(src[1]->Bitmap, raw);
  EXPECT_EQ(ReadFileBytes(d / "l1.raw"), raw);
}

TEST_F(LayersFile, JpegLayersFollowThePixelFormatRule) {
  if (!HaveTool("identify")) GTEST_SKIP() << "ImageMagick not installed";
  TIELayerList src;
  for (TIEPixelFormat pf : {ie8g, ie24RGB}) {
    src.push_back(std::make_unique<TIELayer>());
    src.back()->Bitmap = Gradient(24, 16, pf);
  }
  const std::vector<uint8_t> bytes = SaveBytes(src, ioJPEG);
  const std::vector<uint64_t> at = ImagePositions(src, bytes);
  TempDir d;
  // Grey must stay single-channel grey and RGB must stay colour; the entries follow the order in
  // which the layers were added.
  const char* expected[] = {"Gray", "sRGB"};
  for (size_t i = 0; i < 2; ++i) {
    const size_t end = i + 1 < at.size() ? size_t(at[i + 1]) : bytes.size();
    const fs::path f = d / ("l" + std::to_string(i) + ".jpg");
    WriteFileBytes(f, std::vector<uint8_t>(bytes.begin() + long(at[i]), bytes.begin() + long(end)));
    const CommandResult r = testsupport::Run("identify -format %[colorspace] " + Quote(f.string()));
    EXPECT_EQ(r.output, expected[i]);
  }
  TIELayerList back;
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  ASSERT_TRUE(LayersLoadFromStream(s, back));
  // Only the size is compared, as JPEG does not keep samples exactly.
  EXPECT_EQ(back[1]->Bitmap.Width(), 24);
}

TEST_F(LayersFile, SaveRefusesWhatCouldNotBeReadBack) {
  const TIELayerList src = Composition();
  for (int32_t code : std::initializer_list<int32_t>{0, ioPS, ioPDF, ioLYR, ioWMF, ioBMPRAW, 99, -3}) {
    SCOPED_TRACE(code);
    SaveBytes(src, code, false);
  }
  // An empty list is refused too, matching the loader, which rejects a layer count of zero.
  SaveBytes(TIELayerList(), kLayersDeflatedRaw, false);
  // A failed file save leaves the old file as it was.
  TempDir d;
  const fs::path f = d / "a.lyr";
  WriteFileBytes(f, {1, 2, 3});
  EXPECT_FALSE(LayersSaveToFile(f, src, ioPS));
  EXPECT_EQ(ReadFileBytes(f), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(LayersSaveToFile(f, src, kLayersPlainRaw));
  TIELayerList back;
  EXPECT_TRUE(LayersLoadFromFile(f, back));
  EXPECT_EQ(back.size(), 3u);
  // One directory entry means that neither the failed save nor the successful one left a temporary
  // file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

// A version-2 file written by hand: no opacity, magnifier source, resample settings, name, user
// data, mask, selectable or outer-frame fields.
TEST_F(LayersFile, OldVersionsKeepDefaultsForFieldsTheyLack) {
  std::vector<uint8_t> raw;
  SaveRAWToBufferOrStream(Gradient(5, 3, ie24RGB), raw);
  std::vector<uint8_t> f(13);
  std::memcpy(f.data(), "BRIMOVALAYERS", 13);
  auto i32 = [&](int32_t v) {
    uint8_t t[4];
    StoreLE32(t, uint32_t(v));
    f.insert(f.end(), t, t + 4);
  };
  // Writes the double's bit pattern low word first: 4.0 is 0x4010000000000000, so the words are 0
  // and then 0x40100000.
  auto f64 = [&](double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    i32(int32_t(uint32_t(u)));
    i32(int32_t(uint32_t(u >> 32)));
  };
  i32(2);
  i32(kLayersPlainRaw);
  i32(1);
  f.push_back(1);  // Visible
  f.push_back(0);  // VisibleBox
  i32(128);        // Transparency
  i32(7);          // PosX
  i32(-8);         // PosY
  f.insert(f.end(), {0, 1, 1});  // Cropped, Locked, magnifier on
  f64(4.0);
  f.push_back(3);  // magnifier style
  f.push_back(2);  // operation
  i32(0);
  i32(0);
  // The image position is not known until the record is complete, so both halves go in as zero and
  // the low one is patched afterwards. The slot is at 25 + 35 = 60 and the image starts at 68; the
  // high half stays zero.
  const size_t slot = f.size();
  i32(0);
  i32(0);
  StoreLE32(f.data() + slot, uint32_t(f.size()));
  i32(int32_t(raw.size()));
  f.insert(f.end(), raw.begin(), raw.end());

  TIEMemStream s(f.data(), int64_t(f.size()));
  TIELayerList back;
  ASSERT_TRUE(LayersLoadFromStream(s, back));
  ASSERT_EQ(back.size(), 1u);
  const TIELayer& l = *back[0];
  // Expected values come from a newly built layer rather than from constants, so the test follows
  // any change to the defaults.
  const TIELayer defaults;
  EXPECT_EQ(l.Transparency, 128);
  EXPECT_EQ(l.PosX, 7);
  EXPECT_EQ(l.PosY, -8);
  EXPECT_TRUE(l.Locked);
  EXPECT_EQ(l.Magnify.Rate, 4.0);
  EXPECT_EQ(l.Magnify.Style, 3);
  EXPECT_EQ(l.Operation, 2);
  EXPECT_EQ(l.Opacity, defaults.Opacity);
  EXPECT_EQ(l.Magnify.Source, defaults.Magnify.Source);
  EXPECT_EQ(l.Name, defaults.Name);
  EXPECT_EQ(l.Selectable, defaults.Selectable);
  EXPECT_EQ(l.ResampleFilter, defaults.ResampleFilter);
  EXPECT_EQ(l.Bitmap.Width(), 5);
}

TEST_F(LayersFile, DamagedFilesFailAndLeaveTheLayersAlone) {
  const TIELayerList src = Composition();
  const std::vector<uint8_t> good = SaveBytes(src, kLayersDeflatedRaw);
  const std::vector<uint8_t> plain = SaveBytes(src, kLayersPlainRaw);
  // Passes only if the load reports failure and the caller's single named layer is still there.
  // The loader must therefore hand over its layers only after the last one has been read.
  auto fails = [&](const std::vector<uint8_t>& bytes) {
    TIELayerList mine;
    mine.push_back(std::make_unique<TIELayer>());
    mine[0]->Name = "mine";
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    const bool ok = LayersLoadFromStream(s, mine);
    return !ok && mine.size() == 1 && mine[0]->Name == "mine";
  };
  // Every truncation.
  for (size_t n = 0; n < good.size(); n += (n < 400 ? 1 : 97))
    EXPECT_TRUE(fails(std::vector<uint8_t>(good.begin(), good.begin() + long(n)))) << n;
  for (size_t n = 0; n < plain.size(); n += 53)
    EXPECT_TRUE(fails(std::vector<uint8_t>(plain.begin(), plain.begin() + long(n)))) << n;

  // The 46 bytes of fixed fields before the name length put it at 25 + 46 = 71 for the first
  // layer.
  const size_t nameLenAt = kLayersHeaderSize + 1 + 1 + 4 + 8 + 4 + 4 + 1 + 1 + 1 + 8 + 1 + 1 + 1 + 4 + 4 + 1 + 1;
  const uint64_t firstImage = ImagePositions(src, good)[0];
  // Each patch overwrites four bytes, little-endian, at an absolute offset.
  struct Patch {
    const char* what;
    size_t at;
    uint32_t value;
  } patches[] = {
      {"another magic", 0, 0x4D495258},
      {"version 0", 13, 0},
      {"storage code of a write-only format", 17, uint32_t(ioPS)},
      {"storage code of this format", 17, uint32_t(ioLYR)},
      {"no layers", 21, 0},
      {"more layers than bytes", 21, 0x7FFFFFFF},
      {"negative name length", nameLenAt, 0xFFFFFFFF},
      {"name longer than the file", nameLenAt, 0x10000000},
      {"image size beyond the file", size_t(firstImage), 0xFFFFFF00},
      {"zlib data damaged", size_t(firstImage) + 4 + 2, 0},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.what);
    // Every patch goes onto a fresh copy, so each failure comes from one damaged field alone.
    std::vector<uint8_t> bad = good;
    StoreLE32(bad.data() + p.at, p.value);
    EXPECT_TRUE(fails(bad));
  }
  // Image positions past the end, low and high halves.
  const size_t slot0 = size_t(nameLenAt + 4 + src[0]->Name.size() + 4 + src[0]->UserData.size() + 3);
  for (uint32_t half : {0u, 1u}) {
    std::vector<uint8_t> bad = good;
    // The low half is set to the file size, the first offset with nothing to read. Setting the
    // high half to 1 moves the position 4 GiB further on, which a reader ignoring that half would
    // miss.
    StoreLE32(bad.data() + slot0 + 4 * half, half ? 1u : uint32_t(good.size()));
    EXPECT_TRUE(fails(bad));
  }
  // A raw form whose own tag is wrong fails the load (not a success with an empty layer).
  std::vector<uint8_t> badTag = plain;
  // The + 4 steps over the length to the tag's first byte. The third layer is chosen, so two good
  // layers have already been read when the failure comes.
  badTag[size_t(ImagePositions(src, plain)[2]) + 4] = 'X';
  EXPECT_TRUE(fails(badTag));

  std::vector<uint8_t> v0 = good;
  StoreLE32(v0.data() + 13, 0);
  TIEMemStream s0(v0.data(), int64_t(v0.size()));
  EXPECT_FALSE(IsLayersStream(s0));
  // 24 bytes is one short of the header, so the tag is whole but the layer count is cut off.
  TIEMemStream shortStream(good.data(), 24);
  EXPECT_FALSE(IsLayersStream(shortStream));
}

TEST_F(LayersFile, ImageBeyondFourGigabytesIsFoundByItsFullPosition) {
  const TIELayerList src = Composition();
  std::vector<uint8_t> bytes = SaveBytes(src, kLayersPlainRaw);
  const std::vector<uint64_t> at = ImagePositions(src, bytes);
  // The low half of this position is 4096 and the high half 1, so a loader that dropped the high
  // half would read at 4096, where the mask image does not start.
  const uint64_t far = (uint64_t(1) << 32) + 4096;
  const std::vector<uint8_t> image(bytes.begin() + long(at[2]), bytes.end());
  // Point the last layer's record at `far` (its slot ends right before the first image).
  const size_t slot = size_t(at[0]) - 8;
  StoreLE32(bytes.data() + slot, uint32_t(far));
  StoreLE32(bytes.data() + slot + 4, uint32_t(far >> 32));
  TempDir d;
  const fs::path f = d / "far.lyr";
  {
    std::ofstream o(f, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Seeking past the end before writing leaves a gap that many file systems store without using
    // disk space.
    o.seekp(std::streamoff(far));
    o.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!o) GTEST_SKIP() << "no room for a sparse file of 4 GiB here";
  }
  TIELayerList back;
  ASSERT_TRUE(LayersLoadFromFile(f, back));
  ExpectSamePixels(src[2]->Bitmap, back[2]->Bitmap);
}

TEST_F(LayersFile, FrontEndLoadsALayerByIndexWithItsAlpha) {
  const TIELayerList src = Composition();
  TempDir d;
  const fs::path f = d / "three.lyr";
  ASSERT_TRUE(LayersSaveToFile(f, src, kLayersDeflatedRaw));
  EXPECT_EQ(FileFrameCount(f), 3);
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(f));
  EXPECT_EQ(io.Params().FileType, ioLYR);
  EXPECT_EQ(io.Params().ImageCount(), 3);
  EXPECT_EQ(io.IEBitmap()->Width(), 40);
  // Indexes count from zero: 1 selects the second layer, and 3, one past the last of three, must
  // fail below.
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.LoadFromFileFormat(f, ioLYR));
  ExpectSamePixels(src[1]->Bitmap, *io.IEBitmap());
  io.Params().SetImageIndex(3);
  EXPECT_FALSE(io.LoadFromFileFormat(f, ioLYR));
  EXPECT_TRUE(io.Aborting);
  // Detection by content, also without the extension.
  fs::copy_file(f, d / "three.bin");
  EXPECT_EQ(DetectFileType(d / "three.bin"), ioLYR);
}

TEST_F(LayersFile, Contract) {
  // The tolerance of 0 demands exact samples in each listed format.
  formatcontract::CheckFormatContract({ioLYR, ".lyr", {ie1g, ie8g, ie8p, ie16g, ie24RGB, ie48RGB}, 0});
}

}  // namespace
