/*
 * Exercises loading, saving, resolution adjustment and event reporting in TImageIO, mostly through
 * a made-up grey format that the fixture registers before each test and removes afterwards. The
 * format's reader and writer obey two global modes, so a test can make either one fail by flag or
 * by exception and then check the result, the Aborting flag, the finish count and the files on
 * disk. Formats that come with the registry are used for routing and refusal, with fake savers put
 * in the place of some. Stream headers and an attached view are checked at the end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imageio/format_module.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "platform/view.h"
#include "test_support.h"

using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// A tiny grey format served through an external registry row: "TST1", width, height, dpi x,
// dpi y (one byte each), then the pixels.
constexpr int kTst = 4096;
// Damaged makes the reader or writer fail by setting Aborting; Throw makes it raise EIEException.
// Reading and writing have separate modes, so a test can break one and leave the other working.
enum class Mode { Normal, Damaged, Throw };
Mode gReadMode = Mode::Normal;
Mode gWriteMode = Mode::Normal;

void ReadTst(TStream& s, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& pr, bool preview) {
  if (gReadMode == Mode::Throw) throw EIEException("reader broke");
  uint8_t h[8] = {};
  if (s.Read(h, 8) != 8 || std::memcmp(h, "TST1", 4) != 0 || gReadMode == Mode::Damaged) {
    pr.Aborting = true;
    return;
  }
  p.Width = h[4];
  p.Height = h[5];
  p.SetDpiX(h[6]);
  p.SetDpiY(h[7]);
  // A preview ends here with the size and resolution filled in and the bitmap untouched.
  if (preview) return;
  bmp.Allocate(h[4], h[5], ie8g);
  for (int y = 0; y < h[5]; ++y) {
    // Rows are stored without padding, one byte per pixel. A short row aborts after the bitmap has
    // been allocated, so the size alone doesn't prove a good load.
    if (s.Read(bmp.ScanLine(y), h[4]) != h[4]) {
      pr.Aborting = true;
      return;
    }
    // Integer percentages: a height of 3 reports 33, 66 and 100. The last row comes out at exactly
    // 100 for any height, which the progress check relies on.
    if (pr.fOnProgress) pr.fOnProgress(pr.Sender, (y + 1) * 100 / h[5]);
  }
}

void WriteTst(TStream& s, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& pr) {
  if (gWriteMode == Mode::Throw) {
    // Some output goes out before the exception, so a failed save has really begun writing when it
    // breaks.
    s.WriteString("partial");
    throw EIEException("writer broke");
  }
  // Each value is cut to one byte, so sizes and resolutions above 255 wrap: a DPI of 300 would be
  // stored as 44. Tests that read a value back keep it small.
  uint8_t h[8] = {'T', 'S', 'T', '1', uint8_t(bmp.Width()), uint8_t(bmp.Height()), uint8_t(p.DpiX()),
                  uint8_t(p.DpiY())};
  s.WriteBuffer(h, 8);
  // The source may be 24-bit, so the pixels are converted to 8-bit grey in a separate bitmap,
  // leaving the caller's bitmap in its own format.
  TIEBitmap g;
  CopyAndConvertFormat(bmp, g, ie8g);
  for (int y = 0; y < g.Height(); ++y) s.WriteBuffer(g.ScanLine(y), g.Width());
  // Set only after every byte is written: the output looks complete, and the flag alone tells the
  // caller that the save failed.
  if (gWriteMode == Mode::Damaged) pr.Aborting = true;
}

// Checks the signature only and leaves the stream after the bytes it read; it doesn't seek back.
bool TryTst(TStream& s, int) {
  uint8_t h[4] = {};
  return s.Read(h, 4) == 4 && std::memcmp(h, "TST1", 4) == 0;
}

std::vector<uint8_t> TstBytes(int w, int h, int dpix, int dpiy) {
  std::vector<uint8_t> v = {'T', 'S', 'T', '1', uint8_t(w), uint8_t(h), uint8_t(dpix), uint8_t(dpiy)};
  // A repeating ramp kept to the low byte: pixel 36 is 252 and pixel 37 wraps from 259 to 3.
  for (int i = 0; i < w * h; ++i) v.push_back(uint8_t(i * 7));
  return v;
}

class ImageIOTest : public ::testing::Test {
protected:
  // The library is initialised before the row is added, and TearDown goes the other way round.
  // Being a fixture member, io is constructed before this runs and destroyed after TearDown.
  void SetUp() override {
    ImageIOInitialize();
    AddFileFormat(std::make_unique<TIEFileFormatInfo>(kTst, "Test grey", "TST", "tst", false, 0, ReadTst,
                                                      WriteTst, TryTst));
    // These globals outlive the fixture, so a failure mode left by one test would otherwise leak
    // into the next.
    gReadMode = gWriteMode = Mode::Normal;
    // Capturing this is sound because io is a member of the same fixture. Both handlers also check
    // that the sender is the TImageIO doing the work.
    io.OnProgress = [this](void* sender, int per) {
      EXPECT_EQ(sender, &io);
      progress.push_back(per);
    };
    io.OnFinishWork = [this](void* sender) {
      EXPECT_EQ(sender, &io);
      ++finished;
    };
  }
  void TearDown() override {
    RemoveFileFormat(kTst);
    ImageIOFinalize();
  }
  // Files in the folder besides the expected ones (temporary files left behind).
  static size_t FileCount(const fs::path& dir) {
    // Adds 1 per regular file and 0 for a folder. The files a test made itself are included, so
    // callers compare with the full number they expect.
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
    return n;
  }

  TImageIO io;
  // Events pile up over the whole test; clear progress and zero finished before an attempt whose
  // events are to be counted.
  std::vector<int> progress;
  int finished = 0;
  TempDir dir;
};

}  // namespace

TEST_F(ImageIOTest, CreationDefaults) {
  EXPECT_FALSE(io.Aborting);
  EXPECT_FALSE(io.StreamHeaders);
  EXPECT_FALSE(io.AutoAdjustDPI);
  EXPECT_FALSE(io.AsyncMode);
  EXPECT_EQ(io.ImageVersion(), "1.0.0");
  EXPECT_EQ(io.ThreadsCount(), 0);
  EXPECT_FALSE(io.AsyncRunning());
  ASSERT_NE(io.IEBitmap(), nullptr);
  EXPECT_EQ(io.AttachedIEBitmap(), nullptr);
  EXPECT_EQ(io.Params().ImageIO(), &io);

  TIEBitmap mine(4, 4, ie24RGB);
  auto other = TImageIO::CreateFromBitmap(mine);
  // The same address means the object works on the caller's bitmap, not on a copy, so the bitmap
  // must stay alive while it is attached.
  EXPECT_EQ(other->IEBitmap(), &mine);
  other->SetAttachedIEBitmap(nullptr);  // back to an own bitmap
  EXPECT_NE(other->IEBitmap(), &mine);
}

TEST_F(ImageIOTest, ExternalRowRoundTripThroughFileAndStream) {
  io.IEBitmap()->Allocate(5, 3, ie24RGB);
  io.IEBitmap()->Fill(TRGB{200, 200, 200});
  io.Params().SetDpiX(50);
  io.Params().SetDpiY(60);
  fs::path f = dir / "a.tst";
  io.SaveToFile(f);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(finished, 1);
  ASSERT_TRUE(fs::exists(f));
  // 8 header bytes plus 5 x 3 grey pixels, although the source bitmap is 24-bit.
  EXPECT_EQ(fs::file_size(f), 8u + 15u);
  EXPECT_EQ(io.Params().FileType, kTst);
  EXPECT_EQ(FileCount(dir.path()), 1u);

  TImageIO in;
  ASSERT_TRUE(in.LoadFromFile(f));
  EXPECT_FALSE(in.Aborting);
  EXPECT_EQ(in.IEBitmap()->Width(), 5);
  EXPECT_EQ(in.IEBitmap()->Height(), 3);
  EXPECT_EQ(in.Params().DpiX(), 50);
  EXPECT_EQ(in.Params().FileType, kTst);
  EXPECT_EQ(in.Params().FileName, f.string());
  EXPECT_EQ(DetectFileType(f, true), kTst);

  // By content from a stream (the row's content test), from a non-zero position.
  progress.clear();
  finished = 0;
  TMemoryStream ms;
  ms.WriteString("xx");
  auto bytes = TstBytes(4, 2, 10, 10);
  ms.WriteBuffer(bytes.data(), int64_t(bytes.size()));
  // The image starts at offset 2, after "xx", so detection and reading must both work from the
  // current position and not from the start of the stream.
  ms.SetPosition(2);
  ASSERT_TRUE(io.LoadFromStream(ms));
  EXPECT_EQ(io.IEBitmap()->Width(), 4);
  EXPECT_EQ(io.Params().FileType, kTst);
  EXPECT_TRUE(io.Params().FileName.empty());
  EXPECT_EQ(finished, 1);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);

  ms.SetPosition(2);
  EXPECT_TRUE(io.LoadFromStreamFormat(ms, 0));  // by content
  ms.SetPosition(2);
  EXPECT_TRUE(io.LoadFromStreamFormat(ms, kTst));
  EXPECT_FALSE(io.LoadFromStreamFormat(ms, ioAVI));
  EXPECT_TRUE(io.Aborting);
  EXPECT_TRUE(io.LoadFromFileAuto(f));
  EXPECT_EQ(io.Params().FileType, kTst);
  fs::copy_file(f, dir / "renamed.jpg");
  // The file holds TST1 data under a JPEG name. With -1 the extension alone decides and the load
  // fails; the default goes on to look at the content.
  EXPECT_FALSE(io.LoadFromFile(dir / "renamed.jpg", -1));  // by extension only
  EXPECT_TRUE(io.LoadFromFile(dir / "renamed.jpg"));        // then by content
  EXPECT_TRUE(io.LoadFromFileAuto(dir / "renamed.jpg"));

  TMemoryStream out;
  io.SaveToStream(out, kTst);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(out.Size(), 8 + 15);  // the 5 x 3 image loaded last
}

// A load returns true exactly when Aborting is false, and the finish event comes once per attempt.
TEST_F(ImageIOTest, LoadFailuresSetAbortingAndFinish) {
  testsupport::WriteFileBytes(dir / "junk.xyz", std::vector<uint8_t>(64, 'z'));
  testsupport::WriteFileBytes(dir / "junk.jpg", std::vector<uint8_t>(64, 'z'));
  testsupport::WriteFileBytes(dir / "bad.tst", TstBytes(2, 2, 1, 1));
  testsupport::WriteFileBytes(dir / "named.xyz", TstBytes(3, 3, 1, 1));

  struct Case {
    const char* name;
    int format;
    bool ok;
    int finishes;
  };
  // Format -1 stops at the extension, while -9 goes on to the content. The failed extension step
  // sends one finish event and a load by content sends another, so named.xyz gives 2. When the
  // content is unknown too, the retry adds none, so junk.xyz stays at 1.
  const Case cases[] = {
      {"", -9, false, 1},
      {"junk.xyz", -1, false, 1},  // no row
      {"junk.xyz", -9, false, 1},  // no row, content unknown
      {"junk.jpg", -1, false, 1},  // JPEG row, content not readable here
      {"named.xyz", -9, true, 2},  // no row, loaded by content on the retry
      {"clip.avi", -9, false, 1},  // a missing video: the media road fails it
      {"clip.mpg", -9, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.format));
    finished = 0;
    io.Aborting = !c.ok;
    // An empty name must stay an empty path; joined to dir it would name the folder instead.
    fs::path p = *c.name ? dir / c.name : fs::path();
    bool r = io.LoadFromFile(p, c.format);
    EXPECT_EQ(r, c.ok);
    EXPECT_EQ(io.Aborting, !r);
    EXPECT_EQ(finished, c.finishes);
  }

  gReadMode = Mode::Damaged;
  finished = 0;
  EXPECT_FALSE(io.LoadFromFile(dir / "bad.tst"));
  EXPECT_TRUE(io.Aborting);

  // A reader that raises: LoadFromFile turns it into Aborting; LoadFromFileFormat lets it through.
  gReadMode = Mode::Throw;
  finished = 0;
  EXPECT_FALSE(io.LoadFromFile(dir / "bad.tst", -1));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(finished, 1);
  finished = 0;
  // The exception reaches the caller, yet Aborting is set and the finish event is still sent once.
  EXPECT_THROW(io.LoadFromFileFormat(dir / "bad.tst", kTst), EIEException);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(finished, 1);

  // A file that cannot be opened raises, naming it.
  gReadMode = Mode::Normal;
  // Caught by hand because the message is checked as well as the type. Unlike an exception from
  // the reader, a failure to open passes out of LoadFromFile.
  try {
    io.LoadFromFile(dir / "missing.tst", -1);
    ADD_FAILURE() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.tst"), std::string::npos);
  }
  EXPECT_TRUE(io.Aborting);

  // No row for the type: false and nothing else.
  io.Aborting = false;
  finished = 0;
  // Aborting was cleared just above, so finding it still false, with no finish event, shows that a
  // type without a row never starts an attempt.
  EXPECT_FALSE(io.LoadFromFileFormat(dir / "bad.tst", 0));
  EXPECT_FALSE(io.LoadFromFileFormat(dir / "bad.tst", 15));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(finished, 0);
}

TEST_F(ImageIOTest, UnrecognisedStreamKeepsPositionAndSendsNoFinish) {
  TMemoryStream ms(std::vector<uint8_t>(100, 'q'));
  ms.SetPosition(10);
  EXPECT_FALSE(io.LoadFromStream(ms));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ms.Position(), 10);
  EXPECT_EQ(finished, 0);

  // An AVI signature: RIFF, four size bytes, then the type at offset 8. It is refused like unknown
  // data, without a finish event.
  TMemoryStream avi(std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 0, 0});
  EXPECT_FALSE(io.LoadFromStream(avi));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(finished, 0);

  // A recognised type whose reader is not in this build fails with its finish event.
  std::vector<uint8_t> gif(40, 0);
  std::memcpy(gif.data(), "GIF89a", 6);
  TMemoryStream g(gif);
  EXPECT_FALSE(io.LoadFromStream(g));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(finished, 1);
}

TEST_F(ImageIOTest, ResolutionDefaultsAndAdjustment) {
  // A reader that leaves the resolution at 0 gets the global defaults.
  TIEImageGlobalSettings& g = IEGlobalSettings();
  // Pins the global default first, so that the 300 found below can only be read as that default.
  ASSERT_EQ(g.DefaultDPIX, 300);
  TMemoryStream any;
  // Leaves the resolution unset and never reads the stream, which is why an empty one will do. The
  // mask is 255 except for a 0 at (1, 1), and that pixel is looked up in the alpha channel
  // afterwards to show that the mask was carried over.
  auto reader = [](TStream&, TIEBitmap& b, TIOParamsVals& p, TProgressRec&, std::unique_ptr<TIEMask>& mask) {
    b.Allocate(4, 2, ie24RGB);
    p.Width = 4;
    p.Height = 2;
    mask = std::make_unique<TIEMask>();
    mask->Allocate(4, 2, 255);
    mask->SetPixel(1, 1, 0);
  };
  EXPECT_TRUE(io.LoadStreamFrame(any, ioBMP, {}, reader));
  EXPECT_EQ(io.Params().DpiX(), 300);
  EXPECT_EQ(io.Params().DpiY(), 300);
  ASSERT_TRUE(io.IEBitmap()->HasAlphaChannel());
  EXPECT_EQ(io.IEBitmap()->AlphaChannel().ScanLine(1)[1], 0);
  EXPECT_EQ(io.Params().FileType, ioBMP);

  io.AutoAdjustDPI = true;
  // The longer side is kept and the other is scaled to its resolution: at 72 x 144 DPI the width
  // stays 40, the height becomes 20 * 72 / 144 = 10, and both resolutions end at 72.
  testsupport::WriteFileBytes(dir / "wide.tst", TstBytes(40, 20, 72, 144));
  ASSERT_TRUE(io.LoadFromFile(dir / "wide.tst"));
  EXPECT_EQ(io.IEBitmap()->Width(), 40);
  EXPECT_EQ(io.IEBitmap()->Height(), 10);
  EXPECT_EQ(io.Params().DpiX(), 72);
  EXPECT_EQ(io.Params().DpiY(), 72);
  EXPECT_EQ(io.Params().Height, 10);

  // Here the height is the longer side, so it stays 40 and the width grows to 20 * 144 / 72 = 40,
  // at 144 DPI.
  testsupport::WriteFileBytes(dir / "tall.tst", TstBytes(20, 40, 72, 144));
  ASSERT_TRUE(io.LoadFromFile(dir / "tall.tst"));
  EXPECT_EQ(io.IEBitmap()->Width(), 40);
  EXPECT_EQ(io.IEBitmap()->Height(), 40);
  EXPECT_EQ(io.Params().DpiX(), 144);

  // Filtered resampling gives a 24-bit result even though the file is grey; the unfiltered call
  // further down keeps ie8g.
  io.FilteredAdjustDPI = true;
  ASSERT_TRUE(io.LoadFromFile(dir / "wide.tst"));
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie24RGB);
  EXPECT_EQ(io.IEBitmap()->Height(), 10);

  TIEBitmap b(30, 10, ie8g);
  TIOParamsVals p;
  p.Width = 30;
  p.Height = 10;
  p.SetDpiX(100);
  p.SetDpiY(100);
  // Equal resolutions need no correction, and null tells the caller to keep the bitmap it has.
  EXPECT_EQ(TImageIO::CorrectPixelAspect(b, p, false), nullptr);
  // Now the 30 wide side is kept and the height becomes 10 * 100 / 50 = 20. The corrected image
  // comes back as a new bitmap, while the resolution is updated in the parameters passed in.
  p.SetDpiY(50);
  auto c = TImageIO::CorrectPixelAspect(b, p, false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Width(), 30);
  EXPECT_EQ(c->Height(), 20);
  EXPECT_EQ(c->PixelFormat(), ie8g);
  EXPECT_EQ(p.DpiY(), 100);
}

namespace {
std::vector<std::pair<int, std::string>> gSaved;
// The type is a template argument, so each format gets its own plain function that can record
// which one was called. It writes a few real bytes through SaveFileFrame, so the file exists and
// the save counts as a success.
template <int T>
void FakeSave(TImageIO& io, const fs::path& f) {
  gSaved.emplace_back(T, f.filename().string());
  io.SaveFileFrame(f, T, false, [](TStream& s, TIEBitmap&, TIOParamsVals&, TProgressRec&) { s.WriteString("img"); });
}
}  // namespace

// The extension table, with codes winning over extensions and the registry's own extensions
// routed to their formats' writers.
TEST_F(ImageIOTest, SaveToFileRoutesByCodeAndExtension) {
  const int types[] = {1, 3, 5, 11, 12, 24};
  // The current operations are copied before any are replaced, in the same order as types, so the
  // loop after the routing checks can restore them by index.
  std::vector<TImageIO::TFormatOps> keep;
  for (int t : types) keep.push_back(TImageIO::FormatOps(t));
  TImageIO::TFormatOps o;
  o.SaveFile = FakeSave<1>;
  TImageIO::SetFormatOps(1, o);
  o.SaveFile = FakeSave<3>;
  TImageIO::SetFormatOps(3, o);
  o.SaveFile = FakeSave<5>;
  TImageIO::SetFormatOps(5, o);
  o.SaveFile = FakeSave<11>;
  TImageIO::SetFormatOps(11, o);
  o.SaveFile = FakeSave<12>;
  TImageIO::SetFormatOps(12, o);
  o.SaveFile = FakeSave<24>;
  TImageIO::SetFormatOps(24, o);

  io.IEBitmap()->Allocate(2, 2, ie24RGB);
  // Upper-case extensions are mixed in because the lookup must ignore case.
  const std::pair<std::string, int> cases[] = {
      {"a.jpg", 3}, {"a.JPEG", 3}, {"a.tif", 1}, {"a.xif", 1}, {"a.g3n", 1}, {"a.pix", 11},
      {"a.win", 11}, {"a.PGM", 12}, {"a.psb", 24}, {"a.bmp", 5}, {"a.rle", 5}};
  for (const auto& [name, type] : cases) {
    gSaved.clear();
    io.SaveToFile(dir / name);
    ASSERT_EQ(gSaved.size(), 1u) << name;
    EXPECT_EQ(gSaved[0].first, type) << name;
    EXPECT_FALSE(io.Aborting) << name;
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  gSaved.clear();
  io.SaveToFile(dir / "code.jpg", 5);  // the code wins
  ASSERT_EQ(gSaved.size(), 1u);
  EXPECT_EQ(gSaved[0].first, 5);
  gSaved.clear();
  io.SaveToFile(dir / "code.xyz", 24);
  ASSERT_EQ(gSaved.size(), 1u);
  EXPECT_EQ(gSaved[0].first, 24);
  EXPECT_EQ(io.Params().FileType, 24);

  // The operations table is static and shared by all TImageIO objects, so the real entries go back
  // before the checks below, which need the true writers.
  for (size_t i = 0; i < std::size(types); ++i) TImageIO::SetFormatOps(types[i], keep[i]);

  // Nothing that cannot really be written leaves a file behind or reports success.
  finished = 0;
  for (const char* name : {"n.iev", "n.lyr", "n.all", "n.xyz", "n.png", "n.cur", "n.gif"}) {
    const TIEFileFormatInfo* row = FormatInfoByExtension(IEExtractFileExtLower(name));
    const TIEFormatModule* m = row ? FormatModule(row->FileType) : nullptr;
    // An extension without a row, such as n.xyz, leaves both pointers null, so it is not skipped
    // and the save must fail.
    if (m && m->Write) continue;  // the format's writer has landed
    io.Aborting = false;
    io.SaveToFile(dir / name);
    EXPECT_TRUE(io.Aborting) << name;
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  io.SaveToFile("");  // does nothing
  TMemoryStream ms;
  io.SaveToStream(ms, ioCUR);
  EXPECT_TRUE(io.Aborting);
  // A size of 0 shows that the save was refused before a single byte reached the stream.
  EXPECT_EQ(ms.Size(), 0);
  io.SaveToStream(ms, ioIEV);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ms.Size(), 0);
}

TEST_F(ImageIOTest, FailedSavesKeepTheOldFile) {
  io.IEBitmap()->Allocate(3, 3, ie24RGB);
  fs::path f = dir / "keep.tst";
  std::vector<uint8_t> old = {'o', 'l', 'd'};
  const char* png = "keep.png";
  testsupport::WriteFileBytes(f, old);
  testsupport::WriteFileBytes(dir / png, old);

  // The writer delivers every byte and only then reports failure, so the old content survives only
  // if the target is replaced after the outcome is known.
  gWriteMode = Mode::Damaged;
  io.SaveToFile(f);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(testsupport::ReadFileBytes(f), old);

  gWriteMode = Mode::Throw;
  EXPECT_THROW(io.SaveToFile(f), EIEException);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(testsupport::ReadFileBytes(f), old);

  {
    // A type without a writer: the PNG module taken out for the moment.
    const TIEFormatModule* m = FormatModule(ioPNG);
    // Copied by value before the removal, since the pointer must not be relied on once the entry
    // is gone. It is installed again only if there was one.
    const TIEFormatModule saved = m ? *m : TIEFormatModule{};
    RemoveFormatModule(ioPNG);
    io.SaveToFile(dir / png);
    if (saved.FileType == ioPNG) InstallFormatModule(saved);
  }
  EXPECT_EQ(testsupport::ReadFileBytes(dir / png), old);
  EXPECT_EQ(FileCount(dir.path()), 2u);  // no temporary files left

  gWriteMode = Mode::Normal;
  io.SaveToFile(f);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(fs::file_size(f), 8u + 9u);

  // Missing folders are not created: the save raises and still leaves Aborting set.
  EXPECT_THROW(io.SaveToFile(dir / "no" / "such" / "x.tst"), EFCreateError);
  EXPECT_TRUE(io.Aborting);
}

TEST(StreamHeader, WriteAndRead) {
  TMemoryStream ms;
  ms.WriteString("ab");
  int64_t start = ms.Position();
  // Room for the 12-byte header, filled in once the payload is written. The filler is the
  // character 0, not a zero byte, so the zeros checked below must come from WriteStreamHeader.
  ms.WriteBuffer("000000000000", 12);
  ms.WriteString("payload");
  WriteStreamHeader(ms, "JFIF", start);
  EXPECT_EQ(ms.Position(), ms.Size());
  const uint8_t* b = ms.Memory() + 2;
  EXPECT_EQ(std::memcmp(b, "JFIF\0", 5), 0);
  // The length is a little-endian number at offset 8 and counts the payload only: 21 bytes in the
  // stream, less 2 before the header and 12 for it, leaves 7.
  EXPECT_EQ(b[8], 7);
  EXPECT_EQ(b[9] | b[10] | b[11], 0);

  ms.SetPosition(2);
  int64_t len = 0;
  // A header with another name is refused and the position put back, so the next name can be tried
  // from the same place.
  EXPECT_FALSE(ReadStreamHeader(ms, "TIFF", len));
  EXPECT_EQ(ms.Position(), 2);
  ASSERT_TRUE(ReadStreamHeader(ms, "JFIF", len));
  EXPECT_EQ(len, 7);
  EXPECT_EQ(ms.Position(), 14);
  ms.SetPosition(2);
  EXPECT_EQ(DetectStreamType(ms), ioJPEG);

  // A length beyond what the stream holds is refused.
  ms.Memory()[2 + 8] = 8;
  ms.SetPosition(2);
  EXPECT_FALSE(ReadStreamHeader(ms, "JFIF", len));
  EXPECT_EQ(ms.Position(), 2);
  // Sets the top bit of the highest length byte, which makes the 32-bit value negative. The
  // refused read before this left the position at 2, so no reset is needed.
  ms.Memory()[2 + 11] = 0x80;  // negative
  EXPECT_FALSE(ReadStreamHeader(ms, "JFIF", len));
}

TEST_F(ImageIOTest, AttachedViewFollowsLoads) {
  TImageView view;
  int updates = 0;
  view.OnUpdate = [&] { ++updates; };
  io.SetAttachedImage(&view);
  // Attaching makes io load straight into the view's own bitmap, so the new size shows there
  // without a copy.
  EXPECT_EQ(io.IEBitmap(), &view.IEBitmap());
  testsupport::WriteFileBytes(dir / "v.tst", TstBytes(6, 4, 120, 120));
  ASSERT_TRUE(io.LoadFromFile(dir / "v.tst"));
  EXPECT_EQ(view.IEBitmap().Width(), 6);
  EXPECT_EQ(view.DpiX, 120);
  EXPECT_GE(updates, 1);
  // Makes io let go of the view and use another bitmap. This matters because the view is local and
  // is destroyed before the fixture's io.
  io.Notification(&view);
  EXPECT_EQ(io.AttachedImage(), nullptr);
  EXPECT_NE(io.IEBitmap(), &view.IEBitmap());
}
