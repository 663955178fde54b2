// EXIF, GPS and Interop read from the APP1 blocks of real camera JPEGs and from TIFFs equal what
// exiftool prints; blocks written by exiftool (both byte orders, negative APEX values, comments);
// dates, GPS conversions and orientation helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "imageio/tiff/tiff_exif.h"
#include "imageio/tiff/tiff_exif_write.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "platform/textutil.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// The first APP1 segment that holds an EXIF block (from "Exif\0\0"), or empty.
std::vector<uint8_t> ExifApp1(const std::vector<uint8_t>& jpg) {
  // Starts behind the two-byte start marker. From here p is kept on the 0xFF of the next marker,
  // and anything else found there ends the search with an empty result.
  size_t p = 2;
  if (jpg.size() < 4 || jpg[0] != 0xFF || jpg[1] != 0xD8) return {};
  while (p + 4 <= jpg.size()) {
    if (jpg[p] != 0xFF) return {};
    const uint8_t m = jpg[p + 1];
    // A marker may be preceded by extra 0xFF fill bytes. Stepping by one byte rather than two
    // leaves p on the last 0xFF, the one that pairs with the marker code.
    if (m == 0xFF) {
      ++p;
      continue;
    }
    // Start of scan or end of image: compressed data has no segment lengths to follow, so the walk
    // cannot go on past it.
    if (m == 0xDA || m == 0xD9) return {};
    // The length is big-endian and counts its own two bytes but not the marker. With len 8 at p,
    // the payload is the six bytes from p + 4 to p + 9, and the next marker is at p + 10.
    const size_t len = size_t(jpg[p + 2]) << 8 | jpg[p + 3];
    // A length under 2 could not even cover itself, and one that runs past the buffer would make
    // the copy below read outside it.
    if (len < 2 || p + 2 + len > jpg.size()) return {};
    // len >= 8 means six payload bytes, enough for the signature. APP1 also carries XMP, whose
    // payload begins differently, so such a segment is stepped over and the search continues.
    if (m == 0xE1 && len >= 8 && std::memcmp(&jpg[p + 4], "Exif\0", 5) == 0)
      return std::vector<uint8_t>(jpg.begin() + long(p + 4), jpg.begin() + long(p + 2 + len));
    p += 2 + len;
  }
  return {};
}

// exiftool's numeric values of the given tags, "-" for the absent ones.
std::vector<std::string> ExifTool(const std::filesystem::path& f, const std::vector<std::string>& tags) {
  // -T prints one tab-separated row with a column for each tag in the order asked, which is what
  // ties a cell to its tag by position alone.
  std::string cmd = "exiftool -n -T";
  for (const auto& t : tags) cmd += " -" + t;
  const CommandResult r = Run(cmd + " " + Quote(f.string()) + " 2>/dev/null");
  std::vector<std::string> out;
  // If the output has no line break, find() gives npos and the whole output is taken.
  std::string line = r.output.substr(0, r.output.find('\n'));
  std::stringstream ss(line);
  std::string cell;
  while (std::getline(ss, cell, '\t')) out.push_back(cell);
  // Gives the caller exactly one cell per tag even when exiftool printed nothing, so that indexing
  // by tag position stays in range. A failed run thus looks like a file with no tags.
  out.resize(tags.size(), "-");
  return out;
}

// The same for many files in one exiftool run (its start-up is most of a call's cost): one row
// per file, in order, each headed by the file's name. A file without its row is asked about alone.
std::vector<std::vector<std::string>> ExifToolAll(const std::vector<std::filesystem::path>& files,
                                                  const std::vector<std::string>& tags) {
  // An empty row means that no output was matched to the file yet; the last loop relies on this to
  // find the files to ask about again.
  std::vector<std::vector<std::string>> all(files.size());
  // The file name is the first column, so that each row can be recognised as belonging to a
  // certain file.
  std::string cmd = "exiftool -n -T -FileName";
  for (const auto& t : tags) cmd += " -" + t;
  for (const auto& f : files) cmd += " " + Quote(f.string());
  const CommandResult r = files.empty() ? CommandResult{} : Run(cmd + " 2>/dev/null");
  std::stringstream rows(r.output);
  std::string line;
  size_t next = 0;
  while (next < files.size() && std::getline(rows, line)) {
    // next moves on only when a row begins with the expected name, so rows have to arrive in
    // command-line order. If a file has no row, next stays on it, the rest of the output is
    // skipped, and that file and those after it go to the single-file fallback.
    const std::string name = files[next].filename().string();
    // A value that holds a line break continues its row on the next line: only its first line
    // counts, as with one file.
    if (line.compare(0, name.size() + 1, name + "\t") != 0) continue;
    // The name and its tab are cut off, which makes cell 0 the value of tags[0] again, as in
    // ExifTool().
    std::stringstream ss(line.substr(name.size() + 1));
    std::string cell;
    auto& out = all[next++];
    while (std::getline(ss, cell, '\t')) out.push_back(cell);
    // Besides padding the row, this leaves it non-empty for a non-empty tag list, so the fallback
    // below does not take the file for a missing one.
    out.resize(tags.size(), "-");
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (all[i].empty()) all[i] = ExifTool(files[i], tags);
  return all;
}

// Absent becomes NaN, not 0, because 0 is a real value for tags such as Flash. Text that is no
// number reads as 0 through strtod.
double Num(const std::string& s) { return s == "-" ? NAN : std::strtod(s.c_str(), nullptr); }

// One comparison. Either num or text is set and the other is null; CompareWithExifTool tries num
// first and calls text without testing it. The tag serves both as exiftool option and as trace
// label.
struct Check {
  const char* tag;
  std::function<double(const TIOParamsVals&)> num;       // numeric field, NaN = absent
  std::function<std::string(const TIOParamsVals&)> text;  // or text field
};

// Turns a field's "not set" value into NaN, so that every numeric check has the same mark for
// absence. The value differs by field: exposure bias uses -1000, because -1 is a valid bias and
// must come through unchanged.
double AbsentIf(double v, double absent) { return v == absent ? NAN : v; }

// The tags CompareWithExifTool checks, with their values in our record.
std::vector<Check> ExifChecks() {
  // Position in this list is the link between a check and exiftool's column. Our latitude and
  // longitude carry a sign while the GPS directory stores a magnitude and a reference letter,
  // hence the fabs; an empty reference or version stands for absent GPS data.
  const std::vector<Check> checks = {
      {"EXIF:Make", nullptr, [](const TIOParamsVals& q) { return q.EXIF_Make; }},
      {"EXIF:Model", nullptr, [](const TIOParamsVals& q) { return q.EXIF_Model; }},
      {"EXIF:Software", nullptr, [](const TIOParamsVals& q) { return q.EXIF_Software; }},
      {"EXIF:DateTimeOriginal", nullptr, [](const TIOParamsVals& q) { return q.EXIF_DateTimeOriginal; }},
      {"EXIF:ExposureTime", [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_ExposureTime(), -1); }, nullptr},
      {"EXIF:FNumber", [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_FNumber(), -1); }, nullptr},
      {"EXIF:ExposureProgram", [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_ExposureProgram(), -1); },
       nullptr},
      {"EXIF:ExposureCompensation",
       [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_ExposureBiasValue(), -1000); }, nullptr},
      {"EXIF:MeteringMode", [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_MeteringMode(), -1); }, nullptr},
      {"EXIF:Flash", [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_Flash(), -1); }, nullptr},
      {"EXIF:FocalLength", [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_FocalLength(), -1); }, nullptr},
      {"EXIF:ColorSpace", [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_ColorSpace(), -1); }, nullptr},
      {"EXIF:ExifImageWidth", [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_ExifImageWidth(), 0); }, nullptr},
      {"EXIF:WhiteBalance", [](const TIOParamsVals& q) { return AbsentIf(q.EXIF_WhiteBalance, -1); }, nullptr},
      {"EXIF:ExifVersion", nullptr, [](const TIOParamsVals& q) { return q.EXIF_ExifVersion; }},
      {"InteropIFD:InteropIndex", nullptr, [](const TIOParamsVals& q) { return q.EXIF_InteropIndex; }},
      {"GPS:GPSLatitudeRef", nullptr, [](const TIOParamsVals& q) { return q.EXIF_GPSLatitudeRef; }},
      {"GPS:GPSLatitude", [](const TIOParamsVals& q) { return q.EXIF_GPSLatitudeRef.empty() ? NAN : std::fabs(q.EXIF_GPSLatitude()); },
       nullptr},
      {"GPS:GPSLongitude", [](const TIOParamsVals& q) { return q.EXIF_GPSLongitudeRef.empty() ? NAN : std::fabs(q.EXIF_GPSLongitude()); },
       nullptr},
      {"GPS:GPSAltitude", [](const TIOParamsVals& q) { return q.EXIF_GPSVersionID.empty() ? NAN : q.EXIF_GPSAltitude; },
       nullptr},
  };
  return checks;
}

// Built from the same list as the checks, so that a check added or moved there shifts the
// requested columns with it.
std::vector<std::string> ExifCheckTags() {
  std::vector<std::string> tags;
  for (const Check& c : ExifChecks()) tags.push_back(c.tag);
  return tags;
}

// A field by field comparison of our record with exiftool's values for the same file (`want`, in
// the order of ExifCheckTags()).
void CompareWithExifTool(const TIOParamsVals& p, const std::vector<std::string>& want) {
  // want needs at least one cell for each check; it is indexed without a test, and the resize
  // calls in the exiftool helpers provide the length.
  const std::vector<Check> checks = ExifChecks();
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(checks[i].tag);
    if (checks[i].num) {
      double theirs = Num(want[i]);
      // A width of 0 is the field's absent value.
      if (std::string(checks[i].tag) == "EXIF:ExifImageWidth" && theirs == 0) theirs = NAN;
      // When exiftool has a value and ours is NaN, EXPECT_NEAR fails, so a tag we missed is
      // reported as well as a wrong one.
      const double ours = checks[i].num(p);
      if (std::isnan(theirs)) {
        // GPS altitude reads as 0 when the directory lacks it.
        if (std::string(checks[i].tag) != "GPS:GPSAltitude") {
          EXPECT_TRUE(std::isnan(ours)) << ours;
        }
      } else {
        // The tolerance is relative above 1 and absolute below: 0.004 for a width of 4000, but
        // 1e-6 for an exposure time of 0.004.
        EXPECT_NEAR(ours, theirs, 1e-6 * std::max(1.0, std::fabs(theirs)));
      }
    } else {
      // Only our text is trimmed at its end before the comparison, then converted to UTF-8, the
      // encoding in which exiftool prints.
      std::string ours = TrimRight(checks[i].text(p));
      // An absent tag and an empty text count as equal here, since the text fields have no
      // separate mark for absence.
      const std::string theirs = want[i] == "-" ? "" : want[i];
      EXPECT_EQ(BytesToUtf8(ours), theirs);
    }
  }
}

bool HaveExifTool() { return HaveTool("exiftool"); }

TEST(ExifRead, CameraJpegBlocksMatchExifTool) {
  if (!HaveExifTool()) GTEST_SKIP();
  std::vector<std::filesystem::path> files;
  for (const auto& f : CorpusFiles({".jpg", ".jpeg"})) {
    const std::string name = f.string();
    if (name.find("exif-samples") != std::string::npos || name.find("exiftool-samples") != std::string::npos)
      files.push_back(f);
  }
  // Asks about all chosen files, including those that turn out to have no EXIF block, so that
  // want[i] and files[i] keep the same index.
  const auto want = ExifToolAll(files, ExifCheckTags());
  int compared = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::string name = f.string();
    const auto app1 = ExifApp1(ReadFileBytes(f));
    if (app1.empty()) continue;
    SCOPED_TRACE(name);
    TIOParamsVals p;
    ASSERT_TRUE(LoadExifFromBuffer(app1.data(), int64_t(app1.size()), p));
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    CompareWithExifTool(p, want[i]);
    ++compared;
  }
  // Without this, a machine that lacks the sample files would report a pass although nothing was
  // compared.
  if (compared == 0) GTEST_SKIP() << "no corpus";
}

TEST(ExifRead, CameraTiffsMatchExifTool) {
  if (!HaveExifTool()) GTEST_SKIP();
  int compared = 0;
  for (const auto& f : CorpusFiles({".tif", ".tiff"})) {
    if (f.string().find("exif-samples") == std::string::npos) continue;
    SCOPED_TRACE(f.string());
    TIEWideFileStream s(f, fmOpenRead);
    TIOParamsVals p;
    LoadTiffStreamParams(s, p);
    CompareWithExifTool(p, ExifTool(f, ExifCheckTags()));
    TIOParamsVals q;
    // The second reader is given the stream from its start again, because the first load may have
    // left it elsewhere. It must also put the position back, which the check for 0 below verifies.
    s.SetPosition(0);
    LoadExifFromTiffStream(s, q, true);
    EXPECT_EQ(q.EXIF_Make, p.EXIF_Make);
    EXPECT_EQ(s.Position(), 0);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no corpus";
}

TEST(ExifRead, CameraThumbnailsDecodeLikeThePeers) {
  if (!HaveExifTool() || !HaveTool("convert")) GTEST_SKIP();
  RegisterJpegCodecHooks();  // the library's start-up does this
  TempDir dir;
  // One exiftool run writes the thumbnails of all files (none for a file without one), one
  // ImageMagick run decodes them all; a thumbnail is decoded alone only when that run fails.
  struct Thumb {
    // thumb is where exiftool is going to write the file's thumbnail; the file may not exist until
    // the extraction has run.
    std::filesystem::path file, thumb;
    std::vector<uint8_t> app1;
  };
  std::vector<Thumb> thumbs;
  // exiftool replaces %f by the source's name without its extension. The path stored in Thumb is
  // built from stem() in the same way and must stay in step with this pattern.
  std::string extract = "exiftool -b -ThumbnailImage -w " + Quote((dir / "%f.jpg").string());
  for (const auto& f : CorpusFiles({".jpg"})) {
    if (f.string().find("exif-samples") == std::string::npos) continue;
    auto app1 = ExifApp1(ReadFileBytes(f));
    if (app1.empty()) continue;
    thumbs.push_back({f, dir / (f.stem().string() + ".jpg"), std::move(app1)});
    extract += " " + Quote(f.string());
  }
  testsupport::Run(extract);
  // Drops the sources for which no thumbnail was written. file_size sets ec for a missing file, so
  // both tests are needed. This has to come before the decode command is built, because the index
  // in thumbs becomes the number of the decoded picture.
  std::erase_if(thumbs, [](const Thumb& t) {
    std::error_code ec;
    return std::filesystem::file_size(t.thumb, ec) == 0 || ec;
  });
  std::string decode = "convert";
  for (const Thumb& t : thumbs) decode += " " + Quote(t.thumb.string());
  const bool decoded =
      !thumbs.empty() && testsupport::Run(decode + " -depth 8 +adjoin " + Quote((dir / "t%d.ppm").string())).exitCode == 0;
  int compared = 0;
  for (size_t i = 0; i < thumbs.size(); ++i) {
    const auto& f = thumbs[i].file;
    const auto& app1 = thumbs[i].app1;
    auto ref = dir / ("t" + std::to_string(i) + ".ppm");
    // After a failed joint run the numbered pictures cannot be matched to the list, so each
    // thumbnail is converted by itself into one reused file, and those that still fail are passed
    // over.
    if (!decoded) {
      ref = dir / "t.ppm";
      if (testsupport::Run("convert " + Quote(thumbs[i].thumb.string()) + " -depth 8 " + Quote(ref.string())).exitCode != 0)
        continue;
    }
    Pnm pnm;
    if (!ReadPnm(ref, pnm)) continue;
    SCOPED_TRACE(f.string());
    TIOParamsVals p;
    ASSERT_TRUE(LoadExifFromBuffer(app1.data(), int64_t(app1.size()), p));
    ASSERT_TRUE(p.EXIF_Bitmap);
    // A thumbnail with a side over 400 pixels is not decoded: the bitmap object is there but
    // empty. These cases are checked but not counted as compared.
    if (pnm.width > 400 || pnm.height > 400) {
      EXPECT_TRUE(p.EXIF_Bitmap->IsEmpty());
      continue;
    }
    ASSERT_FALSE(p.EXIF_Bitmap->IsEmpty());
    const int o = p.EXIF_Orientation();
    // Orientations 5 to 8 involve a quarter turn, and the loaded bitmap is already upright: a
    // stored 160x120 thumbnail with orientation 6 must come out as 120x160.
    const bool swapped = o >= 5 && o <= 8;
    EXPECT_EQ(p.EXIF_Bitmap->Width(), swapped ? pnm.height : pnm.width);
    EXPECT_EQ(p.EXIF_Bitmap->Height(), swapped ? pnm.width : pnm.height);
    // Pixels line up with the reference only when no turn or flip applied. The sizes are tested
    // again because EXPECT_EQ does not stop the test, and a mismatch would read outside the
    // bitmap.
    if (o <= 1 && p.EXIF_Bitmap->Width() == pnm.width && p.EXIF_Bitmap->Height() == pnm.height) {
      std::vector<uint8_t> ours;
      for (int y = 0; y < pnm.height; ++y)
        for (int x = 0; x < pnm.width; ++x) {
          const TRGB c = p.EXIF_Bitmap->GetPixelRGB(x, y);
          ours.insert(ours.end(), {c.r, c.g, c.b});
        }
      // A grey reference has one byte per pixel against our three, so the buffers could not be
      // compared byte by byte.
      if (pnm.channels == 3) {
        // JPEG decoders may round differently, so the pictures have to be close, not identical.
        EXPECT_GT(Psnr(ours.data(), pnm.data.data(), ours.size()), 40.0);
      }
    }
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no thumbnails";
}

// Gives each test a small JPEG of its own in a temporary folder. ReadBack lets exiftool write tags
// into it and then loads the resulting block with our reader.
class ExifFixture : public ::testing::Test {
protected:
  void SetUp() override {
    if (!HaveExifTool() || !HaveTool("convert")) GTEST_SKIP();
    jpg = dir / "in.jpg";
    const CommandResult r = testsupport::Run("convert -size 16x8 xc:gray " + Quote(jpg.string()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // The arguments go into a shell command as they are, so callers must quote spaces and characters
  // such as "<". The file is edited in place: tags from an earlier call in the same test remain
  // until "-all=" removes them.
  std::unique_ptr<TIOParamsVals> ReadBack(const std::string& exiftoolArgs) {
    const CommandResult r = testsupport::Run("exiftool -q -overwrite_original -n " + exiftoolArgs + " " + Quote(jpg.string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const auto app1 = ExifApp1(ReadFileBytes(jpg));
    EXPECT_FALSE(app1.empty());
    // Failures above are reported with EXPECT, which does not leave the function, so the caller
    // gets a record it can dereference in each case.
    auto p = std::make_unique<TIOParamsVals>();
    EXPECT_TRUE(LoadExifFromBuffer(app1.data(), int64_t(app1.size()), *p));
    return p;
  }
  TempDir dir;
  std::filesystem::path jpg;
};

TEST_F(ExifFixture, SignedValuesGpsAndTextInEitherByteOrder) {
  for (const char* order : {"II", "MM"}) {
    SCOPED_TRACE(order);
    const auto pp = ReadBack(std::string("-ExifByteOrder=") + order +
                               " -Orientation=6 -ExposureCompensation=-0.7 -BrightnessValue=-1.5 -GPSLatitude=10.5"
                               " -GPSLatitudeRef=S -GPSLongitude=20.25 -GPSLongitudeRef=E -UserComment=abc"
                               " -XPTitle=Title -Artist=A -XResolution=118.11 -YResolution=118.11 -ResolutionUnit=3");
    const TIOParamsVals& p = *pp;
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.EXIF_Orientation(), 6);
    EXPECT_EQ(p.TIFF_Orientation(), 6);
    // The stored rational is signed; read as unsigned, its negative numerator would become a huge
    // positive number.
    EXPECT_NEAR(p.EXIF_ExposureBiasValue(), -0.7, 1e-9);
    EXPECT_NEAR(p.EXIF_BrightnessValue(), -1.5, 1e-9);
    // exiftool stored the magnitude 10.5 and the letter S; the minus sign comes from the letter.
    EXPECT_NEAR(p.EXIF_GPSLatitude(), -10.5, 1e-9);
    EXPECT_NEAR(p.EXIF_GPSLongitude(), 20.25, 1e-9);
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, "S");
    // No trailing zero: a comment must read back as it was written.
    EXPECT_EQ(p.EXIF_UserComment, u"abc");
    // The explicit length keeps the three zero bytes of the eight-byte code; without it the string
    // would end after "ASCII".
    EXPECT_EQ(p.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
    EXPECT_EQ(p.EXIF_XPTitle, u"Title");
    EXPECT_EQ(p.EXIF_Artist, "A");
    // Centimetres become inches once, and the unit says so.
    EXPECT_EQ(p.DpiX(), 300);
    EXPECT_EQ(p.EXIF_ResolutionUnit, 2);
    // 37380 is the exposure bias tag, written above; 37386 is the focal length tag, which was not.
    // Marks must tell what the block held, not what the record can hold.
    EXPECT_TRUE(p.ExifTagMarked(37380));
    EXPECT_FALSE(p.ExifTagMarked(37386));
  }
}

TEST_F(ExifFixture, UnicodeCommentsFollowTheBlockByteOrder) {
  for (const char* order : {"II", "MM"}) {
    SCOPED_TRACE(order);
    // The two escaped bytes are an e with acute accent in UTF-8. A character outside ASCII makes
    // exiftool store the comment under the UNICODE code. The inner quotes keep the blank from
    // splitting the argument.
    const auto pp = ReadBack(std::string("-ExifByteOrder=") + order + " '-UserComment=h\xc3\xa9llo 123456789'");
    const TIOParamsVals& p = *pp;
    EXPECT_EQ(p.EXIF_UserCommentCode, std::string("UNICODE\0", 8));
    EXPECT_EQ(p.EXIF_UserComment, u"h\u00e9llo 123456789");
  }
  // An empty block has the default code and no text.
  const auto qq = ReadBack("-all= -Make=X");
  const TIOParamsVals& q = *qq;
  EXPECT_EQ(q.EXIF_UserComment, u"");
  EXPECT_EQ(q.EXIF_Make, "X");
  EXPECT_FALSE(q.ExifTagMarked(33434));
  EXPECT_EQ(q.EXIF_GPSVersionID, "");
}

TEST_F(ExifFixture, ThumbnailsOver400PixelsAreNotDecoded) {
  RegisterJpegCodecHooks();  // the library's start-up does this
  // The two oversized cases exceed the limit by one pixel on one side each, so a test of only the
  // width or only the height would be caught.
  for (auto [w, h, loads] : {std::tuple{160, 120, true}, std::tuple{401, 30, false}, std::tuple{30, 401, false}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto t = dir / "t.jpg";
    ASSERT_EQ(testsupport::Run("convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                               " gradient:red-blue -quality 30 " + Quote(t.string())).exitCode, 0);
    // exiftool's "<=" reads the tag's value from a file; the single quotes stop the shell from
    // taking "<" as a redirection.
    const auto p = ReadBack("'-ThumbnailImage<=" + t.string() + "'");
    ASSERT_TRUE(p->EXIF_Bitmap);
    EXPECT_EQ(p->EXIF_Bitmap->IsEmpty(), !loads);
    if (loads) {
      EXPECT_EQ(p->EXIF_Bitmap->Width(), w);
    }
  }
}

TEST(ExifRead, OurOwnBlocksReadBackUnchangedSaveAfterSave) {
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_UserComment = u"312000000";  // a level code
  p.EXIF_UserCommentCode = std::string("ASCII\0\0\0", 8);
  p.SetEXIF_ExposureBiasValue(-0.7);
  p.SetEXIF_Orientation(5);
  p.EXIF_XPAuthor = u"notes";
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "S";
  p.EXIF_GPSLatitudeDegrees = 10;
  p.EXIF_GPSLatitudeMinutes = 30;
  // Each round saves what the previous one read, so a small change per save, such as an added
  // terminator or a second sign flip, would show up by the third round.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::vector<uint8_t> block = SaveExifToBuffer(p, true);
    ASSERT_FALSE(block.empty());
    TIOParamsVals q;
    ASSERT_TRUE(LoadExifFromBuffer(block.data(), int64_t(block.size()), q));
    EXPECT_EQ(q.EXIF_UserComment, u"312000000");
    EXPECT_NEAR(q.EXIF_ExposureBiasValue(), -0.7, 1e-9);
    EXPECT_EQ(q.EXIF_Orientation(), 5);
    EXPECT_EQ(q.EXIF_XPAuthor, u"notes");
    // 10 degrees and 30 minutes south: 10 + 30/60 = 10.5, negative for S.
    EXPECT_DOUBLE_EQ(q.EXIF_GPSLatitude(), -10.5);
    p.Assign(q);
  }
}

TEST(ExifRead, BlocksThatAreNotExifAreRefused) {
  TIOParamsVals p;
  p.EXIF_Make = "keep";
  const char notExif[] = "Exiv\0\0II*\0";
  // Only the fourth letter differs from a valid signature; a plausible TIFF header after it must
  // not be enough.
  EXPECT_FALSE(IsExifBlock(notExif, sizeof notExif));
  EXPECT_FALSE(LoadExifFromBuffer(notExif, sizeof notExif, p));
  // A refused block must leave the caller's record as it was.
  EXPECT_EQ(p.EXIF_Make, "keep");
  // A header alone, or one pointing nowhere, still counts as a (bare) block.
  const char bare[] = "Exif\0\0II*\0\xff\xff\0\0";
  // The last four bytes give a directory offset of 65535 in a block of 14 bytes. It is accepted
  // with no tags, and the bitmap exists but is empty. The -1 leaves out the literal's own
  // terminator.
  EXPECT_TRUE(LoadExifFromBuffer(bare, sizeof bare - 1, p));
  EXPECT_TRUE(p.EXIF_Bitmap && p.EXIF_Bitmap->IsEmpty());
  // Four letters and one zero byte are the shortest accepted block, the same five bytes that
  // ExifApp1 compares.
  EXPECT_TRUE(LoadExifFromBuffer("Exif", 5, p));
}

TEST(ExifRead, DatesGpsAndVersions) {
  const TDateTime d = ExifTextToDate("2015:03:11 12:34:56");
  EXPECT_EQ(DateToExifText(d), "2015:03:11 12:34:56");
  for (const char* bad : {"", "   ", "0000:00:00 00:00:00", "2015:13:11 12:34:56", "2015-03-11", "abcd:ef:gh ij:kl:mn"})
    EXPECT_EQ(ExifTextToDate(bad), 0) << bad;
  // 0 means "no date" in both directions, so an unset date is written as empty text.
  EXPECT_EQ(DateToExifText(0), "");

  EXPECT_DOUBLE_EQ(GpsToDecimal("S", 10, 30, 0), -10.5);
  EXPECT_DOUBLE_EQ(GpsToDecimal("E", 20, 15, 0), 20.25);
  // 1 + 0/60 + 36/3600 = 1.01, negative for W.
  EXPECT_DOUBLE_EQ(GpsToDecimal("W", 1, 0, 36), -1.01);
  // pair lists the reference letters, negative side first: -10.5 with "SN" gives S, 20.25 with
  // "WE" gives E. The last case has 59.9999996 seconds and must carry to 13 degrees exactly, not
  // come out as 12 degrees, 59 minutes and 60 seconds.
  struct G {
    const char* pair;
    double v;
    const char* ref;
    double d, m, s;
  } cases[] = {{"SN", -10.5, "S", 10, 30, 0}, {"WE", 20.25, "E", 20, 15, 0}, {"SN", 48.141666666666666, "N", 48, 8, 30},
               {"WE", -0.5, "W", 0, 30, 0}, {"SN", 12.9999999999, "N", 13, 0, 0}};
  for (const G& g : cases) {
    std::string ref;
    double d, m, s;
    DecimalToGps(g.pair, g.v, ref, d, m, s);
    EXPECT_EQ(ref, g.ref) << g.v;
    EXPECT_EQ(d, g.d) << g.v;
    EXPECT_EQ(m, g.m) << g.v;
    EXPECT_NEAR(s, g.s, 1e-6) << g.v;
  }
  const uint8_t v[4] = {2, 3, 0, 0};
  EXPECT_EQ(GpsVersionToText(std::span<const uint8_t, 4>(v, 4)), "2.3.0.0");
  EXPECT_EQ(TextToGpsVersion("2.2.0.0"), (std::array<uint8_t, 4>{2, 2, 0, 0}));
  // Parts that are missing or not numeric become 0; in the next check the fifth part is ignored.
  EXPECT_EQ(TextToGpsVersion("2.x"), (std::array<uint8_t, 4>{2, 0, 0, 0}));
  EXPECT_EQ(TextToGpsVersion("1.2.3.4.5"), (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

TEST(ExifRead, FindTiffHeaderInsideLargerStreams) {
  std::vector<uint8_t> data(300, 'x');
  // A lone pair of byte-order letters must not stop the search; it has to go on to the full header
  // at 100.
  data[10] = 'I';  // not followed by a version
  data[11] = 'I';
  const uint8_t mm[8] = {'M', 'M', 0, 42, 0, 0, 0, 8};
  std::memcpy(&data[100], mm, 8);
  TIEMemStream s(data.data(), int64_t(data.size()));
  s.SetPosition(5);
  // The result counts from the current position, not from the start of the stream: 100 - 5 = 95.
  // The position itself must not move.
  EXPECT_EQ(FindTiffHeader(s), 95);
  EXPECT_EQ(s.Position(), 5);
  // One byte into the header, the remaining "M" no longer forms one, and the search does not look
  // backwards.
  s.SetPosition(101);
  EXPECT_EQ(FindTiffHeader(s), -1);
  // An IFD offset beyond the stream is not a header.
  data[107] = 0xFF;
  // The offset field fills bytes 104 to 107, big-endian, so it now reads 0x0000FFFF = 65535 in a
  // stream of 300 bytes.
  data[106] = 0xFF;
  s.SetPosition(0);
  EXPECT_EQ(FindTiffHeader(s), -1);
}

TEST(ExifRead, CopyExifDataCarriesEveryGroup) {
  TIOParamsVals a, b;
  a.EXIF_Make = "M";
  a.SetEXIF_ExposureTime(0.004);
  a.SetEXIF_Orientation(8);
  a.EXIF_GPSLatitudeRef = "N";
  a.EXIF_GPSLatitudeDegrees = 48;
  a.EXIF_UserComment = u"c";
  a.EXIF_InteropIndex = "R98";
  a.EXIF_XPAuthor = u"me";
  a.EXIF_HasEXIFData = true;
  a.EXIF_Bitmap = std::make_unique<TIEBitmap>(3, 2, ie24RGB);
  CopyExifData(a, b, false);
  EXPECT_EQ(b.EXIF_Make, "M");
  EXPECT_DOUBLE_EQ(b.EXIF_ExposureTime(), 0.004);
  // Set through the EXIF accessor and read through the TIFF one: the copy must keep both views of
  // the orientation in agreement.
  EXPECT_EQ(b.TIFF_Orientation(), 8);
  EXPECT_EQ(b.EXIF_GPSLatitudeDegrees, 48);
  EXPECT_EQ(b.EXIF_UserComment, u"c");
  EXPECT_EQ(b.EXIF_InteropIndex, "R98");
  EXPECT_EQ(b.EXIF_XPAuthor, u"me");
  // The tag marks have to travel with the values; otherwise the copy would hold values without
  // knowing which tags were set.
  EXPECT_EQ(b.EXIF_Tags, a.EXIF_Tags);
  EXPECT_TRUE(b.EXIF_HasEXIFData);
  // With false as last argument the thumbnail is left out and the target's pointer stays null; the
  // second call passes true and brings it over.
  EXPECT_FALSE(b.EXIF_Bitmap);
  CopyExifData(a, b, true);
  ASSERT_TRUE(b.EXIF_Bitmap);
  EXPECT_EQ(b.EXIF_Bitmap->Width(), 3);
}

}  // namespace
