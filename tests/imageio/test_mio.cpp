// The multi-image component: records in step with the grid, multi-page TIFF loads and saves
// checked with ImageMagick and libtiff, GIF frame composition, the DICOM pre-check, refusals of
// formats this build cannot write, and video frames.
#include <gtest/gtest.h>

#include <map>

#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Drives the multi-image component against a live grid and compares the resulting thumbnails,
// parameter records and files. Most tests fill a grid with solid images told apart by width,
// attach a component, then load, save or edit the grid. For TIFF the expected pixels come from an
// independent decoder; GIF, ICO and DICOM run on fake handlers put into a shared format table.
// Those tests hold a guard that restores the table, and the fakes talk to the tests through
// globals that must be set before the load or save starts. The environment initializes the library
// before the first test and finalizes it after the last.
struct IOEnv : ::testing::Environment {
  void SetUp() override { ImageIOInitialize(); }
  void TearDown() override { ImageIOFinalize(); }
};
// The variable exists so that registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new IOEnv);

std::unique_ptr<TIEBitmap> Solid(int w, int h, TRGB c) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  b->Fill(c);
  return b;
}

// A grid of n solid images; image i has width 10 + i and the colour (i, 2i, 3i) x 20.
void FillGrid(TImageMView& v, int n) {
  for (int i = 0; i < n; ++i) {
    const int idx = v.AppendImage();
    // The colour values fit a byte up to i = 4, where 60 * 4 = 240; a sixth image would wrap 300
    // round to 44.
    v.GetItem(idx).bitmap = Solid(10 + i, 8, TRGB{uint8_t(20 * i), uint8_t(40 * i), uint8_t(60 * i)});
  }
}

bool SamePixels(const TIEBitmap& b, const Pnm& ref) {
  // The size and channel check comes first because the loop indexes the reference data by its own
  // width, three bytes to a pixel and without row padding.
  if (b.Width() != ref.width || b.Height() != ref.height || ref.channels != 3) return false;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      const uint8_t* r = ref.data.data() + (size_t(y) * size_t(ref.width) + size_t(x)) * 3;
      if (c.r != r[0] || c.g != r[1] || c.b != r[2]) return false;
    }
  return true;
}

// Page k of a file as ImageMagick decodes it.
bool PeerPage(const fs::path& file, int k, const fs::path& out, Pnm& p) {
  // The [k] suffix picks one page. Dropping alpha and forcing 8-bit TrueColor gives the
  // three-channel image that SamePixels insists on, even for a page that could be stored as grey
  // or palette.
  if (testsupport::Run("convert " + Quote(file.string() + "[" + std::to_string(k) + "]") + " -alpha off -depth 8 -type TrueColor ppm:" +
          Quote(out.string()))
          .exitCode != 0)
    return false;
  return ReadPnm(out, p);
}

// Puts back whatever a test installed for a format.
struct FormatRestore {
  TIOFileType type;
  // A copy taken before the test installs its own handlers. The destructor puts it back even when
  // an ASSERT leaves the test early, so a fake does not leak into later tests.
  TMIOFormat saved;
  explicit FormatRestore(TIOFileType t) : type(t), saved(MIOFormat(t)) {}
  ~FormatRestore() { SetMIOFormat(type, saved); }
};

}  // namespace

// ---- records in step with the grid ----

TEST(MIORecords, FollowInsertsDeletesMovesSwapsAndClears) {
  TImageMView v;
  FillGrid(v, 3);
  int others = 0;
  // Set before the component attaches, to show that the component passes changes on to a handler
  // that was already there.
  v.OnStructureChange = [&](TImageMView::ChangeKind, int, int) { ++others; };  // the viewer's own list
  TImageMIO mio(&v);
  ASSERT_EQ(mio.ParamsCount(), 3);
  for (int i = 0; i < 3; ++i) {
    mio.GetParams(i)->FileName = std::string(1, char('a' + i));
    mio.GetParams(i)->JPEG_Quality = 50 + i;
  }
  auto names = [&] {
    std::string s;
    // An underscore stands for a record without a file name, so the string shows the order of the
    // records and where new ones went.
    for (int i = 0; i < mio.ParamsCount(); ++i) s += mio.GetParams(i)->FileName.empty() ? "_" : mio.GetParams(i)->FileName;
    return s;
  };
  v.InsertImage(1);
  EXPECT_EQ(names(), "a_bc");
  EXPECT_EQ(mio.GetParams(1)->JPEG_Quality, 51);  // compression options of the record it displaced
  v.AppendImage();
  EXPECT_EQ(mio.GetParams(4)->JPEG_Quality, 52);  // past the end: from the last record
  // The five records a_bc_ become abc_ here. Moving the first to index 2 gives bca_, and swapping
  // the two ends gives _cab.
  v.DeleteImage(1);
  EXPECT_EQ(names(), "abc_");
  v.MoveImage(0, 2);
  EXPECT_EQ(names(), "bca_");
  v.SwapImages(0, 3);
  EXPECT_EQ(names(), "_cab");
  EXPECT_EQ(mio.GetParams(-1), nullptr);
  EXPECT_EQ(mio.GetParams(mio.ParamsCount()), nullptr);
  // One call each for the insert, append, delete, move and swap. The images from FillGrid came
  // before the handler and are not counted.
  EXPECT_EQ(others, 5);  // the earlier handler still hears every change
  v.Clear();
  EXPECT_EQ(mio.ParamsCount(), 0);
}

TEST(MIORecords, AttachDetachAndDestructionLeaveTheGridSafe) {
  TImageMView v;
  FillGrid(v, 5);
  {
    TImageMIO mio;
    // Attaching to a grid that already has images creates a record for each of them at once.
    mio.SetAttachedMView(&v);
    EXPECT_EQ(mio.ParamsCount(), 5);
    // Being told that the grid is going away makes the component let go of it. It keeps its five
    // records, no longer follows the grid, and refuses to load since it has nowhere to put pages.
    mio.Notification(&v);
    EXPECT_EQ(mio.AttachedMView(), nullptr);
    v.DeleteImage(0);
    EXPECT_EQ(mio.ParamsCount(), 5);  // no longer follows
    EXPECT_FALSE(mio.LoadFromStreamTIFF(*std::make_unique<TMemoryStream>()));
  }
  TImageMIO* gone = new TImageMIO(&v);
  delete gone;
  // The grid had four images after the earlier deletion, so this insert brings it back to five.
  v.InsertImage(0);  // the grid outlives the component: its handler must not reach it
  EXPECT_EQ(v.ImageCount(), 5);
}

// ---- TIFF ----

class MIOTiff : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test runs without the multi-page file.
    if (!HaveTool("convert") || !HaveTool("tiffinfo")) GTEST_SKIP() << "ImageMagick and libtiff tools needed";
    multi_ = dir_ / "m.tif";
    // Three pages with different sizes and contents, so that pages swapped or mixed up would show
    // in the comparisons.
    ASSERT_EQ(testsupport::Run("convert -size 30x20 xc:red -size 25x15 gradient:blue-yellow -size 40x10 plasma:fractal -seed 3 "
                  "-depth 8 -adjoin " + Quote(multi_.string()))
                  .exitCode,
              0);
  }
  TempDir dir_;
  fs::path multi_;
};

TEST_F(MIOTiff, PagesGoInFrontOfTheSelectedThumbnailWithTheirRecords) {
  TImageMView v;
  FillGrid(v, 4);
  // The pages take indexes 2 to 4, and the thumbnail selected here moves from 2 to 2 + 3 = 5.
  v.SetSelectedImage(2);
  TImageMIO mio(&v);
  std::vector<int> progress;
  int finished = 0;
  mio.OnProgress = [&](void*, int per) { progress.push_back(per); };
  mio.OnFinishWork = [&](void*) { ++finished; };
  ASSERT_TRUE(mio.LoadFromFile(multi_));
  ASSERT_EQ(v.ImageCount(), 7);
  ASSERT_EQ(mio.ParamsCount(), 7);
  EXPECT_EQ(v.SelectedImage(), 5);  // still the same thumbnail, after the pages
  EXPECT_EQ(mio.LastFilename, multi_.string());
  EXPECT_TRUE(mio.LoadingFileName().empty());
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    TIOParamsVals& p = *mio.GetParams(2 + k);
    // ImageIndex follows the position in the grid, so the first page of the file has 2 here and
    // not 0.
    EXPECT_EQ(p.ImageIndex(), 2 + k);
    EXPECT_EQ(p.FileType, ioTIFF);
    EXPECT_EQ(p.FileName, multi_.string());
    EXPECT_GE(p.DpiX(), 2);
    // The file carries no delays, and its pages get 100.
    EXPECT_EQ(v.ImageDelayTime(2 + k), 100);
    Pnm ref;
    ASSERT_TRUE(PeerPage(multi_, k, dir_ / "ref.ppm", ref));
    EXPECT_TRUE(SamePixels(v.GetBitmap(2 + k), ref));
  }
  EXPECT_EQ(v.GetBitmap(1).Width(), 11);  // the grid's own images are where they were
  // Width 12 identifies the image that was at index 2 before the load.
  EXPECT_EQ(v.GetBitmap(5).Width(), 12);
  // The finish event comes once for the whole load, not once per page.
  EXPECT_EQ(finished, 1);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
}

TEST_F(MIOTiff, GridSavesAsMultiPageTiffThatLibtiffReads) {
  TImageMView v;
  FillGrid(v, 3);
  TImageMIO mio(&v);
  const fs::path out = dir_ / "out.tif";
  mio.SaveToFile(out);
  ASSERT_FALSE(mio.Aborting);
  auto info = testsupport::Run("tiffinfo " + Quote(out.string()));
  ASSERT_EQ(info.exitCode, 0) << info.output;
  size_t pages = 0;
  // Counts the directory headings in the tool's report; the search resumes one character after
  // each hit so that it moves on.
  for (size_t pos = 0; (pos = info.output.find("TIFF Directory", pos)) != std::string::npos; ++pos) ++pages;
  EXPECT_EQ(pages, 3u);
  for (int k = 0; k < 3; ++k) {
    Pnm ref;
    ASSERT_TRUE(PeerPage(out, k, dir_ / "p.ppm", ref));
    EXPECT_TRUE(SamePixels(v.GetBitmap(k), ref)) << k;
  }
  // The selected images only, in selection order.
  v.MultiSelected = {2, 0};
  const fs::path sel = dir_ / "sel.tif";
  mio.SaveToFileTIFF(sel, true);
  ASSERT_FALSE(mio.Aborting);
  Pnm p0, p1;
  ASSERT_TRUE(PeerPage(sel, 0, dir_ / "s0.ppm", p0));
  ASSERT_TRUE(PeerPage(sel, 1, dir_ / "s1.ppm", p1));
  EXPECT_TRUE(SamePixels(v.GetBitmap(2), p0));
  EXPECT_TRUE(SamePixels(v.GetBitmap(0), p1));
  // Asking for a third page has to fail, which proves the unselected image was not written too.
  EXPECT_NE(testsupport::Run("convert " + Quote(sel.string() + "[2]") + " null: 2>&1").exitCode, 0);

  // Read back through the component: same pixels, one record each.
  TImageMView back;
  TImageMIO mio2(&back);
  ASSERT_TRUE(mio2.LoadFromFileTIFF(out));
  ASSERT_EQ(back.ImageCount(), 3);
  for (int k = 0; k < 3; ++k) {
    // The sizes are asserted first because memcmp then reads the whole pixel buffer of both
    // images, starting at row 0.
    ASSERT_EQ(back.GetBitmap(k).DataSize(), v.GetBitmap(k).DataSize());
    EXPECT_EQ(0, memcmp(back.GetBitmap(k).ScanLine(0), v.GetBitmap(k).ScanLine(0), v.GetBitmap(k).DataSize()));
  }
}

TEST_F(MIOTiff, FailedSavesLeaveTheOldFileAndSayTheyFailed) {
  TImageMView v;
  FillGrid(v, 2);
  v.AppendImage();  // an image with no pixels cannot be written
  TImageMIO mio(&v);
  const fs::path out = dir_ / "keep.tif";
  const std::vector<uint8_t> old{'o', 'l', 'd'};
  WriteFileBytes(out, old);
  // The old bytes must survive a save that fails part-way, so the target may not be truncated
  // before the new content is complete.
  mio.SaveToFileTIFF(out);
  EXPECT_TRUE(mio.Aborting);
  EXPECT_EQ(ReadFileBytes(out), old);

  // Names that lead to no multi-image format: two single-image extensions, no extension, and
  // blanks.
  for (const char* name : {"x.jpg", "x.png", "noext", "   "}) {
    SCOPED_TRACE(name);
    // Reset by hand so that a true left over from the previous round cannot satisfy the check
    // below.
    mio.Aborting = false;
    mio.SaveToFile(dir_ / name);
    EXPECT_TRUE(mio.Aborting);
    EXPECT_FALSE(fs::exists(dir_ / name));
  }
  // Nothing selected: nothing is written, the old file stays.
  v.MultiSelected.clear();
  mio.SaveToFileTIFF(out, true);
  // Saving an empty selection does not count as a failure. Aborting was still true from the loop
  // above, so this also shows that a save resets the flag itself.
  EXPECT_FALSE(mio.Aborting);
  EXPECT_EQ(ReadFileBytes(out), old);
  // No file of ours is left beside it.
  int files = 0;
  // rfind with position 0 matches only at the start of the name. It counts leftovers beginning
  // with ".keep" and passes over keep.tif itself.
  for (auto& e : fs::directory_iterator(dir_.path())) files += e.path().filename().string().rfind(".keep", 0) == 0;
  EXPECT_EQ(files, 0);
}

TEST_F(MIOTiff, NameOfAnotherFormatIsRetriedByContentOnlyWhenAsked) {
  const fs::path disguised = dir_ / "pages.gif";
  fs::copy_file(multi_, disguised);
  TImageMView v;
  TImageMIO mio(&v);
  // The extension says GIF and the content is TIFF. With the second argument false the name
  // decides and the load fails, leaving the grid empty; with true the content is tried as well.
  EXPECT_FALSE(mio.LoadFromFile(disguised, false));
  EXPECT_EQ(v.ImageCount(), 0);
  EXPECT_TRUE(mio.LoadFromFile(disguised, true));
  EXPECT_EQ(v.ImageCount(), 3);
  EXPECT_EQ(mio.ParamsCount(), 3);

  // Several names at once; empty parts are skipped.
  TImageMView w;
  TImageMIO m2(&w);
  // Names are separated by bars and blanks around them are trimmed, so the lone blank part is
  // skipped and two files of three pages give six images.
  m2.LoadFromFiles(multi_.string() + " | |" + disguised.string() + " ", true);
  EXPECT_EQ(w.ImageCount(), 6);
  // These two files do not exist, yet two images are added: with the last argument true the grid
  // gets names to load from later, each with a page suffix such as ::0.
  m2.LoadFromFiles("a.tif|b.tif", false, true);
  ASSERT_EQ(w.ImageCount(), 8);
  EXPECT_EQ(w.ImageFileName(7), "b.tif::0");
  EXPECT_FALSE(m2.LoadFromFile("  "));
  EXPECT_TRUE(m2.Aborting);
}

TEST_F(MIOTiff, DamagedPagesAreDroppedUnlessMalformedPagesAreAllowed) {
  std::vector<uint8_t> bytes = ReadFileBytes(multi_);
  // Cut into the last page's data: its pixels are missing.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() * 3 / 4));
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    TImageMView v;
    TImageMIO mio(&v);
    // Where the cut lands depends on how the file was laid out, so the checks below are rules that
    // hold for either outcome and not exact page counts.
    mio.AllowMalformedPages = allow;
    TMemoryStream s(cut);
    mio.LoadFromStreamTIFF(s);
    EXPECT_EQ(mio.ParamsCount(), v.ImageCount());
    EXPECT_LE(v.ImageCount(), 3);
    if (!allow && mio.Aborting) {
      for (int i = 0; i < v.ImageCount(); ++i) EXPECT_TRUE(v.HasBitmap(i));
    }
  }
}

TEST(MIOCorpus, TiffFilesLoadIntoTheGridOrFailCleanly) {
  TImageMView v;
  TImageMIO mio(&v);
  for (const fs::path& p : CorpusFiles({".tif", ".tiff"})) {
    SCOPED_TRACE(p.string());
    // The result is ignored on purpose, since a corpus file may be damaged. What must hold is that
    // records and images still agree in number.
    mio.LoadFromFileTIFF(p);
    ASSERT_EQ(mio.ParamsCount(), v.ImageCount());
    v.Clear();
  }
}

// ---- formats served through seams ----

TEST(MIOSeams, FormatsWithoutReaderOrWriterFailWithoutTouchingAnything) {
  TempDir dir;
  TImageMView v;
  FillGrid(v, 2);
  TImageMIO mio(&v);
  int finished = 0;
  mio.OnFinishWork = [&](void*) { ++finished; };
  TMemoryStream junk(std::vector<uint8_t>(64, 0));
  int checked = 0;
  for (TIOFileType t : {ioGIF, ioICO, ioDCX, ioDICOM}) {
    // Skips a format once a reader or frame decoder is registered for it, so the test keeps
    // passing as formats are added.
    if (MIOFormat(t).ReadPage || MIOFormat(t).GifFrame) continue;  // the format has landed
    ++checked;
    SCOPED_TRACE(t);
    EXPECT_FALSE(mio.LoadFromStreamFormat(junk, t));
    EXPECT_TRUE(mio.Aborting);
    EXPECT_EQ(v.ImageCount(), 2);
  }
  for (const char* name : {"a.gif", "a.ico", "a.dcx", "a.dcm", "a.ps", "a.pdf"}) {
    if (MIOFormat(TImageMIO::MultiFileTypeByExtension(name)).Writer) continue;
    ++checked;
    SCOPED_TRACE(name);
    mio.SaveToFile(dir / name);
    EXPECT_TRUE(mio.Aborting);
    EXPECT_FALSE(fs::exists(dir / name));
  }
  // The finish event is expected after a failure as well, so a caller waiting for it is not left
  // hanging.
  if (checked > 0) EXPECT_GT(finished, 0);  // nothing is left to check once every format landed
}

namespace {

struct Recorded {
  // The count starts at -1 to tell "Begin was not called" from a document announced with no
  // images.
  int begins = 0, adds = 0, ends = 0, count = -1;
  std::vector<int> indexes;
};
// Global because the component creates the writer through a factory, which leaves the test no
// object to inspect.
Recorded gRec;

// Writes one letter per call, so the stream itself records the order: two images give BAAE.
class RecordingWriter : public TMIODocumentWriter {
public:
  void Begin(TStream& s, TIOParamsVals&, int count, TProgressRec&) override {
    ++gRec.begins;
    gRec.count = count;
    s.WriteString("B");
  }
  void Add(TStream& s, TIEBitmap&, TIOParamsVals& p, int, TProgressRec&) override {
    ++gRec.adds;
    gRec.indexes.push_back(p.ImageIndex());
    s.WriteString("A");
  }
  void End(TStream& s, TIOParamsVals&, TProgressRec&) override {
    ++gRec.ends;
    s.WriteString("E");
  }
};

}  // namespace

TEST(MIOSeams, DicomSaveChecksEveryImageFirstAndAnnouncesWhatItWrites) {
  FormatRestore restore(ioDICOM);
  TMIOFormat f;
  f.Writer = [] { return std::unique_ptr<TMIODocumentWriter>(new RecordingWriter); };
  SetMIOFormat(ioDICOM, f);
  TempDir dir;
  TImageMView v;
  FillGrid(v, 4);  // widths 10..13
  TImageMIO mio(&v);

  // Different sizes: refused before anything is written, and no file appears.
  gRec = {};
  try {
    // With no selection the whole grid is saved, and its widths 10 to 13 differ.
    mio.SaveToFileDICOM(dir / "a.dcm");
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "DICOM saving: different images");
  }
  // The images are compared before the writer starts, so a refusal leaves no half-written
  // document.
  EXPECT_EQ(gRec.begins, 0);
  EXPECT_FALSE(fs::exists(dir / "a.dcm"));

  // A pixel format DICOM cannot hold.
  v.GetBitmap(0).ConvertToPixelFormat(ie8p);
  // Just the converted image is selected, so the refusal must come from its pixel format and not
  // from differing sizes.
  v.MultiSelected = {0};
  EXPECT_THROW(mio.SaveToFileDICOM(dir / "b.dcm", true), EIEException);
  EXPECT_EQ(gRec.begins, 0);

  // Two equal images of four selected: the file announces two.
  v.GetItem(1).bitmap = Solid(13, 8, TRGB{1, 1, 1});
  v.MultiSelected = {3, 1};
  gRec = {};
  TMemoryStream s;
  mio.SaveToStreamDICOM(s, true);
  EXPECT_FALSE(mio.Aborting);
  // The writer is told the number of images selected, 2, and not the grid's 4.
  EXPECT_EQ(gRec.count, 2);
  EXPECT_EQ(gRec.adds, 2);
  EXPECT_EQ(gRec.ends, 1);
  EXPECT_EQ(std::string(s.Bytes().begin(), s.Bytes().end()), "BAAE");
  // Saving also writes the image's properties into its record, here three samples per pixel and
  // the width of 13.
  EXPECT_EQ(mio.GetParams(3)->SamplesPerPixel, 3);
  EXPECT_EQ(mio.GetParams(3)->Width, 13);
}

namespace {

// A fake GIF: frames by index, each with its size, position, disposal and delay.
struct FakeFrame {
  int x, y, w, h;
  TRGB colour;
  TIEGIFAction action;
  int delay;
};
std::vector<FakeFrame> gFrames;

// Stands in for a decoder that returns raw frames. The bitmap covers just the frame's own
// rectangle, so placing it on the 4 by 4 canvas and applying disposal are left to the component.
// The frame count is set even for an index out of range, which is reported through Aborting.
void FakeGifDecode(TStream&, TIEBitmap& b, int& count, TIOParamsVals& p, TProgressRec& pr, bool, std::unique_ptr<TIEMask>&,
                   bool) {
  count = int(gFrames.size());
  const int i = p.GIF_ImageIndex();
  if (i < 0 || i >= count) {
    pr.Aborting = true;
    return;
  }
  const FakeFrame& f = gFrames[size_t(i)];
  b.Allocate(f.w, f.h, ie24RGB);
  b.Fill(f.colour);
  p.GIF_WinWidth = 4;
  p.GIF_WinHeight = 4;
  p.GIF_XPos = f.x;
  p.GIF_YPos = f.y;
  p.GIF_Action = f.action;
  p.GIF_DelayTime = f.delay;
  p.GIF_Background = TRGB{0, 0, 0};
}

}  // namespace

TEST(MIOSeams, GifFramesAreStoredAsTheComposedCanvas) {
  FormatRestore restore(ioGIF);
  TMIOFormat f;
  f.GifFrame = FakeGifDecode;
  SetMIOFormat(ioGIF, f);
  // The first member of TRGB is blue, so red is {0, 0, 255}.
  const TRGB red{0, 0, 255}, green{0, 255, 0}, blue{255, 0, 0}, white{255, 255, 255};
  gFrames = {
      {0, 0, 4, 4, red, ioGIF_None, 5},
      {1, 1, 2, 2, green, ioGIF_RestorePrev, 0},  // delay 0 repeats the previous delay
      {0, 0, 1, 1, blue, ioGIF_RestorePrev, 7},   // drawn on what frame 1's disposal restored
      {3, 3, 1, 1, white, ioGIF_None, 0},
  };
  TImageMView v;
  TImageMIO mio(&v);
  TMemoryStream s(std::vector<uint8_t>(16, 0));
  ASSERT_TRUE(mio.LoadFromStreamGIF(s));
  ASSERT_EQ(v.ImageCount(), 4);
  auto px = [&](int i, int x, int y) {
    // Packs the pixel as 0xRRGGBB, independent of the member order of TRGB, to match the constants
    // below.
    TRGB c = v.GetBitmap(i).GetPixelRGB(x, y);
    return (int(c.r) << 16) | (int(c.g) << 8) | c.b;
  };
  const int R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF;
  // {image, x, y, colour}
  const int expect[][4] = {{0, 0, 0, R}, {0, 3, 3, R}, {1, 1, 1, G}, {1, 2, 2, G}, {1, 0, 0, R},
                           {2, 0, 0, B}, {2, 1, 1, R}, {2, 2, 2, R}, {3, 0, 0, R}, {3, 1, 1, R},
                           {3, 3, 3, W}};
  for (const auto& e : expect) EXPECT_EQ(px(e[0], e[1], e[2]), e[3]) << e[0] << " " << e[1] << "," << e[2];
  // GIF delays are in hundredths of a second and the grid uses milliseconds: 5 becomes 50 and 7
  // becomes 70, and a delay of 0 takes over the value before it.
  const int delays[] = {50, 50, 70, 70};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.GetBitmap(i).Width(), 4);
    EXPECT_EQ(v.GetBitmap(i).Height(), 4);
    EXPECT_EQ(v.ImageDelayTime(i), delays[i]);
    // The stored thumbnail is already the full canvas, so its record says draw the background at
    // offset 0; keeping the frame's own disposal or position would apply it twice.
    EXPECT_EQ(mio.GetParams(i)->GIF_Action, ioGIF_DrawBackground);
    EXPECT_EQ(mio.GetParams(i)->GIF_XPos, 0);
    EXPECT_EQ(mio.GetParams(i)->FileType, ioGIF);
  }

  // A frame of no size ends the load and leaves no empty thumbnail.
  gFrames[1].w = 0;
  TImageMView w;
  TImageMIO m2(&w);
  EXPECT_FALSE(m2.LoadFromStreamGIF(s));
  EXPECT_EQ(w.ImageCount(), 1);
}

TEST(MIOSeams, PageCountOfDamagedDirectoryIsBounded) {
  FormatRestore restore(ioICO);
  TMIOFormat f;
  // Claims over a billion pages, so the load has to stop at the reader's first Aborting and must
  // not prepare images from the count.
  f.PageCount = [](TStream&) { return 1 << 30; };
  f.ReadPage = [](TStream&, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
    if (p.ImageIndex() >= 2) {
      pr.Aborting = true;  // the reader notices the directory lied
      return;
    }
    b.Allocate(16, 16, ie24RGB);
  };
  SetMIOFormat(ioICO, f);
  TImageMView v;
  TImageMIO mio(&v);
  TMemoryStream s(std::vector<uint8_t>(16, 0));
  EXPECT_FALSE(mio.LoadFromStreamICO(s));
  // The two pages read before the abort stay in the grid, although the load as a whole returned
  // false.
  EXPECT_EQ(v.ImageCount(), 2);
  EXPECT_EQ(mio.GetParams(1)->FileType, ioICO);
}

// ---- video ----

TEST(MIOVideo, GridRoundTripsThroughAviAndFramesLoadFromMediaFiles) {
  TempDir dir;
  TImageMView v;
  for (int i = 0; i < 3; ++i) {
    const int idx = v.AppendImage();
    auto b = std::make_unique<TIEBitmap>(32, 24, ie24RGB);
    // The gradients stay within a byte, 31 * 8 = 248 and 23 * 10 = 230, and the third channel
    // differs per frame, so frames out of order would not compare equal.
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) b->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 8), uint8_t(y * 10), uint8_t(i * 80)};
    v.GetItem(idx).bitmap = std::move(b);
    v.SetImageDelayTime(idx, 200);
  }
  TImageMIO mio(&v);
  const fs::path raw = dir / "raw.avi";
  mio.SaveToFileAVI(raw, "DIB ");  // uncompressed: frames come back exactly
  ASSERT_FALSE(mio.Aborting);
  const fs::path mjpg = dir / "m.avi";
  mio.SaveToFile(mjpg);
  ASSERT_FALSE(mio.Aborting);
  if (HaveTool("ffprobe")) {
    auto r = testsupport::Run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames,r_frame_rate "
                 "-of csv=p=0 " + Quote(mjpg.string()));
    // A delay of 200 ms means 1000 / 200 = 5 frames a second, so the expected text is the rate 5/1
    // followed by the three frames counted.
    EXPECT_NE(r.output.find("5/1,3"), std::string::npos) << r.output;
  }
  TImageMView back;
  TImageMIO m2(&back);
  ASSERT_TRUE(m2.LoadFromFileAVI(raw));
  ASSERT_EQ(back.ImageCount(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back.ImageDelayTime(i), 200);
    EXPECT_EQ(m2.GetParams(i)->FileType, ioAVI);
    EXPECT_EQ(m2.GetParams(i)->ImageIndex(), i);
    ASSERT_EQ(back.GetBitmap(i).DataSize(), v.GetBitmap(i).DataSize());
    EXPECT_EQ(0, memcmp(back.GetBitmap(i).ScanLine(0), v.GetBitmap(i).ScanLine(0), v.GetBitmap(i).DataSize()));
  }
  // Another container through the general media path, chosen by LoadFromFile for an unknown name.
  const fs::path other = dir / "clip.media";
  fs::copy_file(mjpg, other);
  TImageMView m;
  TImageMIO m3(&m);
  ASSERT_TRUE(m3.LoadFromFile(other));
  EXPECT_EQ(m.ImageCount(), 3);
  // The general media path leaves the type as ioUnknown, while LoadFromFileAVI marks its records
  // ioAVI.
  EXPECT_EQ(m3.GetParams(0)->FileType, ioUnknown);
  EXPECT_EQ(m.GetBitmap(0).Width(), 32);

  // Not a video at all.
  const fs::path junk = dir / "junk.avi";
  WriteFileBytes(junk, std::vector<uint8_t>(100, 7));
  EXPECT_FALSE(m3.LoadFromFileAVI(junk));
  EXPECT_TRUE(m3.Aborting);
  // The failed load leaves the three frames from the earlier clip in place.
  EXPECT_EQ(m.ImageCount(), 3);
}
