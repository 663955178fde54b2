// iotool against ImageMagick on the formats this build reads; formats whose reader is not
// there yet are skipped and join as they land.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "test_support.h"

using testsupport::Quote;
const auto Sh = testsupport::Run;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path IoTool() { return fs::path(BRIMOVA_BIN_DIR) / "bench" / "iotool"; }

// Splits each line at its first '=', so "a=b=c" gives key a with value "b=c". Lines without '='
// are dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

class IoToolTest : public ::testing::Test {
protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so the tests may take all
  // three programs for granted.
  void SetUp() override {
    if (!fs::exists(IoTool())) GTEST_SKIP() << "iotool not built";
    if (!testsupport::HaveTool("convert") || !testsupport::HaveTool("identify")) GTEST_SKIP() << "no ImageMagick";
  }
  TempDir dir;
};

}  // namespace

TEST_F(IoToolTest, UsageErrors) {
  EXPECT_EQ(Sh(Quote(IoTool().string())).exitCode, 2);
  EXPECT_EQ(Sh(Quote(IoTool().string()) + " frobnicate x").exitCode, 2);
  EXPECT_EQ(Sh(Quote(IoTool().string()) + " time 0 x").exitCode, 2);
  // The command line is well formed here and only the file is missing, hence exit code 1 where the
  // misuses above give 2.
  auto r = Sh(Quote(IoTool().string()) + " info " + Quote((dir / "missing.png").string()));
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(IoToolTest, InfoDetectAndDecodeAgreeWithIdentify) {
  // ImageMagick's %m name to the type number iotool prints. Several names may share a number (PPM,
  // PGM and PBM are all 12). Lookups use at(), which throws on a name not listed, so a new
  // extension below needs its %m name here.
  const std::map<std::string, int> byMagick = {{"GIF", 2}, {"PNG", 8},  {"BMP", 5},  {"BMP3", 5}, {"PCX", 4},
                                               {"TGA", 11}, {"PPM", 12}, {"PGM", 12}, {"PBM", 12}, {"TIFF", 1},
                                               {"JPEG", 3}, {"PSD", 24}, {"JP2", 13}, {"ICO", 6},  {"DCX", 19}};
  const char* exts[] = {"jpg", "tif", "png", "gif", "bmp", "pcx", "tga", "ppm", "pgm", "psd", "ico", "jp2"};
  const std::string tool = Quote(IoTool().string());
  std::vector<std::string> made, pages;
  for (const char* e : exts) {
    fs::path f = dir / (std::string("rose.") + e);
    std::string extra = std::string(e) == "ico" ? " -resize 32x32" : "";
    // A format this ImageMagick cannot write is left out of both lists, which must grow together:
    // ids[i] is later read as the answer for made[i].
    if (Sh("convert rose:" + extra + " " + Quote(f.string())).exitCode != 0) continue;
    made.push_back(e);
    // "[0]" limits a file to its first image; a file answering with several lines would shift the
    // results of those after it.
    pages.push_back(f.string() + "[0]");
  }
  // ImageMagick reads all files in one run here, and decodes all of them (and re-reads all of our
  // decodes) in one run each further down.
  const std::vector<std::string> ids = testsupport::MagickIdentify(pages, "%m %w %h");
  std::vector<std::string> loadedExts;
  for (size_t i = 0; i < made.size(); ++i) {
    const std::string e = made[i];
    fs::path f = dir / ("rose." + e);
    SCOPED_TRACE(f.string());
    std::istringstream is(ids[i]);
    std::string magick;
    int w = 0, h = 0;
    is >> magick >> w >> h;

    auto det = Sh(tool + " detect " + Quote(f.string()));
    ASSERT_EQ(det.exitCode, 0);
    int t = std::stoi(det.output);
    // Detection may answer 0 without failing the test; any other answer must be the right type.
    // The type from info below has no such exception.
    if (t != 0) {
      EXPECT_EQ(t, byMagick.at(magick));
    }

    auto info = Sh(tool + " info " + Quote(f.string()));
    auto kv = KeyValues(info.output);
    // Checked first because kv[] would turn a missing key into an empty string, which the next
    // test would take for a successful load.
    ASSERT_TRUE(kv.count("aborting")) << info.output;
    if (kv["aborting"] == "1") {
      EXPECT_EQ(info.exitCode, 1);
      EXPECT_TRUE(e != "jpg" && e != "tif") << "JPEG and TIFF are part of every build";
      continue;  // no reader for this format in this build yet
    }
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_EQ(std::stoi(kv["type"]), byMagick.at(magick));
    EXPECT_EQ(std::stoi(kv["width"]), w);
    EXPECT_EQ(std::stoi(kv["height"]), h);
    EXPECT_GE(std::stoi(kv["frames"]), 1);

    fs::path ours = dir / ("ours_" + e + ".pam");
    ASSERT_EQ(Sh(tool + " decode " + Quote(f.string()) + " " + Quote(ours.string())).exitCode, 0);
    loadedExts.push_back(e);
  }
  const int loaded = int(loadedExts.size());
  if (loaded > 0) {
    // Pixels: our decode against ImageMagick's, both as 8-bit RGB.
    std::string oursToPpm = "convert", theirsToPpm = "convert";
    // Both commands list their inputs in the same order, since only the output number pairs the
    // files: with jpg and png loaded, ours1.ppm and theirs1.ppm are both the PNG.
    for (const std::string& e : loadedExts) {
      oursToPpm += " " + Quote((dir / ("ours_" + e + ".pam")).string());
      theirsToPpm += " " + Quote((dir / ("rose." + e)).string() + "[0]");
    }
    ASSERT_EQ(Sh(oursToPpm + " -alpha off -depth 8 +adjoin " + Quote("ppm:" + (dir / "ours%d.ppm").string())).exitCode,
              0);
    // -auto-orient: ImageMagick keeps a bottom-up Targa's rows as stored and only notes the
    // orientation (netpbm and we turn them upright).
    ASSERT_EQ(Sh(theirsToPpm + " -auto-orient -alpha off -depth 8 +adjoin " +
                 Quote("ppm:" + (dir / "theirs%d.ppm").string()))
                  .exitCode,
              0);
    for (int i = 0; i < loaded; ++i) {
      SCOPED_TRACE("rose." + loadedExts[size_t(i)]);
      testsupport::Pnm a, b;
      ASSERT_TRUE(testsupport::ReadPnm(dir / ("ours" + std::to_string(i) + ".ppm"), a));
      ASSERT_TRUE(testsupport::ReadPnm(dir / ("theirs" + std::to_string(i) + ".ppm"), b));
      // The comparison below is given one length for both buffers, so unequal sizes must end the
      // test here.
      ASSERT_EQ(a.data.size(), b.data.size());
      // With a peak of 255, 30 dB is a root mean square error of about 8 levels, which leaves room
      // for lossy decoders that round differently.
      EXPECT_GT(testsupport::Psnr(a.data.data(), b.data.data(), a.data.size()), 30.0);
    }
  }
  std::printf("formats loaded through iotool: %d\n", loaded);
}

// `iotool meta` prints the record's EXIF and GPS fields as plain numbers: a script compares them
// with `exiftool -n` (which turns the APEX shutter and aperture values into seconds and f-numbers).
TEST(IoToolMeta, NumericFieldsMatchExiftool) {
  if (!fs::exists(IoTool())) GTEST_SKIP() << "iotool not built";
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  struct Check {
    const char* ours;
    const char* theirs;
    // Applied to our value only, to bring it to exiftool's unit. A plain function pointer, so the
    // lambdas in the table cannot capture anything.
    double (*convert)(double);
  };
  auto same = [](double v) { return v; };
  // A stored shutter value of 7 becomes 2^-7 = 0.0078125 s, and an aperture value of 4 becomes
  // 2^(4/2) = f/4. The GPS: prefix asks for the stored tag, not exiftool's composite of the same
  // name, which is signed by hemisphere.
  const Check checks[] = {
      {"EXIF_ExposureTime", "ExposureTime", same},
      {"EXIF_FNumber", "FNumber", same},
      {"EXIF_ISOSpeedRatings", "ISO", same},
      {"EXIF_FocalLength", "FocalLength", same},
      {"EXIF_Flash", "Flash", same},
      {"EXIF_ColorSpace", "ColorSpace", same},
      {"EXIF_ExifImageWidth", "ExifImageWidth", same},
      {"EXIF_ShutterSpeedValue", "ShutterSpeedValue", [](double v) { return std::pow(2.0, -v); }},
      {"EXIF_ApertureValue", "ApertureValue", [](double v) { return std::pow(2.0, v / 2); }},
      {"EXIF_GPSLatitude", "GPS:GPSLatitude", same},
      {"EXIF_GPSLongitude", "GPS:GPSLongitude", same},
      {"EXIF_GPSAltitude", "GPS:GPSAltitude", same},
  };
  int compared = 0;
  for (const char* name : {"exif-samples/Canon_40D.jpg", "exif-samples/gps__DSCN0010.jpg"}) {
    const fs::path f = testsupport::CorpusFile(name);
    if (!fs::exists(f)) continue;
    SCOPED_TRACE(name);
    const auto r = Sh(Quote(IoTool().string()) + " meta " + Quote(f.string()));
    ASSERT_EQ(r.exitCode, 0);
    const auto ours = KeyValues(r.output);
    for (const Check& c : checks) {
      const auto t = Sh("exiftool -n -s3 -" + std::string(c.theirs) + " " + Quote(f.string()));
      // With -s3 exiftool prints the bare value, and nothing on stdout for an absent tag, so empty
      // output means the file lacks it.
      const bool theyHave = !t.output.empty();
      EXPECT_EQ(ours.count(c.ours) > 0, theyHave) << c.ours;
      if (!theyHave || !ours.count(c.ours)) continue;
      // The tolerance is relative above 1 and absolute below: 0.004 for a width of 4000, 1e-6 for
      // an exposure of 0.005 s.
      EXPECT_NEAR(c.convert(std::stod(ours.at(c.ours))), std::stod(t.output), 1e-6 * std::max(1.0, std::stod(t.output)))
          << c.ours;
      ++compared;
    }
  }
  // Without this, a run that found no sample files would count as passed.
  if (compared == 0) GTEST_SKIP() << "no corpus";
}
