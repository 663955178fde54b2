#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/sharing.h"
#include "imageio/imageio.h"
#include "imageio/registry.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::TempDir;

namespace {

const TServiceSettings kService{"brimova.test", "AbCdEf123456"};

// Shell commands for the peer programs.
std::string Sh(const std::string& cmd) { return testsupport::Run(cmd).output; }
int ShCode(const std::string& cmd) { return testsupport::Run(cmd).exitCode; }

// A smooth picture (gradients and a soft wave), so that resampling differences stay small.
TIEBitmap TestPicture(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      TRGB& p = b.Pixels_ie24RGB(x, y);
      p.r = uint8_t(x * 255 / std::max(1, w - 1));
      p.g = uint8_t(y * 255 / std::max(1, h - 1));
      p.b = uint8_t(128 + 100 * std::sin(x / 40.0) * std::cos(y / 55.0));
    }
  return b;
}

void WritePpm(const TIEBitmap& b, const fs::path& file) {
  std::ofstream f(file, std::ios::binary);
  f << "P6\n" << b.Width() << " " << b.Height() << "\n255\n";
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB& p = const_cast<TIEBitmap&>(b).Pixels_ie24RGB(x, y);
      f.put(char(p.r)).put(char(p.g)).put(char(p.b));
    }
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string ExifTag(const fs::path& file, const std::string& tag) {
  return Trimmed(Sh("exiftool -s3 -" + tag + " " + Quote(file.string())));
}

// The bytes from the first SOS marker on: the entropy-coded image data and what follows it.
std::vector<uint8_t> ScanData(const fs::path& file) {
  const std::vector<uint8_t> bytes = ReadFileBytes(file);
  for (size_t i = 2; i + 1 < bytes.size();) {
    if (bytes[i] != 0xFF) return {};
    const uint8_t marker = bytes[i + 1];
    if (marker == 0xDA) return std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(i), bytes.end());
    if (i + 3 >= bytes.size()) return {};
    i += 2 + (size_t(bytes[i + 2]) << 8 | bytes[i + 3]);
  }
  return {};
}

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The I/O core started for the life of a test, as the viewer starts it.
struct CoreStarted {
  CoreStarted() { ImageIOInitialize(); }
  ~CoreStarted() { ImageIOFinalize(); }
};

// A JPEG made by ImageMagick, with EXIF details written by exiftool.
class SharingFiles : public ::testing::Test {
protected:
  CoreStarted core;
  void SetUp() override {
    images = dir / "Images";
    fs::create_directories(images / "alice");
    WritePpm(TestPicture(240, 160), dir / "in.ppm");
    plain = images / "alice" / "plain.jpg";
    ASSERT_EQ(ShCode("convert " + Quote((dir / "in.ppm").string()) + " -quality 90 " + Quote(plain.string())), 0);
    tagged = images / "alice" / "sunset.jpg";
    fs::copy_file(plain, tagged);
    const std::string cmd = "exiftool -q -overwrite_original -XPTitle='Sunset över the sea' "
                            "-XPComment='Long evening light' -Artist='Alice Ämber' -Copyright='(c) Alice' "
                            "-UserComment='210000000' " + Quote(tagged.string());
    ASSERT_EQ(ShCode(cmd), 0);
  }

  TempDir dir;
  fs::path images, plain, tagged;
};

TEST_F(SharingFiles, DetailsAreWhatExiftoolShows) {
  const auto d = ReadImageDetails(tagged);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->HasEXIF);
  EXPECT_EQ(d->Title, ExifTag(tagged, "XPTitle"));
  EXPECT_EQ(d->Title, "Sunset över the sea");
  EXPECT_EQ(d->Artist, ExifTag(tagged, "Artist"));
  EXPECT_EQ(d->Artist, "Alice Ämber");
  EXPECT_EQ(d->Copyright, ExifTag(tagged, "Copyright"));
  EXPECT_EQ(d->Copyright, "(c) Alice");
  EXPECT_EQ(d->Description, ExifTag(tagged, "XPComment"));
  EXPECT_EQ(d->Description, "Long evening light");
  EXPECT_EQ(d->Notes, "");
  EXPECT_EQ(d->UserComment, ExifTag(tagged, "UserComment"));
  EXPECT_EQ(d->UserComment, "210000000");
  EXPECT_TRUE(d->HasLevelCode);

  // EXIF without a title: "Untitled"; notes alone show as notes.
  const fs::path notesOnly = images / "alice" / "notes.jpg";
  fs::copy_file(plain, notesOnly);
  ASSERT_EQ(ShCode("exiftool -q -overwrite_original -XPAuthor='remember this' " + Quote(notesOnly.string())), 0);
  const auto n = ReadImageDetails(notesOnly);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "Untitled");
  EXPECT_EQ(n->Notes, "remember this");
  EXPECT_EQ(n->Description, "");
  EXPECT_FALSE(n->HasLevelCode);

  // No EXIF, another format, no file.
  ASSERT_EQ(ExifTag(plain, "ExifVersion"), "");
  const auto none = ReadImageDetails(plain);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HasEXIF);
  EXPECT_EQ(none->Title, "");
  const fs::path png = dir / "x.png";
  ASSERT_EQ(ShCode("convert " + Quote((dir / "in.ppm").string()) + " " + Quote(png.string())), 0);
  const auto p = ReadImageDetails(png);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->HasEXIF);
  EXPECT_FALSE(ReadImageDetails(dir / "missing.jpg"));
}

TEST_F(SharingFiles, NotesGoIntoTheFileAndLeaveTheImageData) {
  TImageIO view;
  ASSERT_TRUE(view.LoadFromFileJpeg(tagged));
  const std::vector<uint8_t> scanBefore = ScanData(tagged);
  ASSERT_FALSE(scanBefore.empty());

  const std::string notes = "Bought in Tromsø — 2024 ✓\r\nsecond line";
  const TNotesResult r = SaveNotes(view, notes);
  EXPECT_EQ(r, TNotesResult::nrSaved);
  const auto msg = NotesMessage(r);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Text, "Notes were were successfully saved. ");
  EXPECT_EQ(msg->Title, "Notes Saved");

  EXPECT_EQ(ScanData(tagged), scanBefore);
  EXPECT_EQ(Sh("exiftool -s3 -b -XPAuthor " + Quote(tagged.string())), notes);
  EXPECT_EQ(ExifTag(tagged, "XPTitle"), "Sunset över the sea");
  EXPECT_EQ(ExifTag(tagged, "Artist"), "Alice Ämber");
  EXPECT_EQ(ExifTag(tagged, "UserComment"), "210000000");
  const std::string v = Sh("exiftool -validate -warning -error -a " + Quote(tagged.string()));
  EXPECT_EQ(v.find("Error"), std::string::npos) << v;
  EXPECT_EQ(ReadImageDetails(tagged)->Notes, notes);

  // Notes are replaced, not added.
  EXPECT_EQ(SaveNotes(view, "short"), TNotesResult::nrSaved);
  EXPECT_EQ(ExifTag(tagged, "XPAuthor"), "short");
  EXPECT_EQ(ScanData(tagged), scanBefore);

  // A file without EXIF gets a block.
  TImageIO other;
  ASSERT_TRUE(other.LoadFromFileJpeg(plain));
  EXPECT_EQ(SaveNotes(other, "first notes"), TNotesResult::nrSaved);
  EXPECT_EQ(ExifTag(plain, "XPAuthor"), "first notes");
}

TEST_F(SharingFiles, FailedNotesWriteKeepsTheFile) {
  // No file behind the view: nothing written, no message, the notes stay in memory.
  TImageIO empty;
  EXPECT_EQ(SaveNotes(empty, "kept"), TNotesResult::nrNoFile);
  EXPECT_FALSE(NotesMessage(TNotesResult::nrNoFile));
  EXPECT_EQ(empty.Params().EXIF_XPAuthor, u"kept");

  // Not a JPEG file (its name says otherwise).
  const fs::path fake = images / "alice" / "fake.jpg";
  ASSERT_EQ(ShCode("convert " + Quote((dir / "in.ppm").string()) + " png:" + Quote(fake.string())), 0);
  const auto fakeBefore = ReadFileBytes(fake);
  TImageIO view;
  view.Params().FileName = fake.string();
  const TNotesResult r = SaveNotes(view, "x");
  EXPECT_EQ(r, TNotesResult::nrFailed);
  EXPECT_EQ(ReadFileBytes(fake), fakeBefore);
  const auto msg = NotesMessage(r);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Text, "There was an error saving the notes.");
  EXPECT_EQ(msg->Title, "Error Saving Notes");
  EXPECT_EQ(msg->Icon, TMsgIcon::Warning);

  // A file outside the image folders (the user's own, shown after a drop) is never written, also
  // when reached through "..".
  const fs::path own = dir / "Pictures" / "own.jpg";
  fs::create_directories(own.parent_path());
  fs::copy_file(tagged, own);
  const auto ownBefore = ReadFileBytes(own);
  for (const fs::path& name : {own, images / ".." / "Pictures" / "own.jpg"}) {
    TImageIO outside;
    outside.Params().FileName = name.string();
    EXPECT_EQ(SaveNotes(outside, "not here", images), TNotesResult::nrFailed) << name;
  }
  EXPECT_EQ(ReadFileBytes(own), ownBefore);
  EXPECT_FALSE(IsInsideFolder(dir / "Images2" / "x.jpg", images));
  EXPECT_TRUE(IsInsideFolder(tagged, images));

  // The disk refuses the new file half way (a file size limit): the old file stays whole.
  TImageIO tv;
  ASSERT_TRUE(tv.LoadFromFileJpeg(tagged));
  const auto before = ReadFileBytes(tagged);
  const auto listing = Listing(tagged.parent_path());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = rlim_t(before.size() / 2);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const TNotesResult limited = SaveNotes(tv, std::string(200, 'n'));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(limited, TNotesResult::nrFailed);
  EXPECT_EQ(ReadFileBytes(tagged), before);
  EXPECT_EQ(Listing(tagged.parent_path()), listing);  // no temporary file left behind
}

TEST(Sharing, ShareFileSizesAndQuality) {
  CoreStarted core;
  TempDir dir;
  struct Case {
    int w, h, expectH;
  };
  // Height in proportion, rounded; never below one row; narrow images are enlarged.
  for (const Case& c : {Case{1200, 800, 640}, Case{500, 1000, 1920}, Case{1000, 333, 320}, Case{3000, 1, 1}}) {
    const fs::path out = dir / ("share_" + std::to_string(c.w) + ".jpg");
    ASSERT_TRUE(WriteShareImage(TestPicture(c.w, c.h), out));
    EXPECT_EQ(Sh("identify -format '%w %h %Q %[jpeg:sampling-factor]' " + Quote(out.string())),
              "960 " + std::to_string(c.expectH) + " 95 2x1,1x1,1x1")
        << c.w << "x" << c.h;
  }

  // The resampling is close to a Lanczos resize by ImageMagick.
  const TIEBitmap pic = TestPicture(1200, 800);
  WritePpm(pic, dir / "in.ppm");
  ASSERT_EQ(ShCode("convert " + Quote((dir / "in.ppm").string()) + " -filter Lanczos -resize 960x " +
                Quote((dir / "ref.png").string())),
            0);
  const std::string psnr = Sh("compare -metric PSNR " + Quote((dir / "share_1200.jpg").string()) + " " +
                        Quote((dir / "ref.png").string()) + " null: 2>&1");
  EXPECT_GE(std::atof(psnr.c_str()), 35.0) << psnr;
  EXPECT_FALSE(WriteShareImage(TIEBitmap(), dir / "empty.jpg"));
  EXPECT_FALSE(fs::exists(dir / "empty.jpg"));
}

TEST(Sharing, LinksAndMessages) {
  CoreStarted core;
  struct LinkCase {
    const char* file;
    const char* link;
  };
  for (const LinkCase& c : {LinkCase{"/home/u/Images/alice/sunset.jpg", "brimova.test/alice/sunset"},
                            LinkCase{"C:\\Images\\bob\\a.b.jpg", "brimova.test/bob/a.b"},
                            LinkCase{"sunset.jpg", "brimova.test/sunset"}, LinkCase{"/x/alice/.jpg", ""},
                            LinkCase{"", ""}})
    EXPECT_EQ(ShareLinkText(kService.Domain, c.file), c.link) << c.file;

  TempDir desk;
  const TIEBitmap pic = TestPicture(300, 200);
  const fs::path share = desk / "Viewer_ShareImage.jpg";

  const TShareResult product = ShareImage(pic, desk.path(), "/h/Images/alice/sunset.jpg", true, kService);
  EXPECT_EQ(product.Outcome, TShareOutcome::soSaved);
  EXPECT_EQ(product.File, share);
  EXPECT_TRUE(fs::exists(share));
  EXPECT_EQ(product.ShareLink, "brimova.test/alice/sunset");
  ASSERT_TRUE(product.Message);
  EXPECT_EQ(product.Message->Text, "Viewer ShareImage saved to desktop and Brimova draglink saved to clipboard.");
  EXPECT_EQ(product.Message->Title, "Share");
  EXPECT_EQ(product.Message->Icon, TMsgIcon::Information);

  const TShareResult plain = ShareImage(pic, desk.path(), "/h/Images/nonbrimovadomain/x.jpg", false, kService);
  EXPECT_EQ(plain.Outcome, TShareOutcome::soSaved);
  EXPECT_EQ(plain.ShareLink, "");
  ASSERT_TRUE(plain.Message);
  EXPECT_EQ(plain.Message->Text, "Viewer ShareImage saved to desktop.");

  // Nothing in view: refused, nothing written.
  TempDir other;
  EXPECT_EQ(ShareImage(TIEBitmap(), other.path(), "", false, kService).Outcome, TShareOutcome::soRefused);
  EXPECT_TRUE(fs::is_empty(other.path()));

  // No desktop folder.
  const TShareResult noDesk = ShareImage(pic, other / "missing", "", false, kService);
  EXPECT_EQ(noDesk.Outcome, TShareOutcome::soFailed);
  ASSERT_TRUE(noDesk.Message);
  EXPECT_EQ(noDesk.Message->Text, "Could not find Documents folder location.");

  // The share file cannot be written: no success is reported, even with an old share file around.
  fs::create_directories(other / "Viewer_ShareImage.jpg");
  const TShareResult failed = ShareImage(pic, other.path(), "/h/Images/alice/sunset.jpg", true, kService);
  EXPECT_EQ(failed.Outcome, TShareOutcome::soFailed);
  EXPECT_EQ(failed.ShareLink, "");
  EXPECT_FALSE(failed.Message);
}

}  // namespace
