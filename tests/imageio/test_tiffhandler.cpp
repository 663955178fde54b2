// The TIFF file editor: files made by ImageMagick and libtiff read, edited and written back, then
// checked by libtiff (tiffinfo), exiftool and ImageMagick compare; damaged files built by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/tiff/tiff_exif_write.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/tiff/tiffhandler.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

using testsupport::Quote;
namespace fs = std::filesystem;

namespace {

// Standard error is merged into the captured output because libtiff's messages and the figure
// printed by ImageMagick compare arrive there. The redirection goes last, so a command that
// already ends in ">/dev/null" discards both streams.
testsupport::CommandResult Sh(const std::string& c) { return testsupport::Run(c + " 2>&1"); }

// Three pages of different sizes, several strips each.
// Big-endian files come from libtiff: ImageMagick writes its host's byte order.
fs::path ThreePages(const testsupport::TempDir& dir, const std::string& name = "three.tif",
                    const std::string& extra = "-compress lzw", bool bigEndian = false) {
  const fs::path f = dir / name;
  // For a big-endian file ImageMagick's result goes to a separate "le_" file, which tiffcp then
  // rewrites as f, so the input and output of tiffcp differ.
  const fs::path made = bigEndian ? dir / ("le_" + name) : f;
  // Seven rows per strip gives pages of 30, 16 and 60 rows 5, 3 and 9 strips. The tests rely on
  // the page order 40x30, 24x16, 10x60 and on these counts. The text in extra comes after the
  // images and before the output name, so it acts as a write setting.
  auto r = Sh("convert -size 40x30 gradient:red-blue \\( -size 24x16 pattern:checkerboard \\) "
              "\\( -size 10x60 gradient:green-yellow \\) -depth 8 -define tiff:rows-per-strip=7 " +
              extra + " " + Quote(made.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  if (bigEndian) {
    r = Sh("tiffcp -B " + Quote(made.string()) + " " + Quote(f.string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  return f;
}

// Starts the I/O core (format registry) for tests that load images of any format.
struct ImageIOScope {
  // Ties the shutdown to the scope, so a failed ASSERT that leaves the test early still finalizes.
  // Declare it first in a test: locals are destroyed in reverse order, so handlers and images go
  // before the core does.
  ImageIOScope() { ImageIOInitialize(); }
  ~ImageIOScope() { ImageIOFinalize(); }
};

// Counts the heading tiffinfo prints for each directory, which gives a page count that does not
// depend on the handler under test. If tiffinfo cannot read the file the result is 0, so a
// comparison with the expected count fails.
int DirectoryCount(const fs::path& f) {
  auto r = Sh("tiffinfo " + Quote(f.string()));
  int n = 0;
  for (size_t p = r.output.find("=== TIFF directory"); p != std::string::npos;
       p = r.output.find("=== TIFF directory", p + 1))
    ++n;
  return n;
}

// libtiff reads every directory and all strip data without complaint.
void ExpectLibtiffClean(const fs::path& f) {
  // The -D option makes tiffinfo read the image data as well as the directories, so wrong strip
  // offsets or byte counts show up here too.
  auto r = Sh("tiffinfo -D " + Quote(f.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The missing first letter lets one search match both "Error" and "error".
  EXPECT_EQ(r.output.find("rror"), std::string::npos) << r.output;
  // Unsorted tags only earn a warning from libtiff, which neither the exit code nor the search for
  // errors would catch.
  EXPECT_EQ(r.output.find("not sorted"), std::string::npos) << r.output;
}

// Page numbers count from 0, as in the handler. The AE metric is the number of differing pixels,
// so equal pages print 0 and exit with 0. Both are tested, because a first character of "0" alone
// would also accept other text that starts with that digit. A page that cannot be read gives a
// nonzero exit and so counts as different.
bool SamePixels(const fs::path& a, int pageA, const fs::path& b, int pageB) {
  auto r = Sh("compare -metric AE " + Quote(a.string() + "[" + std::to_string(pageA) + "]") + " " +
              Quote(b.string() + "[" + std::to_string(pageB) + "]") + " null:");
  return r.exitCode == 0 && r.output.substr(0, 1) == "0";
}

// The tag may carry a group prefix such as "IFD1:Artist", which picks the directory. With -s3 only
// the value is printed and with -n it stays numeric, so a latitude reads "10.5" and not degrees
// and minutes. A tag that is absent gives an empty string.
std::string ExifToolValue(const fs::path& f, const std::string& tag) {
  auto r = Sh("exiftool -a -n -s3 -" + tag + " " + Quote(f.string()));
  std::string v = r.output;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// A little-endian classic TIFF built byte by byte.
struct RawTiff {
  // The eight header bytes: byte order, version 42 and the offset of the first directory. That
  // offset is 8, so the first thing appended must be a directory, starting with its entry count.
  std::vector<uint8_t> b{'I', 'I', 42, 0, 8, 0, 0, 0};
  // Low byte first by shifting, so the bytes are the same whatever the host's order. For example
  // 0x0102 is appended as 02 01.
  void U16(uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void U32(uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  // Appends one 12-byte directory entry. The last field holds the value itself if it fits in four
  // bytes, otherwise an offset from the start of the file. A single SHORT also works through U32,
  // because in little-endian order its two bytes come first in the field.
  void Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    U16(tag);
    U16(type);
    U32(count);
    U32(value);
  }
  void Set32(size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
};

}  // namespace

// Reads each file, adds one tag and writes it out, then judges the copy twice: by outside tools
// and by a second handler.
TEST(TiffHandler, PagesReadAndWrittenBackKeepOrderPixelsAndByteOrder) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* convertArgs;
    bool bigEndian;
  } cases[] = {{"le_lzw.tif", "-compress lzw", false},
               {"le_none.tif", "-compress none", false},
               {"be_none.tif", "-compress none", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = ThreePages(dir, c.name, c.convertArgs, c.bigEndian);
    TIETIFFHandler h;
    ASSERT_TRUE(h.ReadFile(src));
    EXPECT_EQ(h.LittleEndian(), !c.bigEndian);
    ASSERT_EQ(h.GetPagesCount(), 3);
    // FindTag returns a position in the page's tag list, not a value, and is negative when the
    // code is absent. Such positions are looked up again after changes to the list.
    const int strips = h.FindTag(0, 273);
    ASSERT_GE(strips, 0);
    EXPECT_EQ(h.GetTagLength(0, strips), 5);  // 30 rows of 7
    EXPECT_EQ(h.GetInteger(0, h.FindTag(0, 256)), 40);
    EXPECT_EQ(h.GetInteger(2, h.FindTag(2, 257)), 60);
    // The strict comparison also rules out two entries with the same code on a page.
    for (int p = 0; p < 3; ++p)
      for (int i = 1; i < h.GetTagsCount(p); ++i) EXPECT_LT(h.GetTagCode(p, i - 1), h.GetTagCode(p, i));

    // An added tag goes to the end of the page's list; the written IFD must still be sorted.
    ASSERT_TRUE(h.SetValue(1, 315, TIFF_ASCII, std::string("Someone")));
    const fs::path out = dir / (std::string("out_") + c.name);
    ASSERT_TRUE(h.WriteFile(out));
    ExpectLibtiffClean(out);
    EXPECT_EQ(DirectoryCount(out), 3);
    for (int p = 0; p < 3; ++p) EXPECT_TRUE(SamePixels(src, p, out, p)) << "page " << p;
    // The first header byte is 'I' for little-endian and 'M' for big-endian, so this shows that
    // the source's order was written and not the host's.
    EXPECT_EQ(testsupport::ReadFileBytes(out)[0], c.bigEndian ? 'M' : 'I');
    EXPECT_NE(Sh("tiffinfo " + Quote(out.string())).output.find("Artist: Someone"), std::string::npos);

    TIETIFFHandler again(out);
    ASSERT_EQ(again.GetPagesCount(), 3);
    EXPECT_EQ(again.GetString(1, again.FindTag(1, 315)), "Someone");
  }
}

TEST(TiffHandler, PageOperations) {
  testsupport::TempDir dir;
  const fs::path src = ThreePages(dir);
  TIETIFFHandler h(src);
  ASSERT_EQ(h.GetPagesCount(), 3);
  // Sums up the page order as a list of widths, which works because the three pages have different
  // ones. A page without tags gives -1, since asking for its width would throw.
  auto widths = [](const TIETIFFHandler& x) {
    std::vector<int64_t> w;
    for (int p = 0; p < x.GetPagesCount(); ++p)
      w.push_back(x.GetTagsCount(p) ? x.GetInteger(p, x.FindTag(p, 256)) : -1);
    return w;
  };
  // The target is the position the page has afterwards: widths 40, 24, 10 become 24, 10, 40, with
  // the first page last.
  h.MovePage(0, 2);
  EXPECT_EQ(widths(h), (std::vector<int64_t>{24, 10, 40}));
  h.ExchangePage(0, 1);
  EXPECT_EQ(widths(h), (std::vector<int64_t>{10, 24, 40}));
  h.DeletePage(1);
  EXPECT_EQ(widths(h), (std::vector<int64_t>{10, 40}));
  EXPECT_EQ(h.InsertPage(99), 2);  // past the end: appended
  EXPECT_EQ(h.InsertPage(0), 0);
  EXPECT_EQ(widths(h), (std::vector<int64_t>{-1, 10, 40, -1}));

  // A page copied from another handler carries its strips.
  TIETIFFHandler other(src);
  // The page of width 24 goes in behind the empty first page, so the list becomes empty, 24, 10,
  // 40, empty.
  EXPECT_EQ(h.InsertPage(1, other, 1), 1);
  const fs::path out = dir / "ops.tif";
  ASSERT_TRUE(h.WriteFile(out));  // the empty pages are left out
  ExpectLibtiffClean(out);
  EXPECT_EQ(DirectoryCount(out), 3);
  // With the empty pages skipped, the written pages 0, 1 and 2 are the source's pages 1, 2 and 0.
  EXPECT_TRUE(SamePixels(src, 1, out, 0));
  EXPECT_TRUE(SamePixels(src, 2, out, 1));
  EXPECT_TRUE(SamePixels(src, 0, out, 2));

  // Only one page.
  const fs::path one = dir / "one.tif";
  // The page number counts the empty pages held too: position 2 is the page of width 10, which is
  // the source's page 2.
  ASSERT_TRUE(h.WriteFile(one, 2));
  EXPECT_EQ(DirectoryCount(one), 1);
  EXPECT_TRUE(SamePixels(src, 2, one, 0));

  // Five pages are held here, so 7 and 9 are out of range. Changing pages or reading a value with
  // a bad index throws, while the queries below answer with 0 or -1.
  EXPECT_THROW(h.DeletePage(7), std::out_of_range);
  EXPECT_THROW(h.MovePage(0, 9), std::out_of_range);
  EXPECT_THROW(h.GetInteger(9, 0), std::out_of_range);
  EXPECT_THROW(h.GetInteger(1, 999), std::out_of_range);
  EXPECT_THROW(h.GetInteger(1, 0, 5), std::out_of_range);  // ImageWidth has one value
  EXPECT_EQ(h.GetTagsCount(9), 0);
  EXPECT_EQ(h.GetTagCode(9, 0), -1);
  EXPECT_EQ(h.FindTag(9, 256), -1);
  EXPECT_EQ(h.GetTagLengthInBytes(9, 0), 0);

  h.FreeData();
  EXPECT_EQ(h.GetPagesCount(), 0);
  const auto before = testsupport::ReadFileBytes(one);
  EXPECT_FALSE(h.WriteFile(one));  // nothing to write: the file stays
  EXPECT_EQ(testsupport::ReadFileBytes(one), before);
}

TEST(TiffHandler, TypedValuesAndTagChanges) {
  TIETIFFHandler h;
  const int p = h.InsertPage(0);
  // One value of each type with what both getters must return. A getter of the wrong kind yields 0
  // and does not convert: GetInteger gives 0 for the rational 0.5, and GetFloat gives 0 for the
  // SHORT 65535. The last row stores a double in an integer type, which cuts 3.9 to 3.
  struct Set {
    uint16_t code, type;
    TIETagValue value;
    int64_t asInteger;
    double asFloat;
  } sets[] = {
      {700, TIFF_BYTE, int64_t(200), 200, 0},         {701, TIFF_SBYTE, int64_t(-3), -3, 0},
      {702, TIFF_SHORT, int64_t(65535), 65535, 0},    {703, TIFF_SSHORT, int64_t(-2), -2, 0},
      {704, TIFF_LONG, int64_t(4000000000), 4000000000, 0}, {705, TIFF_SLONG, int64_t(-7), -7, 0},
      {706, TIFF_RATIONAL, 0.5, 0, 0.5},              {707, TIFF_SRATIONAL, -1.25, 0, -1.25},
      {708, TIFF_FLOAT, 1.5, 0, 1.5},                 {709, TIFF_DOUBLE, 2.125, 0, 2.125},
      {710, TIFF_SHORT, 3.9, 3, 0},
  };
  for (const Set& s : sets) {
    SCOPED_TRACE(s.code);
    ASSERT_TRUE(h.SetValue(p, s.code, s.type, s.value));
    const int i = h.FindTag(p, s.code);
    ASSERT_GE(i, 0);
    EXPECT_EQ(h.GetTagType(p, i), s.type);
    EXPECT_EQ(h.GetTagLength(p, i), 1);
    EXPECT_EQ(h.GetInteger(p, i), s.asInteger);
    EXPECT_DOUBLE_EQ(h.GetFloat(p, i), s.asFloat);
  }
  const int r = h.FindTag(p, 706);
  uint32_t nd[2];
  // The raw value of a RATIONAL is a numerator and a denominator of 32 bits each. With four
  // decimals 0.5 is stored as 5000/10000, not reduced to 1/2.
  std::memcpy(nd, h.GetValueRAW(p, r), 8);
  EXPECT_EQ(nd[0], 5000u);
  EXPECT_EQ(nd[1], 10000u);
  // Too large for four decimals in 32 bits: fewer decimals, not a wrapped value.
  ASSERT_TRUE(h.SetValue(p, 706, TIFF_RATIONAL, 1000000.25));
  // Four decimals would need the numerator 10000002500, above the 32-bit limit of 4294967295. The
  // tolerance still demands at least two decimals, since one decimal would be off by 0.05.
  EXPECT_NEAR(h.GetFloat(p, h.FindTag(p, 706)), 1000000.25, 0.01);

  ASSERT_TRUE(h.SetValue(p, 270, TIFF_ASCII, std::string("Hello")));
  const int t = h.FindTag(p, 270);
  // The length of an ASCII tag includes the closing zero byte, so "Hello" counts 6, while
  // GetString returns the text without it.
  EXPECT_EQ(h.GetTagLength(p, t), 6);
  EXPECT_EQ(h.GetString(p, t), "Hello");
  // GetValue picks the variant's alternative by the tag's type: text for ASCII, double for the
  // rational and int64_t for the SHORT. std::get throws if the alternative is another one.
  EXPECT_EQ(std::get<std::string>(h.GetValue(p, t)), "Hello");
  EXPECT_DOUBLE_EQ(std::get<double>(h.GetValue(p, h.FindTag(p, 707))), -1.25);
  EXPECT_EQ(std::get<int64_t>(h.GetValue(p, h.FindTag(p, 702))), 65535);

  // Replacing keeps one entry per code.
  const int before = h.GetTagsCount(p);
  ASSERT_TRUE(h.SetValue(p, 270, TIFF_ASCII, std::string("Hi")));
  EXPECT_EQ(h.GetTagsCount(p), before);
  EXPECT_EQ(h.GetString(p, h.FindTag(p, 270)), "Hi");

  const uint16_t shorts[3] = {1, 2, 3};
  // The count is in values, not bytes: three SHORTs take six bytes.
  ASSERT_TRUE(h.SetValueRAW(p, 711, TIFF_SHORT, 3, shorts));
  EXPECT_EQ(h.GetInteger(p, h.FindTag(p, 711), 2), 3);
  // A null pointer reserves zeroed values: four LONGs give 16 bytes, and the last one reads as 0.
  ASSERT_TRUE(h.SetValueRAW(p, 712, TIFF_LONG, 4, nullptr));
  EXPECT_EQ(h.GetTagLengthInBytes(p, h.FindTag(p, 712)), 16);
  EXPECT_EQ(h.GetInteger(p, h.FindTag(p, 712), 3), 0);

  // A type that SetValue cannot store, or a value that does not suit the type, is refused with
  // false.
  EXPECT_FALSE(h.SetValue(p, 713, TIFF_UNDEFINED, int64_t(1)));
  EXPECT_FALSE(h.SetValue(p, 713, TIFF_ASCII, int64_t(1)));
  // The file layout is the editor's: offsets and directory pointers are not set by value.
  for (uint16_t code : {273, 324, 513, 34665, 34853, 40965}) {
    EXPECT_FALSE(h.SetValue(p, code, TIFF_LONG, int64_t(8))) << code;
    EXPECT_FALSE(h.SetValueRAW(p, code, TIFF_LONG, 1, nullptr)) << code;
  }
  // Rename: a plain tag may not become a structural one.
  h.ChangeTagCode(p, h.FindTag(p, 700), 273);
  // ChangeTagCode reports nothing here, so the refusal shows only in the tag still being found
  // under its old code.
  EXPECT_GE(h.FindTag(p, 700), 0);
  h.ChangeTagCode(p, h.FindTag(p, 700), 720);
  EXPECT_GE(h.FindTag(p, 720), 0);
  EXPECT_LT(h.FindTag(p, 700), 0);

  h.DeleteTag(p, h.FindTag(p, 720));
  EXPECT_LT(h.FindTag(p, 720), 0);
  EXPECT_THROW(h.DeleteTag(p, 500), std::out_of_range);

  // A tag copied onto its own page (same handler, same code) survives.
  const int n = h.GetTagsCount(p);
  // Source and target are the same entry here. Removing the old entry before its data were copied
  // would lose the text, and adding without removing would raise the count.
  h.CopyTag(p, h.FindTag(p, 270), h, p);
  EXPECT_EQ(h.GetTagsCount(p), n);
  EXPECT_EQ(h.GetString(p, h.FindTag(p, 270)), "Hi");
  h.CopyTag(p, -1, h, p);  // ignored
  h.CopyTag(p, 0, h, 5);   // ignored

  EXPECT_EQ(h.GetTagDescription(p, h.FindTag(p, 270)), "ImageDescription");
  EXPECT_EQ(TiffTagDescription(9999), "Unknown");
  EXPECT_EQ(TiffTagDescription(271), "Manufacturer");
  EXPECT_EQ(TiffTagDescription(34665), "Sub EXIF");
}

// The reverse of renaming a plain tag to a structural one: an EXIF pointer and the strip offsets
// must keep their codes, because their entries stand for data that a plain tag would not carry
// along.
TEST(TiffHandler, StructuralTagsAreNotRenamed) {
  testsupport::TempDir dir;
  TIETIFFHandler exif;
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Artist = "A";
  p.SetEXIF_ExposureTime(0.01);
  // The saved EXIF block is itself a readable TIFF stream, so a handler can load it and find the
  // EXIF pointer on page 0.
  TMemoryStream ms(SaveExifToBuffer(p, false));
  ASSERT_TRUE(exif.ReadStream(ms));
  const int e = exif.FindTag(0, 34665);
  ASSERT_GE(e, 0);
  exif.ChangeTagCode(0, e, 34666);
  EXPECT_EQ(exif.GetTagCode(0, e), 34665);

  TIETIFFHandler h(ThreePages(dir));
  const int s = h.FindTag(0, 273);
  h.ChangeTagCode(0, s, 274);
  EXPECT_EQ(h.GetTagCode(0, s), 273);
}

TEST(TiffHandler, ExifInjectionReplacesTheListedTagsOfOnePage) {
  testsupport::TempDir dir;
  const fs::path src = ThreePages(dir);
  TIETIFFHandler target(src);
  ASSERT_EQ(target.GetPagesCount(), 3);
  // Page 1 starts with one tag that the EXIF set replaces, Artist, and one that it does not hold,
  // PageName, so that both replacing and keeping can be checked.
  ASSERT_TRUE(target.SetValue(1, 315, TIFF_ASCII, std::string("Old artist")));
  ASSERT_TRUE(target.SetValue(1, 285, TIFF_ASCII, std::string("Page name stays")));

  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Artist = "New artist";
  p.EXIF_Make = "Maker";
  p.SetEXIF_ExposureTime(0.01);
  p.EXIF_GPSVersionID = "2.2.0.0";
  // The sign is not kept in the coordinate: -10.5 is written as latitude 10.5 with the reference
  // "S", which the checks on the written file look for.
  p.SetEXIF_GPSLatitude(-10.5);
  p.SetEXIF_GPSLongitude(20.25);
  TMemoryStream block(SaveExifToBuffer(p, false));
  TIETIFFHandler exif;
  ASSERT_TRUE(exif.ReadStream(block));
  ASSERT_TRUE(CopyTiffExifTags(exif, target, 1));
  const fs::path out = dir / "exif.tif";
  ASSERT_TRUE(target.WriteFile(out));

  ExpectLibtiffClean(out);
  EXPECT_EQ(DirectoryCount(out), 3);
  for (int pg = 0; pg < 3; ++pg) EXPECT_TRUE(SamePixels(src, pg, out, pg)) << pg;
  // Structure problems (offsets, order, overlaps) would show here; the EXIF set chosen above
  // lacks some tags exiftool calls required, which is not the editor's concern.
  auto r = Sh("exiftool -validate -warning -a " + Quote(out.string()));
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Warning", 0) == 0) {
      EXPECT_NE(line.find("Missing required"), std::string::npos) << line;
    }
  // Without this a failed exiftool run, which prints no line starting with "Warning", would pass
  // the loop above.
  EXPECT_NE(r.output.find("Validate"), std::string::npos) << r.output;
  // exiftool numbers directories from 0, so IFD1 is page 1, the one that received the tags.
  EXPECT_EQ(ExifToolValue(out, "IFD1:Artist"), "New artist");
  EXPECT_EQ(ExifToolValue(out, "IFD1:Make"), "Maker");
  EXPECT_EQ(ExifToolValue(out, "IFD1:PageName"), "Page name stays");
  EXPECT_EQ(ExifToolValue(out, "ExifIFD:ExposureTime"), "0.01");
  EXPECT_EQ(ExifToolValue(out, "GPS:GPSLatitude"), "10.5");
  EXPECT_EQ(ExifToolValue(out, "GPS:GPSLatitudeRef"), "S");
  // Page 0 must stay as it was, and an empty answer means that it has no Artist.
  EXPECT_EQ(ExifToolValue(out, "IFD0:Artist"), "");

  // A big-endian target receives nothing.
  const fs::path be = ThreePages(dir, "be.tif", "-compress none", true);
  TIETIFFHandler big(be);
  const int n = big.GetTagsCount(0);
  EXPECT_FALSE(CopyTiffExifTags(exif, big, 0));
  // The refusal must come before any change, so the tag count is compared as well as the result.
  EXPECT_EQ(big.GetTagsCount(0), n);
  // The target holds pages 0 to 2, so 3 is one past the end and is refused without an exception.
  EXPECT_FALSE(CopyTiffExifTags(exif, target, 3));
}

TEST(TiffHandler, InsertingFilesAndImages) {
  ImageIOScope io;
  testsupport::TempDir dir;
  const fs::path src = ThreePages(dir);
  const fs::path jpg = dir / "a.jpg", gray = dir / "g.tif";
  ASSERT_EQ(Sh("convert -size 32x24 gradient:red-blue " + Quote(jpg.string())).exitCode, 0);
  ASSERT_EQ(Sh("convert -size 20x10 gradient:white-black -depth 8 " + Quote(gray.string())).exitCode, 0);

  TIETIFFHandler h(src);
  // Position 3 is one past the last page, so the three pages of the file are appended, giving six.
  ASSERT_TRUE(h.InsertTIFFFile(src, 3));
  EXPECT_EQ(h.GetPagesCount(), 6);
  ASSERT_TRUE(h.InsertPageAsFile(jpg, 0));
  ASSERT_EQ(h.GetPagesCount(), 7);
  EXPECT_EQ(h.GetInteger(0, h.FindTag(0, 256)), 32);
  EXPECT_EQ(h.GetInteger(0, h.FindTag(0, 257)), 24);
  ASSERT_TRUE(h.InsertPageAsFile(gray, 7));
  EXPECT_EQ(h.GetInteger(7, h.FindTag(7, 256)), 20);
  EXPECT_EQ(h.GetInteger(7, h.FindTag(7, 262)), 1);  // grey stays grey
  EXPECT_FALSE(h.InsertPageAsFile(dir / "missing.png", 0));
  EXPECT_FALSE(h.InsertTIFFFile(dir / "missing.tif", 0));
  // A failed ReadFile also drops the pages held before, unlike a failed insertion, which leaves
  // them in place.
  EXPECT_FALSE(h.ReadFile(dir / "missing.tif"));
  EXPECT_EQ(h.GetPagesCount(), 0);

  // Pages of another byte order cannot join the pages held.
  TIETIFFHandler le(src);
  const fs::path be = ThreePages(dir, "be.tif", "-compress none", true);
  // The whole file is refused, so no part of its pages may be left in the handler.
  EXPECT_FALSE(le.InsertTIFFFile(be, 0));
  EXPECT_EQ(le.GetPagesCount(), 3);
  TIETIFFHandler big(be);
  EXPECT_EQ(le.InsertPage(0, big, 0), -1);
  TIETIFFHandler fresh;
  EXPECT_EQ(fresh.InsertPage(0, big, 2), 0);  // an empty handler takes the source's order
  EXPECT_FALSE(fresh.LittleEndian());
  const fs::path out = dir / "fresh.tif";
  ASSERT_TRUE(fresh.WriteFile(out));
  ExpectLibtiffClean(out);
  EXPECT_TRUE(SamePixels(be, 2, out, 0));

  TIETIFFHandler all(src);
  ASSERT_TRUE(all.InsertPageAsFile(jpg, 1));
  const fs::path mixed = dir / "mixed.tif";
  ASSERT_TRUE(all.WriteFile(mixed));
  ExpectLibtiffClean(mixed);
  EXPECT_EQ(DirectoryCount(mixed), 4);
  // The JPEG went in at position 1, which moved the source's page 1 to position 2.
  EXPECT_TRUE(SamePixels(src, 1, mixed, 2));
}

TEST(TiffHandler, NotClassicTiffIsRefused) {
  testsupport::TempDir dir;
  const fs::path src = ThreePages(dir);
  const fs::path big = dir / "big.tif";
  // The -8 option makes tiffcp write BigTIFF, whose header has another version number and 64-bit
  // offsets.
  ASSERT_EQ(Sh("tiffcp -8 " + Quote(src.string()) + " " + Quote(big.string())).exitCode, 0);
  TIETIFFHandler h;
  EXPECT_FALSE(h.ReadFile(big));
  // The first case has a full eight bytes but no TIFF byte-order mark. The second has the mark and
  // ends before the rest of the header.
  for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{'P', 'K', 3, 4, 0, 0, 0, 0}, std::vector<uint8_t>{'I', 'I'}}) {
    TMemoryStream ms(bytes);
    EXPECT_FALSE(h.ReadStream(ms));
  }
}

TEST(TiffHandler, DamagedFilesEndCleanly) {
  // Page 0 at 8: ImageWidth, StripOffsets, StripByteCounts; its next-IFD offset at 8+2+36.
  auto page = [](RawTiff& t, uint32_t stripOff, uint32_t stripLen) {
    // Each directory built here takes 2 + 3 * 12 bytes and is followed by its four-byte link, 42
    // bytes in all. A second one therefore starts at 8 + 42 = 50.
    t.U16(3);
    t.Entry(256, TIFF_SHORT, 1, 4);
    t.Entry(273, TIFF_LONG, 1, stripOff);
    t.Entry(279, TIFF_LONG, 1, stripLen);
  };
  {  // a chain that points back to itself
    RawTiff t;
    page(t, 8, 4);
    t.U32(8);
    TMemoryStream ms(t.b);
    TIETIFFHandler h;
    ASSERT_TRUE(h.ReadStream(ms));
    // The link leads to a directory already read, so the chain ends there and the page is held
    // once.
    EXPECT_EQ(h.GetPagesCount(), 1);
  }
  {  // two directories pointing at each other, the second with a strip past the end
    RawTiff t;
    page(t, 0, 10);
    t.U32(50);
    page(t, 40, 1000);
    t.U32(8);
    TMemoryStream ms(t.b);
    TIETIFFHandler h;
    ASSERT_TRUE(h.ReadStream(ms));
    ASSERT_EQ(h.GetPagesCount(), 2);
    // The strip keeps what the file holds and its byte count says so.
    EXPECT_EQ(h.Page(1)[size_t(h.FindTag(1, 273))].Blocks.at(0).size(), t.b.size() - 40);
    // The file has 8 + 2 * 42 = 92 bytes, so a strip at 40 that claims 1000 bytes can keep only
    // 52. The count tag must change with it, or the written file would promise data it lacks.
    EXPECT_EQ(h.GetInteger(1, h.FindTag(1, 279)), int64_t(t.b.size() - 40));
    TMemoryStream out;
    ASSERT_TRUE(h.WriteStream(out));
    // Writing leaves the position at the end, so the stream is rewound before it is read.
    out.SetPosition(0);
    TIETIFFHandler back;
    ASSERT_TRUE(back.ReadStream(out));
    EXPECT_EQ(back.GetPagesCount(), 2);
    EXPECT_EQ(back.Page(1)[size_t(back.FindTag(1, 273))].Blocks.at(0).size(), t.b.size() - 40);
  }
  {  // an EXIF pointer to its own directory, then an entry whose data lie past the end
    RawTiff t;
    t.U16(0xFFFF);  // more entries than the file holds
    t.Entry(256, TIFF_SHORT, 1, 4);
    // Six characters do not fit in the entry's four bytes, so the last field is an offset, and it
    // points far past the end of the data.
    t.Entry(270, TIFF_ASCII, 6, 1000000);
    // This entry is sound in itself but follows the bad one, so it is dropped too and only
    // ImageWidth remains.
    t.Entry(280, TIFF_SHORT, 1, 1);
    TMemoryStream ms(t.b);
    TIETIFFHandler h;
    ASSERT_TRUE(h.ReadStream(ms));
    ASSERT_EQ(h.GetPagesCount(), 1);
    EXPECT_EQ(h.GetTagsCount(0), 1);  // the entries before the bad one stay

    RawTiff u;
    u.U16(2);
    u.Entry(256, TIFF_SHORT, 1, 4);
    // Offset 8 is the directory that holds this entry. Following it would never end, so the
    // pointer is dropped and the page keeps its width. Reading into h again also replaces the page
    // from the block before.
    u.Entry(34665, TIFF_LONG, 1, 8);
    u.U32(0);
    TMemoryStream ms2(u.b);
    ASSERT_TRUE(h.ReadStream(ms2));
    ASSERT_EQ(h.GetPagesCount(), 1);
    EXPECT_EQ(h.FindTag(0, 34665), -1);
  }
  {  // a huge count of values
    RawTiff t;
    t.U16(1);
    // 0x40000000 doubles of 8 bytes make 8589934592 bytes, which is exactly 0 when cut to 32 bits,
    // so a size check in 32 bits would let it through. The entry is dropped, and the page, left
    // without tags, is not kept, though reading still succeeds.
    t.Entry(270, TIFF_DOUBLE, 0x40000000, 8);
    t.U32(0);
    TMemoryStream ms(t.b);
    TIETIFFHandler h;
    EXPECT_TRUE(h.ReadStream(ms));
    EXPECT_EQ(h.GetPagesCount(), 0);
  }
}

TEST(TiffHandler, JpegInterchangeStreamGetsItsStripOffsetsBack) {
  // An old-style JPEG page: StripOffsets point into the interchange stream (at its scan), which
  // alone is kept; writing points StripOffsets at the scan of the stream written.
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xDA, 1, 2, 3, 0xFF, 0xD9};
  RawTiff t;
  // The header, entry count, six entries and link take 8 + 2 + 72 + 4 = 86 bytes, so the stream
  // starts at 86. It must be appended right after the link for the offsets to hold.
  const uint32_t data = 8 + 2 + 6 * 12 + 4;
  t.U16(6);
  t.Entry(256, TIFF_SHORT, 1, 1);
  t.Entry(259, TIFF_SHORT, 1, 6);
  // The scan marker FF DA is at byte 6 of the stream, so the strip starts at 86 + 6 = 92 and runs
  // for the remaining 7 bytes.
  t.Entry(273, TIFF_LONG, 1, data + 6);
  t.Entry(279, TIFF_LONG, 1, uint32_t(jpeg.size() - 6));
  t.Entry(513, TIFF_LONG, 1, data);
  t.Entry(514, TIFF_LONG, 1, uint32_t(jpeg.size()));
  t.U32(0);
  t.b.insert(t.b.end(), jpeg.begin(), jpeg.end());
  TMemoryStream ms(t.b);
  TIETIFFHandler h;
  ASSERT_TRUE(h.ReadStream(ms));
  EXPECT_EQ(h.FindTag(0, 273), -1);
  // The text is too long to sit inside its entry, and the entry itself adds 12 bytes. The stream
  // therefore lands elsewhere, and offsets copied from the source would be wrong.
  ASSERT_TRUE(h.SetValue(0, 305, TIFF_ASCII, std::string("moves the stream")));
  TMemoryStream out;
  ASSERT_TRUE(h.WriteStream(out));
  EXPECT_EQ(h.FindTag(0, 273), -1);  // not kept in the page

  out.SetPosition(0);
  auto r = TIETIFTagsReader::CreateFromStream(out, 0);
  ASSERT_TRUE(r->TagExists(273));
  const int64_t jif = r->GetInteger(513);
  // The offset is made anew from the place where the stream was written, with the same distance of
  // 6 to its scan.
  EXPECT_EQ(r->GetInteger(273), jif + 6);
  EXPECT_EQ(r->GetInteger(514), int64_t(jpeg.size()));
  EXPECT_EQ(std::memcmp(out.Memory() + jif, jpeg.data(), jpeg.size()), 0);
}

TEST(TiffHandler, JpegInterchangeStreamWithoutLengthKeepsItsStrips) {
  // No JPEGInterchangeFormatLength: the stream runs to its end-of-image marker, and the strips,
  // which may be all that hold the image, stay.
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xDA, 1, 2, 0xFF, 0xD9};
  RawTiff t;
  const uint32_t data = 8 + 2 + 4 * 12 + 4;
  t.U16(4);
  t.Entry(259, TIFF_SHORT, 1, 6);
  t.Entry(273, TIFF_LONG, 1, data);
  t.Entry(279, TIFF_LONG, 1, uint32_t(jpeg.size()));
  t.Entry(513, TIFF_LONG, 1, data);
  t.U32(0);
  t.b.insert(t.b.end(), jpeg.begin(), jpeg.end());
  t.b.insert(t.b.end(), {0xAA, 0xBB, 0xCC});  // whatever follows is not part of it
  TMemoryStream ms(t.b);
  TIETIFFHandler h;
  ASSERT_TRUE(h.ReadStream(ms));
  ASSERT_GE(h.FindTag(0, 273), 0);
  const TIETIFFHandlerEntry& jif = h.Page(0)[size_t(h.FindTag(0, 513))];
  ASSERT_EQ(jif.Blocks.size(), 1u);
  // Without a length the end is found at the marker FF D9, so the block has 8 bytes and leaves out
  // the three that follow.
  EXPECT_EQ(jif.Blocks[0], jpeg);
  // The second round writes what the first one read back, so any growth would show. The entries
  // are looked up again each time, because ReadStream replaces the pages that jif refers into.
  for (int round = 0; round < 2; ++round) {  // writing back does not grow it
    TMemoryStream out;
    ASSERT_TRUE(h.WriteStream(out));
    out.SetPosition(0);
    ASSERT_TRUE(h.ReadStream(out));
    EXPECT_EQ(h.Page(0)[size_t(h.FindTag(0, 513))].Blocks.at(0), jpeg);
    EXPECT_EQ(h.Page(0)[size_t(h.FindTag(0, 273))].Blocks.at(0), jpeg);
  }
}

TEST(TiffHandler, TagsReader) {
  testsupport::TempDir dir;
  const fs::path src = dir / "r.tif";
  ASSERT_EQ(Sh("convert -size 12x9 gradient:red-blue -depth 8 -set comment 'Described' " + Quote(src.string())).exitCode, 0);
  TIETIFFHandler h(src);
  ASSERT_TRUE(h.SetValue(0, 315, TIFF_ASCII, std::string("Al")));
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.SetEXIF_ExposureTime(0.25);
  TMemoryStream block(SaveExifToBuffer(p, false));
  TIETIFFHandler exif(block);
  ASSERT_TRUE(CopyTiffExifTags(exif, h, 0));
  // The handler writes over the file it was read from, so the pages must not depend on that file
  // staying unchanged.
  ASSERT_TRUE(h.WriteFile(src));

  auto r = TIETIFTagsReader::CreateFromFile(src, 0);
  EXPECT_EQ(r->ImageCount(), 1);
  EXPECT_EQ(r->GetInteger(256), 12);
  // With its zero byte "Al" takes three bytes, so it sits inside the directory entry itself,
  // whereas "Described" with its ten bytes is stored elsewhere in the file.
  EXPECT_EQ(r->GetMiniString(315), "Al");
  EXPECT_EQ(r->GetString(270), "Described");
  EXPECT_EQ(r->TagLength(270), 10);
  EXPECT_FALSE(r->TagExists(9999));
  EXPECT_EQ(r->TagLength(9999), 0);
  // Three SHORTs take six bytes, more than an entry holds, so this also tests reading an array
  // through its offset.
  EXPECT_EQ(r->GetIntegerArray(258), (std::vector<int64_t>{8, 8, 8}));
  auto e = TIETIFTagsReader::CreateFromIFD(*r, 34665);
  EXPECT_DOUBLE_EQ(e->GetRational(33434), 0.25);
  auto none = TIETIFTagsReader::CreateFromIFD(*r, 34853);
  // The file has no GPS pointer. CreateFromIFD still returns a reader that can be asked, and it
  // finds no tags.
  EXPECT_FALSE(none->TagExists(1));
}

TEST(TiffHandler, SaveTagToFile) {
  testsupport::TempDir dir;
  const fs::path src = ThreePages(dir, "n.tif", "-compress none");
  TIETIFFHandler h(src);
  const fs::path strips = dir / "strips.bin";
  h.SaveTagToFile(1, h.FindTag(1, 273), strips);
  const int counts = h.FindTag(1, 279);
  int64_t total = 0;
  for (int i = 0; i < h.GetTagLength(1, counts); ++i) total += h.GetInteger(1, counts, i);
  // For StripOffsets the file receives the strips' data, not the offsets. Page 1 has 16 rows and
  // so 3 strips, whose byte counts must add up to the file's size.
  EXPECT_EQ(int64_t(fs::file_size(strips)), total);
  EXPECT_GE(total, 24 * 16);
  ASSERT_TRUE(h.SetValue(1, 270, TIFF_ASCII, std::string("abcdef")));
  const fs::path text = dir / "text.bin";
  h.SaveTagToFile(1, h.FindTag(1, 270), text);
  // A plain tag is saved as its raw bytes, so the closing zero of the text is included.
  EXPECT_EQ(testsupport::ReadFileBytes(text), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 0}));
}

TEST(TiffHandler, CorpusFilesSurviveARoundTrip) {
  testsupport::TempDir dir;
  // Every copy is written first; then one ImageMagick run reads the first pages of originals and
  // copies. A pair it reads the same way needs nothing more; any other goes through the checks
  // one by one.
  std::vector<std::pair<fs::path, fs::path>> copies;
  std::vector<std::string> pages;
  for (const fs::path& f : testsupport::CorpusFiles({".tif", ".tiff"})) {
    SCOPED_TRACE(f.string());
    TIETIFFHandler h;
    if (!h.ReadFile(f) || h.GetPagesCount() == 0) continue;
    // The number is that of the next pair, so a copy that could not be written leaves its name to
    // the next file and kept copies never share one.
    const fs::path out = dir / ("c" + std::to_string(copies.size()) + ".tif");
    if (!h.WriteFile(out)) continue;
    copies.emplace_back(f, out);
    // The original and its copy are added together, so pair i has its signatures at 2 * i and 2 *
    // i + 1.
    pages.push_back(f.string() + "[0]");
    pages.push_back(out.string() + "[0]");
  }
  const std::vector<std::string> sigs = testsupport::MagickSignatures(pages);
  int checked = 0;
  for (size_t i = 0; i < copies.size(); ++i) {
    const auto& [f, out] = copies[i];
    SCOPED_TRACE(f.string());
    // An empty signature means there is nothing to compare, so two empty ones must not count as a
    // match.
    if (!sigs[2 * i].empty() && sigs[2 * i] == sigs[2 * i + 1]) {
      ++checked;
      continue;
    }
    // Whatever libtiff reads from the original it reads the same from the copy.
    if (Sh("tiffinfo -D " + Quote(f.string()) + " >/dev/null").exitCode != 0) continue;
    // The original must be readable on its own first, or the comparison below would blame the copy
    // for a fault in the source.
    if (Sh("convert " + Quote(f.string() + "[0]") + " null:").exitCode != 0) continue;
    EXPECT_TRUE(SamePixels(f, 0, out, 0));
    ++checked;
  }
  // A run that compared nothing is reported as skipped, so it cannot be mistaken for a pass.
  if (checked == 0) GTEST_SKIP() << "no TIFF files in the corpus";
}

TEST(TiffHandler, HdPhotoImageAndAlphaTravelAsBlocks) {
  RawTiff t;
  // The version is stored low byte first, so BC 01 is 0x01BC, which is 444.
  t.b[2] = 0xBC;
  t.b[3] = 0x01;  // version 444
  // The data start at 8 + 2 + 60 + 4 = 74: four image bytes at 74, then two alpha bytes at 78.
  const uint32_t data = 8 + 2 + 5 * 12 + 4;
  t.U16(5);
  t.Entry(48256, TIFF_LONG, 1, 3);
  t.Entry(48320, TIFF_LONG, 1, data);
  t.Entry(48321, TIFF_LONG, 1, 4);
  t.Entry(48322, TIFF_LONG, 1, data + 4);
  t.Entry(48323, TIFF_LONG, 1, 2);
  t.U32(0);
  t.b.insert(t.b.end(), {'W', 'M', 'P', 'H', 'A', 'L'});
  TMemoryStream ms(t.b);
  TIETIFFHandler h;
  ASSERT_TRUE(h.ReadStream(ms));
  EXPECT_EQ(h.Version(), 444);
  // The added entry and its text shift what comes after them, so the image and alpha offsets have
  // to be worked out again on writing.
  ASSERT_TRUE(h.SetValue(0, 40000, TIFF_ASCII, std::string("a longer text in front of the data")));
  TMemoryStream out;
  ASSERT_TRUE(h.WriteStream(out));
  EXPECT_EQ(out.Bytes()[2], 0xBC);
  out.SetPosition(0);
  auto r = TIETIFTagsReader::CreateFromStream(out, 0);
  // The offsets are taken from the written file and followed to the bytes, which shows that each
  // pointer still leads to its own block.
  const int64_t image = r->GetInteger(48320), alpha = r->GetInteger(48322);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory() + image), 4), "WMPH");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory() + alpha), 2), "AL");
  EXPECT_EQ(r->GetInteger(48256), 3);
}

TEST(TiffHandler, FailedWriteLeavesNoTrace) {
  testsupport::TempDir dir;
  TIETIFFHandler h(ThreePages(dir));
  // The rename over a folder fails: the folder stays and no temporary file is left behind.
  fs::create_directory(dir / "taken.tif");
  EXPECT_ANY_THROW(h.WriteFile(dir / "taken.tif"));
  EXPECT_TRUE(fs::is_directory(dir / "taken.tif"));
  // Folders are left out of the count, so "taken.tif" does not add to it, while a forgotten
  // temporary file would.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);  // the source alone
  // A missing parent folder is not created; the write fails with the stream library's own
  // exception type.
  EXPECT_THROW(h.WriteFile(dir / "no" / "such" / "folder.tif"), EFCreateError);
}
