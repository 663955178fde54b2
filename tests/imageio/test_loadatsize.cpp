// Loading at a target size (JPEG DCT scaling checked against djpeg on the same file) and the
// picture classes with their stored form.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/loadatsize.h"
#include "imageio/params.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Fixture that gives the tests one shared 4000 x 3000 JPEG, built once per suite because making it
// is slow next to loading it. The tests only read big_; the files they write go into the same
// directory under other names, so no test depends on what another left behind.
class LoadAtSize : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ImageIOInitialize();
    dir_ = new TempDir;
    big_ = dir_->path() / "big.jpg";
    // Made by a peer so that the fixture is an ordinary camera-like file, not our own encoder's.
    if (HaveTool("convert")) {
      testsupport::Run("convert -size 4000x3000 plasma:fractal -seed 7 -quality 90 " + Quote(big_.string()));
    }
    // Testing for the file rather than for the tool also covers a convert that ran and failed; our
    // own encoder then makes the picture.
    if (!fs::exists(big_)) {
      TIEBitmap b(4000, 3000, ie24RGB);
      for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x), uint8_t(y), uint8_t(x ^ y)};
      TImageIO io;
      io.IEBitmap()->Assign(b);
      io.SaveToFileJpeg(big_);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    ImageIOFinalize();
  }
  static TempDir* dir_;
  static fs::path big_;
};
TempDir* LoadAtSize::dir_ = nullptr;
fs::path LoadAtSize::big_;

// Our ie24RGB (B,G,R) rows against a PPM's R,G,B samples.
bool SamePixels(const TIEBitmap& b, const Pnm& ref) {
  // The size and channel checks must come first: the loops below index the reference by the
  // bitmap's dimensions and three samples a pixel, and would run past its data otherwise.
  if (b.Width() != ref.width || b.Height() != ref.height || ref.channels != 3 || b.PixelFormat() != ie24RGB)
    return false;
  for (int y = 0; y < b.Height(); ++y) {
    // The bitmap is asked for each row's address, so its row stride does not matter, while the PPM
    // rows are taken as packed, width * 3 bytes each.
    const uint8_t* row = b.ScanLine(y);
    const uint8_t* r = ref.data.data() + size_t(y) * size_t(ref.width) * 3;
    for (int x = 0; x < b.Width(); ++x)
      if (row[3 * x] != r[3 * x + 2] || row[3 * x + 1] != r[3 * x + 1] || row[3 * x + 2] != r[3 * x]) return false;
  }
  return true;
}

}  // namespace

TEST_F(LoadAtSize, JpegDecodesAtTheDivisorAndDctThatDjpegUsesForTheTarget) {
  // The divisor is the largest of 8, 4 and 2 that still covers the target. 1/8 gives 500 x 375,
  // enough for 500 x 333; 600 is wider than 500, so 1/4 gives 1000 x 750; 1200 is wider than 1000,
  // so 1/2 gives 2000 x 1500. The DCT depends on width plus height: 168 + 100 = 268, 300 + 200 =
  // 500.
  struct Case {
    int w, h;
    int scale;
    const char* dct;  // djpeg's name of the DCT the target size calls for
  } cases[] = {
      {168, 100, 8, "fast"},  // 268 < 500: fast DCT
      {300, 200, 8, "int"},   // 500 is not below 500
      {500, 333, 8, "int"},
      {600, 400, 4, "int"},
      {1200, 900, 2, "int"},
  };
  const bool peer = HaveTool("djpeg");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    TIEBitmap b;
    ASSERT_TRUE(LoadBitmapForSize(b, big_, c.w, c.h, false));
    EXPECT_EQ(b.Width(), 4000 / c.scale);
    EXPECT_EQ(b.Height(), 3000 / c.scale);
    EXPECT_GE(b.Width(), c.w);
    EXPECT_GE(b.Height(), c.h);
    // Without djpeg only the dimensions are checked.
    if (!peer) continue;
    const fs::path ref = dir_->path() / "ref.ppm";
    // The comparison is exact, so djpeg has to be given the same DCT: the fast and the accurate
    // one round differently.
    ASSERT_EQ(testsupport::Run("djpeg -scale 1/" + std::to_string(c.scale) + " -dct " + c.dct + " -ppm -outfile " +
                  Quote(ref.string()) + " " + Quote(big_.string()))
                  .exitCode,
              0);
    Pnm p;
    ASSERT_TRUE(ReadPnm(ref, p));
    EXPECT_TRUE(SamePixels(b, p));
  }
}

TEST_F(LoadAtSize, FullLoadUsesTheAccurateDctAndReportsTheDivisor) {
  TIEBitmap b;
  ASSERT_TRUE(LoadBitmapFromFile(b, big_));
  EXPECT_EQ(b.Width(), 4000);
  EXPECT_EQ(b.Height(), 3000);
  if (HaveTool("djpeg")) {
    const fs::path ref = dir_->path() / "full.ppm";
    ASSERT_EQ(testsupport::Run("djpeg -dct int -ppm -outfile " + Quote(ref.string()) + " " + Quote(big_.string())).exitCode, 0);
    Pnm p;
    ASSERT_TRUE(ReadPnm(ref, p));
    EXPECT_TRUE(SamePixels(b, p));
  }

  TImageIO io;
  int used = 0;
  ASSERT_TRUE(LoadJpegForSize(io, big_, 168, 100, used, false));
  EXPECT_EQ(used, 8);
  EXPECT_EQ(io.Params().JPEG_DCTMethod, ioJPEG_IFAST);
  // A target of -1 x -1 asks for full size. Reusing the same object shows that the divisor of 8
  // from the load before does not stick.
  ASSERT_TRUE(LoadJpegForSize(io, big_, -1, -1, used, false));
  EXPECT_EQ(used, 1);
  EXPECT_EQ(io.IEBitmap()->Width(), 4000);
}

TEST_F(LoadAtSize, FailuresGiveFalseWithoutRaising) {
  // Each name is refused: missing files of every path, a 2 x 2 image, content that is not the format.
  const fs::path tiny = dir_->path() / "tiny.jpg";
  {
    TImageIO io;
    io.IEBitmap()->Allocate(2, 2, ie24RGB);
    io.SaveToFileJpeg(tiny);
    ASSERT_FALSE(io.Aborting);
  }
  const fs::path junk = dir_->path() / "junk.jpg";
  WriteFileBytes(junk, std::vector<uint8_t>(300, 0x5A));
  const fs::path truncated = dir_->path() / "cut.jpeg";
  std::vector<uint8_t> bytes = ReadFileBytes(big_);
  // The beginning is that of a real JPEG, so this load fails for want of data, not because of a
  // wrong signature as with the junk file.
  bytes.resize(200);
  WriteFileBytes(truncated, bytes);
  for (const fs::path& p : {dir_->path() / "missing.jpg", dir_->path() / "missing.nef", dir_->path() / "missing.png",
                            tiny, junk, truncated}) {
    SCOPED_TRACE(p.filename().string());
    TIEBitmap b;
    // Both entry points must report failure by their result; an exception escaping from either
    // would fail the test.
    EXPECT_FALSE(LoadBitmapForSize(b, p, 168, 100, true));
    EXPECT_FALSE(LoadBitmapFromFile(b, p));
  }
}

TEST_F(LoadAtSize, OtherFormatsLoadWholeWhateverTheTarget) {
  const fs::path tif = dir_->path() / "page.tif";
  {
    TImageIO io;
    io.IEBitmap()->Allocate(640, 480, ie24RGB);
    io.IEBitmap()->Fill(TRGB{10, 20, 30});
    io.SaveToFileTIFF(tif);
    ASSERT_FALSE(io.Aborting);
  }
  TIEBitmap b;
  // Scaled like a JPEG, this page would come out at 320 x 240, which still covers the target; 640
  // x 480 shows that no divisor was applied.
  ASSERT_TRUE(LoadBitmapForSize(b, tif, 168, 100, true));
  EXPECT_EQ(b.Width(), 640);
  EXPECT_EQ(b.Height(), 480);
  // A JPEG named otherwise (".jif") does not take the scaled path either.
  const fs::path jif = dir_->path() / "photo.jif";
  fs::copy_file(big_, jif, fs::copy_options::overwrite_existing);
  TIEBitmap j;
  // Refusing this extension is accepted too; only a load that succeeds has to be full size.
  if (LoadBitmapForSize(j, jif, 168, 100, false)) {
    EXPECT_EQ(j.Width(), 4000);
  }
}

TEST_F(LoadAtSize, CorpusJpegsLoadAtThumbnailSizeOrFailCleanly) {
  for (const fs::path& p : CorpusFiles({".jpg", ".jpeg"})) {
    SCOPED_TRACE(p.string());
    TIEBitmap b;
    // A refusal is a valid outcome for a corpus file, but a success must never hand back a picture
    // of 2 pixels or fewer on a side.
    if (LoadBitmapForSize(b, p, 168, 100, true)) {
      EXPECT_GT(b.Width(), 2);
      EXPECT_GT(b.Height(), 2);
    }
  }
}

TEST_F(LoadAtSize, DistinctBitmapsLoadOnSeveralThreadsAtOnce) {
  TIEBitmap ref;
  ASSERT_TRUE(LoadBitmapForSize(ref, big_, 168, 100, false));
  std::vector<TIEBitmap> out(4);
  // Ints, not bools: vector<bool> packs its elements into shared words, so threads setting
  // neighbouring ones would race.
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { ok[size_t(i)] = LoadBitmapForSize(out[size_t(i)], big_, 168, 100, false); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ok[size_t(i)]);
    // Equal sizes are asserted first, since the memcmp below reads that many bytes from both
    // bitmaps.
    ASSERT_EQ(out[size_t(i)].DataSize(), ref.DataSize());
    EXPECT_EQ(0, memcmp(out[size_t(i)].ScanLine(0), ref.ScanLine(0), ref.DataSize()));
  }
}

// ---- picture classes ----

TEST(PictureFormats, RegistrationDecidesWhichClassAnExtensionGets) {
  // The registry is global, so the test first empties it, whatever ran before, and empties it
  // again at the end.
  UnregisterPictureFormats();
  EXPECT_EQ(CreatePictureForFile("a.pcx"), nullptr);
  RegisterPictureFormats();
  // Registering or dropping a format means changing this count.
  EXPECT_EQ(PictureFormats().size(), 28u);
  struct Case {
    const char* name;
    TIOFileType type;  // 0: not registered here
  } cases[] = {{"a.PCX", ioPCX}, {"b.tif", ioTIFF}, {"c.G3F", ioTIFF}, {"d.jpe", ioJPEG}, {"e.rle", ioBMP},
               {"f.targa", ioTGA}, {"g.pgm", ioPXM}, {"h.j2c", ioJ2K}, {"i.psd", ioPSD}, {"j.bmp", 0},
               {"k.jif", 0}, {"noext", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = CreatePictureForFile(c.name);
    if (c.type == 0) {
      EXPECT_EQ(pic, nullptr);
    } else {
      ASSERT_NE(pic, nullptr);
      EXPECT_EQ(pic->FileType(), c.type);
      EXPECT_EQ(pic->ResampleFilter, rfNone);
      // A picture just created does not count as empty, although nothing has been loaded into it.
      EXPECT_FALSE(pic->GetEmpty());
    }
  }
  EXPECT_STREQ(PictureFormatByExtension("x.ppm")->Description, "Portable Pixmap, GreyMap, BitMap");
  UnregisterPictureFormats();
  EXPECT_EQ(CreatePictureForFile("a.pcx"), nullptr);
  EXPECT_FALSE(PictureFormatsRegistered());
}

TEST(PictureFormats, StoredFormIsBoundedBySize) {
  ImageIOInitialize();
  TIETIFFImage src;
  src.IEBitmap().Allocate(40, 30, ie24RGB);
  src.IEBitmap().Fill(TRGB{1, 2, 3});
  TMemoryStream s;
  ASSERT_TRUE(src.WriteData(s));
  // Taken before the trailer is added, this is where reading must stop.
  const int64_t end = s.Position();
  s.WriteString("TRAILER");
  s.SetPosition(0);
  TIETIFFImage dst;
  int changed = 0;
  dst.OnChanged = [&] { ++changed; };
  ASSERT_TRUE(dst.ReadData(s));
  EXPECT_EQ(s.Position(), end);  // the trailer is left for whoever reads next
  EXPECT_EQ(dst.GetWidth(), 40);
  EXPECT_EQ(dst.GetHeight(), 30);
  EXPECT_EQ(changed, 1);
  char tail[7];
  ASSERT_EQ(s.Read(tail, 7), 7);
  EXPECT_EQ(std::string(tail, 7), "TRAILER");

  // Size 0 loads nothing; a size beyond the data fails.
  TMemoryStream zero(std::vector<uint8_t>{0, 0, 0, 0, 'X'});
  TIEJpegImage z;
  EXPECT_TRUE(z.ReadData(zero));
  EXPECT_EQ(z.GetWidth(), 0);
  // The size says 100 bytes but only three follow.
  TMemoryStream cut(std::vector<uint8_t>{100, 0, 0, 0, 1, 2, 3});
  EXPECT_FALSE(z.ReadData(cut));

  // The copy is deep.
  TIEJpegImage copy;
  src.AssignTo(copy);
  // Overwriting the source tells a deep copy from a shared one: the copy must still hold 1, the
  // blue of TRGB{1, 2, 3}, and not 9.
  src.IEBitmap().Fill(TRGB{9, 9, 9});
  EXPECT_EQ(copy.IEBitmap().Pixels_ie24RGB(0, 0).b, 1);
  ImageIOFinalize();
}

TEST(PictureFormats, FailedLoadOrSaveIsReported) {
  ImageIOInitialize();
  TIEJpegImage pic;
  TMemoryStream junk(std::vector<uint8_t>(64, 0x11));
  EXPECT_FALSE(pic.LoadFromStream(junk));
  TMemoryStream out;
  EXPECT_FALSE(pic.SaveToStream(out));  // nothing to save
  TIEGraphicBase none;  // no format at all
  // With pixels present, the failures below can only come from the missing format.
  none.IEBitmap().Allocate(4, 4, ie24RGB);
  TMemoryStream out2;
  EXPECT_FALSE(none.SaveToStream(out2));
  EXPECT_FALSE(none.WriteData(out2));
  // A refused write leaves nothing behind, not even the size field, which a later reader would
  // take for the start of a picture.
  EXPECT_EQ(out2.Size(), 0);
  ImageIOFinalize();
}
