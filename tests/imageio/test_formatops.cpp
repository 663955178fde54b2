// The per-format operations of the front end: JPEG and TIFF through the common frame, pages,
// stream headers, the JPEG marker step on save, and the formats not part of this build.
#include <gtest/gtest.h>

#include <cstring>

#include "imageio/format_module.h"
#include "imageio/imageio.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff_write.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

using testsupport::Quote;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Checks the per-format loads and saves by writing a picture with one object, reading it back with
// another and, where it can, asking tiffinfo, identify or exiftool, so that a mistake shared by
// reader and writer still shows. The environment here initialises the library before the first
// test and finalises it after the last. Small helpers paint two-colour pictures and assemble
// Photoshop resources byte by byte. The GIF test puts a table-driven decoder in place of a real
// one, so that only the composing of frames is tested.
class Env : public ::testing::Environment {
  void SetUp() override { ImageIOInitialize(); }
  void TearDown() override { ImageIOFinalize(); }
};
// Registration happens while statics are initialised, before the tests run. GoogleTest takes
// ownership of the object, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// A 24-bit image: left half one colour, right half another.
void Paint(TIEBitmap& b, int w, int h, TRGB left, TRGB right) {
  b.Allocate(w, h, ie24RGB);
  // The split is w / 2 in whole numbers: a width of 9 gives columns 0 to 3 the left colour and 4
  // to 8 the right one.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = x < w / 2 ? left : right;
}

// The tolerance applies to each channel by itself. The default of 0 asks for equality; JPEG tests
// pass 8 because that coding is lossy.
bool Same(const TRGB& a, const TRGB& b, int tol = 0) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// The members are listed blue, green, red, so {0, 0, 255} is red.
const TRGB kRed{0, 0, 255}, kBlue{255, 0, 0}, kGreen{0, 200, 0}, kGrey{128, 128, 128};

std::string Sh(const std::string& cmd) { return testsupport::Run(cmd).output; }

// grep -c prints 0 when nothing matches, so std::stoi still gets a number for a file tiffinfo
// cannot read. Empty output would make std::stoi throw.
int TiffPages(const fs::path& f) {
  return std::stoi(Sh("tiffinfo " + Quote(f.string()) + " 2>/dev/null | grep -c 'TIFF Directory'"));
}

// Big-endian helpers for the Photoshop resource block.
void Be16(std::vector<uint8_t>& v, int x) {
  // High byte first: 0x0421 is stored as 04 21.
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void Be32(std::vector<uint8_t>& v, uint32_t x) {
  // The shifts are 24, 16, 8 and 0, so a size of 5 becomes 00 00 00 05. The counter has to be
  // signed, or the test s >= 0 would never end the loop.
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
// Appends one resource: signature, id, length-prefixed name, data size, data. Name and data are
// each padded to an even length, because a reader finds the next resource by stepping over the
// padded sizes.
void Resource(std::vector<uint8_t>& v, int id, const std::string& name, const std::vector<uint8_t>& data) {
  v.insert(v.end(), {'8', 'B', 'I', 'M'});
  Be16(v, id);
  v.push_back(uint8_t(name.size()));
  v.insert(v.end(), name.begin(), name.end());
  // The length byte counts too: "res" takes 1 + 3 = 4 bytes and needs no padding, while an empty
  // name takes 1 byte and gets one zero.
  if ((name.size() + 1) & 1) v.push_back(0);
  // The size field holds the length without padding: "keep!" is recorded as 5 although 6 bytes
  // follow.
  Be32(v, uint32_t(data.size()));
  v.insert(v.end(), data.begin(), data.end());
  if (data.size() & 1) v.push_back(0);
}

// Works on lengths rather than terminators, so zero bytes in the segment do not stop the search.
bool Contains(const uint8_t* d, size_t n, const std::string& what) {
  return std::search(d, d + n, what.begin(), what.end()) != d + n;
}

}  // namespace

TEST(FormatOps, JpegFileRoundTripThroughTheFrame) {
  TempDir dir;
  const fs::path f = dir / "a.jpg";
  TImageIO io;
  Paint(*io.IEBitmap(), 64, 32, kRed, kBlue);
  io.Params().SetDpiX(120);
  io.Params().SetDpiY(120);
  // Both objects count into this one variable: the save makes it 1 and the load 2, so a missing or
  // doubled finish event shows up.
  int finishes = 0;
  io.OnFinishWork = [&](void*) { ++finishes; };
  io.SaveToFileJpeg(f);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params().FileName, f.string());
  EXPECT_EQ(io.Params().FileType, ioJPEG);
  EXPECT_EQ(Sh("identify -format '%m %w %h %x' " + Quote(f.string())), "JPEG 64 32 120");

  TImageIO in;
  in.OnFinishWork = [&](void*) { ++finishes; };
  ASSERT_TRUE(in.LoadFromFileJpeg(f));
  EXPECT_EQ(finishes, 2);
  EXPECT_EQ(in.Params().FileName, f.string());
  EXPECT_EQ(in.Params().DpiX(), 120);
  // Columns 5 and 60 lie far from the colour edge at column 32, where JPEG compression blurs the
  // two halves into each other.
  EXPECT_TRUE(Same(in.IEBitmap()->Pixels_ie24RGB(5, 5), kRed, 8));
  EXPECT_TRUE(Same(in.IEBitmap()->Pixels_ie24RGB(60, 20), kBlue, 8));

  // Damaged data fails with Aborting, and a failed save leaves the old file.
  const auto before = testsupport::ReadFileBytes(f);
  testsupport::WriteFileBytes(dir / "bad.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 2});
  EXPECT_FALSE(in.LoadFromFileJpeg(dir / "bad.jpg"));
  EXPECT_TRUE(in.Aborting);
  // This object never gets a picture, so its save has nothing to write and must fail before it
  // touches the good file at the same path.
  TImageIO empty;
  empty.SaveToFileJpeg(f);
  EXPECT_TRUE(empty.Aborting);
  EXPECT_EQ(testsupport::ReadFileBytes(f), before);
}

// The save rewrites the Photoshop resolution resource (whose name is not empty here) and
// replaces only the IPTC resource of the APP13 segment; the other resources stay.
TEST(FormatOps, JpegSaveKeepsOtherPhotoshopResources) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "no exiftool";
  TempDir dir;
  // An APP13 segment opens with this zero-terminated identifier; the resources follow directly
  // after it.
  std::vector<uint8_t> app13 = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
  Resource(app13, 0x03ED, "res", std::vector<uint8_t>(16, 0));
  Resource(app13, 0x0421, "", {'k', 'e', 'e', 'p', '!'});
  // The IPTC record inside is 2:120 (0x78 is 120) with a length of 3, the same dataset that
  // AddStringItem sets below, so the new caption has to take the place of "old".
  Resource(app13, 0x0404, "", {0x1C, 0x02, 0x78, 0x00, 0x03, 'o', 'l', 'd'});

  TImageIO io;
  Paint(*io.IEBitmap(), 16, 16, kGreen, kGrey);
  io.Params().JPEG_MarkerList().AddMarker(0xED, app13.data(), int64_t(app13.size()));
  io.Params().IPTC_Info().AddStringItem(2, 120, "new caption");
  io.Params().SetDpiX(150);
  io.Params().SetDpiY(200);
  const fs::path f = dir / "ps.jpg";
  io.SaveToFile(f);
  ASSERT_FALSE(io.Aborting);

  // With -s three times exiftool prints bare values, one per line, in the order asked for. The
  // resolution resource went in as 16 zero bytes, so 150 and 200 can only come from the save.
  EXPECT_EQ(Sh("exiftool -s -s -s -Photoshop:XResolution -Photoshop:YResolution -IPTC:Caption-Abstract " +
               Quote(f.string())),
            "150\n200\nnew caption\n");
  TImageIO back;
  ASSERT_TRUE(back.LoadFromFile(f));
  TIEMarkerList& list = back.Params().JPEG_MarkerList();
  const int idx = list.IndexOf(0xED);
  ASSERT_GE(idx, 0);
  const uint8_t* d = list.MarkerData(idx);
  const size_t n = size_t(list.MarkerLength(idx));
  // The id is checked right behind the signature, so the bytes 04 21 elsewhere in the segment
  // cannot satisfy the test.
  EXPECT_TRUE(Contains(d, n, std::string("8BIM\x04\x21", 6)));
  EXPECT_TRUE(Contains(d, n, "keep!"));
  EXPECT_FALSE(Contains(d, n, "old"));
  // A count of 1 shows that the captions were not merged: the old one is gone and the new one is
  // there once.
  ASSERT_EQ(back.Params().IPTC_Info().Count(), 1);
  EXPECT_EQ(back.Params().IPTC_Info().GetStrings(0), "new caption");
}

TEST(FormatOps, JpegStreamHeader) {
  TImageIO io;
  Paint(*io.IEBitmap(), 24, 8, kRed, kGreen);
  // The save without a header supplies the reference length for the checks that follow.
  TMemoryStream plain;
  io.SaveToStreamJpeg(plain);
  ASSERT_FALSE(io.Aborting);

  io.StreamHeaders = true;
  TMemoryStream s;
  // Three bytes in front make the header start at offset 3, so a writer that assumed the start of
  // the stream would fail.
  s.WriteString("pre");
  io.SaveToStreamJpeg(s);
  ASSERT_FALSE(io.Aborting);
  s.WriteString("TAIL");
  // 3 bytes of prefix, 12 of header, the JPEG itself and 4 bytes of tail.
  ASSERT_EQ(s.Size(), 3 + 12 + plain.Size() + 4);
  const uint8_t* h = s.Memory() + 3;
  EXPECT_EQ(std::memcmp(h, "JFIF\0", 5), 0);
  // The length sits at offset 8 of the header, low byte first: 700 (0x2BC) would be stored as BC
  // 02 00 00.
  EXPECT_EQ(int64_t(h[8] | h[9] << 8 | h[10] << 16 | h[11] << 24), plain.Size());

  // The header is taken whatever StreamHeaders says; the position ends after its length.
  for (bool headers : {false, true}) {
    TImageIO in;
    in.StreamHeaders = headers;
    // Each load moves the position, so it is set back to the header on every pass.
    s.SetPosition(3);
    ASSERT_TRUE(in.LoadFromStreamJpeg(s));
    EXPECT_EQ(s.Position(), 3 + 12 + plain.Size());
    EXPECT_EQ(in.IEBitmap()->Width(), 24);
    EXPECT_TRUE(in.Params().FileName.empty());
  }
  TImageIO in;
  // The save left the position at the end of the data; without the rewind there would be nothing
  // to read.
  plain.SetPosition(0);
  EXPECT_TRUE(in.LoadFromStreamJpeg(plain));
}

TEST(FormatOps, TiffSaveLoadAndPages) {
  TempDir dir;
  const fs::path f = dir / "pages.tif";
  TImageIO io;
  Paint(*io.IEBitmap(), 20, 10, kRed, kBlue);
  io.SaveToFileTIFF(f);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params().FileType, ioTIFF);
  ASSERT_EQ(TiffPages(f), 1);

  // Insert a second page after the first, then replace the first.
  Paint(*io.IEBitmap(), 12, 6, kGreen, kGreen);
  // The index names the place the new page takes. With one page in the file, index 1 puts it at
  // the end.
  io.Params().SetTIFF_ImageIndex(1);
  EXPECT_EQ(io.InsertToFileTIFF(f), 2);
  EXPECT_EQ(TiffPages(f), 2);
  Paint(*io.IEBitmap(), 20, 10, kGrey, kGrey);
  io.Params().SetTIFF_ImageIndex(0);
  EXPECT_EQ(io.ReplaceFileTIFF(f), 2);
  EXPECT_EQ(TiffPages(f), 2);
  EXPECT_EQ(FileFrameCount(f), 2);

  struct Page {
    int index, w;
    TRGB colour;
  } pages[] = {{0, 20, kGrey}, {1, 12, kGreen}};
  for (const Page& p : pages) {
    TImageIO in;
    in.Params().SetTIFF_ImageIndex(p.index);
    // The result is the number of pages in the file, not the index loaded, so it is 2 for both
    // pages.
    EXPECT_EQ(in.LoadFromFileTIFF(f), 2);
    EXPECT_EQ(in.IEBitmap()->Width(), p.w);
    EXPECT_TRUE(Same(in.IEBitmap()->Pixels_ie24RGB(1, 1), p.colour));
    EXPECT_EQ(in.Params().ImageCount(), 2);
  }
  EXPECT_EQ(Sh("identify -format '%w ' " + Quote(f.string())), "20 12 ");

  // A replace that cannot happen leaves every page.
  const auto before = testsupport::ReadFileBytes(f);
  // Only pages 0 and 1 exist. The answer is 0, Aborting is set, and the file must keep its exact
  // bytes.
  io.Params().SetTIFF_ImageIndex(7);
  EXPECT_EQ(io.ReplaceFileTIFF(f), 0);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(testsupport::ReadFileBytes(f), before);

  // The result counts the pages left. The 20-pixel page was first, so the survivor is the 12-pixel
  // one.
  EXPECT_EQ(DeleteTiffPageInFile(f, 0), 1);
  TImageIO in;
  EXPECT_EQ(in.LoadFromFileTIFF(f), 1);
  EXPECT_EQ(in.IEBitmap()->Width(), 12);
  // The header points to a first directory at offset 200 in a file of 8 bytes. A failed load
  // answers -1, whereas the failed replace above answered 0.
  testsupport::WriteFileBytes(dir / "bad.tif", {'I', 'I', 42, 0, 200, 0, 0, 0});
  EXPECT_EQ(in.LoadFromFileTIFF(dir / "bad.tif"), -1);
  EXPECT_TRUE(in.Aborting);
}

TEST(FormatOps, TiffStreamsWithAndWithoutHeader) {
  TImageIO io;
  Paint(*io.IEBitmap(), 9, 5, kBlue, kRed);
  io.StreamHeaders = true;
  TMemoryStream s;
  s.WriteString("xy");
  io.SaveToStreamTIFF(s);
  ASSERT_FALSE(io.Aborting);
  // Taken before the tail is written, so the load can be held to stopping exactly where the TIFF
  // ends.
  const int64_t end = s.Position();
  s.WriteString("TAIL");
  EXPECT_EQ(std::memcmp(s.Memory() + 2, "TIFF\0", 5), 0);

  TImageIO in;
  in.StreamHeaders = true;
  s.SetPosition(2);
  EXPECT_EQ(in.LoadFromStreamTIFF(s), 1);
  EXPECT_EQ(s.Position(), end);
  EXPECT_TRUE(Same(in.IEBitmap()->Pixels_ie24RGB(8, 4), kRed));
  s.SetPosition(2);
  EXPECT_EQ(DetectStreamType(s), ioTIFF);

  // Expecting a header where there is none fails; without the flag the bare TIFF loads.
  TMemoryStream bare;
  io.StreamHeaders = false;
  io.SaveToStreamTIFF(bare);
  bare.SetPosition(0);
  // The flag on this object is still true from the load above. Unlike the JPEG load, the TIFF load
  // insists on a header when the flag is set.
  EXPECT_EQ(in.LoadFromStreamTIFF(bare), -1);
  EXPECT_TRUE(in.Aborting);
  in.StreamHeaders = false;
  bare.SetPosition(0);
  EXPECT_EQ(in.LoadFromStreamTIFF(bare), 1);

  // Insert and replace on a stream.
  io.Params().SetTIFF_ImageIndex(1);
  EXPECT_EQ(io.InsertToStreamTIFF(bare), 2);
  // Page 0 and the inserted page are both blue at (0, 0), so finding grey there afterwards proves
  // that the replace reached the first page.
  Paint(*io.IEBitmap(), 9, 5, kGrey, kGrey);
  io.Params().SetTIFF_ImageIndex(0);
  bare.SetPosition(0);
  EXPECT_EQ(io.ReplaceStreamTIFF(bare), 2);
  bare.SetPosition(0);
  EXPECT_EQ(in.LoadFromStreamTIFF(bare), 2);
  EXPECT_TRUE(Same(in.IEBitmap()->Pixels_ie24RGB(0, 0), kGrey));
}

// The dispatchers reach the operations by extension and by content.
TEST(FormatOps, DispatchByExtensionAndContent) {
  TempDir dir;
  TImageIO io;
  Paint(*io.IEBitmap(), 10, 10, kRed, kRed);
  io.SaveToFile(dir / "a.tif");
  ASSERT_FALSE(io.Aborting);
  fs::copy_file(dir / "a.tif", dir / "really_tiff.jpg");
  TImageIO in;
  EXPECT_TRUE(in.LoadFromFile(dir / "really_tiff.jpg"));  // extension fails, content wins
  EXPECT_EQ(in.Params().FileType, ioTIFF);
  EXPECT_EQ(DetectFileType(dir / "a.tif"), ioTIFF);
  // A memory stream has no file name, so only the content can reveal the format.
  TMemoryStream ms(testsupport::ReadFileBytes(dir / "a.tif"));
  EXPECT_TRUE(in.LoadFromStream(ms));
  EXPECT_EQ(in.Params().FileType, ioTIFF);
}

// Formats whose modules are not part of this build fail cleanly: loads with Aborting, saves
// with Aborting and nothing on disk (an old file stays as it was).
TEST(FormatOps, FormatsNotInThisBuildFailCleanly) {
  TempDir dir;
  struct Case {
    int type;
    const char* ext;
  } cases[] = {{ioGIF, "gif"}, {ioPCX, "pcx"}, {ioBMP, "bmp"}, {ioICO, "ico"},  {ioPNG, "png"},
               {ioTGA, "tga"}, {ioPXM, "ppm"}, {ioJP2, "jp2"}, {ioJ2K, "j2k"},  {ioWBMP, "wbmp"},
               {ioDCX, "dcx"}, {ioHDP, "jxr"}, {ioDICOM, "dcm"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    // A format that has a module is skipped, so the expectations below cover just those without
    // one.
    if (FormatModule(c.type)) continue;  // this one is built in now
    TImageIO io;
    Paint(*io.IEBitmap(), 8, 8, kRed, kBlue);
    int finishes = 0;
    io.OnFinishWork = [&](void*) { ++finishes; };
    const fs::path fresh = dir / (std::string("new.") + c.ext);
    io.SaveToFile(fresh, c.type);
    EXPECT_TRUE(io.Aborting);
    EXPECT_FALSE(fs::exists(fresh));
    TMemoryStream ms;
    io.SaveToStream(ms, c.type);
    EXPECT_TRUE(io.Aborting);

    const fs::path old = dir / (std::string("old.") + c.ext);
    testsupport::WriteFileBytes(old, {1, 2, 3});
    // No type is given here, so the format has to come from the extension; the old file must
    // survive that route too.
    io.SaveToFile(old);
    EXPECT_EQ(testsupport::ReadFileBytes(old), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(io.LoadFromFileFormat(old, c.type));
    EXPECT_TRUE(io.Aborting);
    // Four operations ran on this object, and at least three of them must have reported their end,
    // failed or not.
    EXPECT_GE(finishes, 3);
  }
  TImageIO io;
  EXPECT_FALSE(io.LoadVectorFile(dir / "x.iev", ioIEV));
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(io.LoadFromResource("app", "RCDATA", "LOGO", ioJPEG));
  EXPECT_TRUE(io.Aborting);
}

TEST(FormatOps, DicomAndPsdSaveRules) {
  TempDir dir;
  TImageIO io;
  int finishes = 0;
  io.OnFinishWork = [&](void*) { ++finishes; };
  io.IEBitmap()->Allocate(4, 4, ie8p);
  TMemoryStream ms;
  try {
    // The palette format has to be refused by an exception; the line after it is reached only if
    // none was thrown.
    io.SaveToStreamDICOM(ms);
    ADD_FAILURE() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "DICOM saving: unsupported pixel format");
  }
  // The finish event must fire exactly once even though the save left by an exception.
  EXPECT_EQ(finishes, 1);
  EXPECT_TRUE(io.Aborting);

  io.IEBitmap()->Allocate(5, 3, ie16g);
  io.SaveToStreamDICOM(ms);
  EXPECT_EQ(io.Params().BitsPerSample, 16);
  EXPECT_EQ(io.Params().SamplesPerPixel, 1);
  EXPECT_EQ(io.Params().Width, 5);

  // The same object saves both names, .psb first, so the second pass shows that the flag is
  // cleared again and not just set.
  for (const char* name : {"x.psb", "x.psd"}) {
    io.SaveToFilePSD(dir / name);
    EXPECT_EQ(io.Params().PSD_LargeDocumentFormat, std::string(name) == "x.psb");
  }
}

// In worker-thread mode the operations return at once and run on the worker.
TEST(FormatOps, QueuedOperations) {
  TempDir dir;
  TImageIO maker;
  Paint(*maker.IEBitmap(), 30, 20, kRed, kBlue);
  maker.SaveToFile(dir / "q.tif");
  maker.SaveToFile(dir / "q.jpg");
  TIEBitmap target;
  // The object works on target, which is declared first and therefore outlives it.
  auto io = TImageIO::CreateFromBitmap(target);
  io->AsyncMode = true;
  // In this mode -1 does not mean failure: the work is only queued and the page count is not known
  // yet. Aborting tells the outcome after WaitThreads.
  EXPECT_EQ(io->LoadFromFileTIFF(dir / "q.tif"), -1);
  io->WaitThreads();
  EXPECT_FALSE(io->Aborting);
  EXPECT_EQ(target.Width(), 30);
  EXPECT_TRUE(io->LoadFromFileJpeg(dir / "q.jpg"));
  // Queued without waiting for the JPEG load, so the worker has to take the jobs in order.
  io->SaveToFileTIFF(dir / "out.tif");
  io->WaitThreads();
  EXPECT_FALSE(io->Aborting);
  EXPECT_EQ(TiffPages(dir / "out.tif"), 1);
  auto bytes = testsupport::ReadFileBytes(dir / "q.jpg");
  // Both files are 30 wide, so the picture is freed first; a width of 30 afterwards can only come
  // from the buffer.
  target.FreeImage();
  EXPECT_TRUE(io->LoadFromBuffer(bytes.data(), int64_t(bytes.size())));
  io->WaitThreads();
  EXPECT_EQ(target.Width(), 30);
}

namespace {

// A six-frame animation on a 6 x 4 screen, served frame by frame as the GIF reader would.
struct FakeFrame {
  int x, y, w, h;
  TRGB colour;
  // Takes effect when the next frame is drawn: frame 1 is blue when asked for itself, and its area
  // is cleared once frame 2 is composed.
  TIEGIFAction action;
  // Makes column 0 of the frame transparent, so that the picture beneath must show through.
  bool leftColumnClear;
};
const FakeFrame kFrames[] = {
    {0, 0, 6, 4, kRed, ioGIF_DontRemove, false},
    {1, 1, 2, 2, kBlue, ioGIF_DrawBackground, false},
    {4, 2, 2, 2, kGreen, ioGIF_DontRemove, true},
    {0, 0, 1, 1, kGrey, ioGIF_RestorePrev, false},
    {5, 0, 1, 1, kBlue, ioGIF_RestorePrev, false},
    {3, 0, 1, 1, kBlue, ioGIF_DontRemove, false},
};
const TRGB kScreen{9, 9, 9};
// The test sets this to the stream offset of the GIF, and the decoder compares it with the
// position at each call.
int64_t gFakeStart = 0;

void FakeGifDecoder(TStream& s, TIEBitmap& b, int& count, TIOParamsVals& p, TProgressRec& pr, bool,
                    std::unique_ptr<TIEMask>& mask, bool) {
  // The count is set before the checks, so it is 6 even for a call that aborts.
  count = 6;
  const int i = p.GIF_ImageIndex();
  if (s.Position() != gFakeStart || i < 0 || i > 5) {  // every frame is read from the start
    pr.Aborting = true;
    return;
  }
  const FakeFrame& f = kFrames[i];
  p.GIF_WinWidth = 6;
  p.GIF_WinHeight = 4;
  p.GIF_Background = kScreen;
  p.GIF_XPos = f.x;
  p.GIF_YPos = f.y;
  p.GIF_Action = f.action;
  b.Allocate(f.w, f.h, ie24RGB);
  b.Fill(f.colour);
  // Only frame 2 creates a mask. For the others the pointer stays as it came in, and the composer
  // has to treat the frame as opaque.
  if (f.leftColumnClear) {
    mask = std::make_unique<TIEMask>();
    mask->Allocate(f.w, f.h, 255);
    for (int y = 0; y < f.h; ++y) mask->SetPixel(0, y, 0);
  }
}

}  // namespace

TEST(FormatOps, GifReplayComposesUpToTheFrameAsked) {
  TMemoryStream s;
  // Two bytes of other data come first, so a composer that rewinds to 0 and not to its starting
  // position makes the decoder abort.
  s.WriteString("..GIF");
  gFakeStart = 2;
  struct Case {
    int target;
    bool raw;
    int w, h;
    // Colour and alpha are checked apart: a cleared pixel must hold the screen colour with alpha
    // 0, not just any colour.
    struct Px {
      int x, y;
      TRGB c;
      int alpha;
    } px[4];
  } cases[] = {
      // Frame 1's area went back to the (transparent) background; frame 2's clear column shows red.
      {2, false, 6, 4, {{0, 0, kRed, 255}, {1, 1, kScreen, 0}, {4, 2, kRed, 255}, {5, 3, kGreen, 255}}},
      {3, false, 6, 4, {{0, 0, kGrey, 255}, {2, 2, kScreen, 0}, {4, 3, kRed, 255}, {5, 2, kGreen, 255}}},
      {1, false, 6, 4, {{0, 0, kRed, 255}, {1, 1, kBlue, 255}, {2, 2, kBlue, 255}, {3, 3, kRed, 255}}},
      {2, true, 2, 2, {{0, 0, kGreen, 0}, {1, 0, kGreen, 255}, {1, 1, kGreen, 255}, {0, 1, kGreen, 0}}},
      // Two frames in a row that restore the previous picture: both go away again.
      {5, false, 6, 4, {{0, 0, kRed, 255}, {5, 0, kRed, 255}, {3, 0, kBlue, 255}, {5, 3, kGreen, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frame " << c.target << (c.raw ? " raw" : ""));
    TIOParamsVals p;
    p.GIF_RAWLoad = c.raw;
    p.SetGIF_ImageIndex(c.target);
    TIEBitmap b;
    bool aborting = false;
    // The record works on the local flag, so an abort raised inside the decoder is visible here.
    TProgressRec pr(aborting);
    s.SetPosition(gFakeStart);
    EXPECT_EQ(ComposeGifFrames(s, b, p, pr, FakeGifDecoder), 6);
    ASSERT_FALSE(aborting);
    ASSERT_EQ(b.Width(), c.w);
    ASSERT_EQ(b.Height(), c.h);
    // Composing steps the index through the earlier frames, so the one the caller asked for has to
    // be back in place at the end.
    EXPECT_EQ(p.GIF_ImageIndex(), c.target);
    // A composed picture covers the whole screen, so its offset is 0 whatever the frame's own was.
    // A raw load keeps the size of the frame, 2 x 2 for frame 2.
    if (!c.raw) {
      EXPECT_EQ(p.GIF_XPos, 0);
      EXPECT_EQ(p.GIF_Action, ioGIF_DrawBackground);
    }
    ASSERT_TRUE(b.HasAlphaChannel());
    for (const auto& px : c.px) {
      SCOPED_TRACE(testing::Message() << px.x << "," << px.y);
      EXPECT_TRUE(Same(b.Pixels_ie24RGB(px.x, px.y), px.c));
      EXPECT_EQ(b.AlphaChannel().ScanLine(px.y)[px.x], px.alpha);
    }
  }
}
