// EXIF injection into existing TIFF files made by ImageMagick: exiftool reads the injected tags,
// the pixels stay as they were, and refused injections leave the file alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/tiff/tiffhandler.h"
#include "platform/streams.h"
#include "test_support.h"

using testsupport::Quote;
namespace fs = std::filesystem;

namespace {

testsupport::CommandResult Sh(const std::string& c) { return testsupport::Run(c + " 2>&1"); }

fs::path TwoPages(const testsupport::TempDir& dir, const std::string& name, bool bigEndian = false) {
  const fs::path f = dir / name;
  const fs::path made = bigEndian ? dir / ("le_" + name) : f;
  auto r = Sh("convert -size 40x30 gradient:red-blue \\( -size 24x16 pattern:checkerboard \\) -depth 8 " +
              Quote(made.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  if (bigEndian) {
    r = Sh("tiffcp -B " + Quote(made.string()) + " " + Quote(f.string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  return f;
}

void SetExif(TImageIO& io) {
  TIOParamsVals& p = io.Params();
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Brimova Camera";
  p.EXIF_Artist = "A. Painter";
  p.EXIF_DateTimeOriginal = "2024:05:06 07:08:09";
}

std::string Exif(const fs::path& f, const std::string& args) {
  return Sh("exiftool -s3 " + args + " " + Quote(f.string())).output;
}

}  // namespace

TEST(TiffInject, TagsReachThePageAndPixelsStay) {
  if (!testsupport::HaveTool("exiftool") || !testsupport::HaveTool("convert")) GTEST_SKIP();
  testsupport::TempDir dir;
  const fs::path f = TwoPages(dir, "two.tif");
  const fs::path before = dir / "before.tif";
  fs::copy_file(f, before);
  TImageIO io;
  SetExif(io);
  ASSERT_TRUE(InjectTIFFEXIF(io, f, 1));
  EXPECT_EQ(Exif(f, "-IFD1:Make -IFD1:Artist"), "Brimova Camera\nA. Painter\n");
  EXPECT_EQ(Exif(f, "-ExifIFD:DateTimeOriginal"), "2024:05:06 07:08:09\n");
  EXPECT_EQ(Exif(f, "-IFD0:Make"), "");  // only the page asked for
  auto r = Sh("tiffinfo -D " + Quote(f.string()) + " >/dev/null");
  EXPECT_EQ(r.output.find("arning"), std::string::npos) << r.output;
  for (const char* page : {"[0]", "[1]"}) {
    r = Sh("compare -metric AE " + Quote(before.string() + page) + " " + Quote(f.string() + page) + " null:");
    EXPECT_EQ(r.output, "0") << page;
  }
}

TEST(TiffInject, StreamsAndRefusals) {
  if (!testsupport::HaveTool("exiftool") || !testsupport::HaveTool("tiffcp")) GTEST_SKIP();
  testsupport::TempDir dir;
  TImageIO io;
  SetExif(io);
  {
    // In place on a stream: the rewritten TIFF replaces the old bytes.
    const fs::path f = TwoPages(dir, "s.tif");
    TMemoryStream s;
    s.LoadFromFile(f);
    ASSERT_TRUE(InjectTIFFEXIF(io, s, s, 0));
    s.SaveToFile(dir / "s_out.tif");
    EXPECT_EQ(Exif(dir / "s_out.tif", "-IFD0:Make"), "Brimova Camera\n");
  }
  {
    // A page that does not exist, and input that is no TIFF: false, file untouched.
    const fs::path f = TwoPages(dir, "r.tif");
    const auto bytes = testsupport::ReadFileBytes(f);
    EXPECT_FALSE(InjectTIFFEXIF(io, f, 5));
    EXPECT_EQ(testsupport::ReadFileBytes(f), bytes);
    const fs::path junk = dir / "junk.tif";
    testsupport::WriteFileBytes(junk, {'n', 'o', 't', ' ', 't', 'i', 'f', 'f'});
    EXPECT_FALSE(InjectTIFFEXIF(io, junk, 0));
    EXPECT_EQ(testsupport::ReadFileBytes(junk).size(), 8u);
  }
  {
    // A big-endian target gets the EXIF in its own byte order and stays readable.
    const fs::path f = TwoPages(dir, "be.tif", true);
    EXPECT_TRUE(InjectTIFFEXIF(io, f, 0));
    EXPECT_EQ(Exif(f, "-IFD0:Make"), "Brimova Camera\n");
    EXPECT_EQ(Exif(f, "-ExifByteOrder"), "Big-endian (Motorola, MM)\n");
    EXPECT_EQ(Sh("tiffinfo " + Quote(f.string()) + " >/dev/null; echo $?").output, "0\n");
  }
}
