// iotool's verbs and options as a user meets them, checked with other programs: format options
// by name (JPEG quality, TIFF predictor, BMP depth, DICOM transfer syntax), native 16-bit loads,
// pages and frames, thumbnails, metadata read without pixels, EXIF and IPTC written without
// re-encoding, TIFF page editing, URL inputs, and one clear line for every error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "test_httpserver.h"
#include "test_support.h"

using testsupport::Quote;
namespace fs = std::filesystem;

namespace {

fs::path Tool() { return fs::path(BRIMOVA_BIN_DIR) / "bench" / "iotool"; }

struct Result {
  int code = -1;
  std::string out, err;
};

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

int Lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class IoToolVerbs : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ok_ = fs::exists(Tool()) && testsupport::HaveTool("convert") && testsupport::HaveTool("identify");
    if (!ok_) return;
    dir_ = new testsupport::TempDir;
    // Small fixtures: the 70 x 46 rose in a few formats and a three-page TIFF whose pages differ.
    const std::string d = Quote(dir_->path().string()) + "/";
    ok_ = testsupport::Run("cd " + d + " && convert rose: rose.ppm && convert rose: rose.png && convert rose: rose.jpg"
                                       " && convert rose: -compress none rose.tif"
                                       " && convert rose: \\( rose: -flip \\) \\( rose: -resize 35x23 \\) "
                                       "-compress none multi.tif && echo not an image > note.txt")
              .exitCode == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "iotool or ImageMagick missing";
  }
  static fs::path F(const std::string& name) { return dir_->path() / name; }
  static std::string Q(const std::string& name) { return Quote(F(name).string()); }
  // Runs iotool with arguments (already quoted where needed), stdout and stderr apart.
  static Result Iotool(const std::string& args) {
    const fs::path err = F("stderr.txt");
    auto r = testsupport::Run("{ " + Quote(Tool().string()) + " " + args + " 2>" + Quote(err.string()) + "; }");
    return {r.exitCode, r.output, ReadText(err)};
  }
  static std::string Sh(const std::string& cmd) { return testsupport::Run(cmd).output; }

  static inline bool ok_ = false;
  static inline testsupport::TempDir* dir_ = nullptr;
};

}  // namespace

// Save options by name reach the file: what the peers read back is what was asked for.
TEST_F(IoToolVerbs, SaveOptionsByNameReachTheFile) {
  struct Case {
    std::string out, opts;
  } cases[] = {
      {"q37.jpg", "-p JPEG_QUALITY=37"},
      {"q90.jpg", "-p jpeg_quality=90"},
      {"lzw.tif", "-p TIFF_COMPRESSION=LZW"},
      {"zip.tif", "-p TIFF_COMPRESSION=ZIP"},
      {"plain.tif", "-p TIFF_COMPRESSION=0"},
      {"d4.bmp", "-p BITSPERSAMPLE=4"},
      {"d8.bmp", "-p BITSPERSAMPLE=8 -p SAMPLESPERPIXEL=1"},
      {"r02.jp2", "-p J2000_RATE=0.02"},
      {"r50.jp2", "-p J2000_RATE=0,5"},
      {"q3.jxr", "-p HDP_IMAGEQUALITY=0.3"},
      {"q10.jxr", "-p HDP_IMAGEQUALITY=1"},
  };
  for (const Case& c : cases) {
    Result r = Iotool(c.opts + " convert " + Q("rose.ppm") + " " + Q(c.out));
    ASSERT_EQ(r.code, 0) << c.out << ": " << r.err;
  }
  EXPECT_EQ(Sh("identify -format '%Q ' " + Q("q37.jpg") + " " + Q("q90.jpg")), "37 90 ");
  if (testsupport::HaveTool("tiffinfo")) {
    const std::string lzw = Sh("tiffinfo " + Q("lzw.tif")), zip = Sh("tiffinfo " + Q("zip.tif")),
                      plain = Sh("tiffinfo " + Q("plain.tif"));
    EXPECT_NE(lzw.find("LZW"), std::string::npos) << lzw;
    EXPECT_NE(lzw.find("Predictor: horizontal differencing"), std::string::npos) << lzw;
    EXPECT_NE(zip.find("Deflate"), std::string::npos) << zip;
    EXPECT_NE(zip.find("Predictor: horizontal differencing"), std::string::npos) << zip;
    EXPECT_EQ(plain.find("Predictor"), std::string::npos) << plain;
  }
  // BMP depth: the header's bit count, and ImageMagick reads the file at that size.
  for (auto [name, bits] : {std::pair<const char*, int>{"d4.bmp", 4}, {"d8.bmp", 8}}) {
    const std::vector<uint8_t> b = testsupport::ReadFileBytes(F(name));
    ASSERT_GT(b.size(), 30u);
    EXPECT_EQ(b[28] | (b[29] << 8), bits) << name;
  }
  EXPECT_EQ(Sh("identify -format '%w %h %[colors]' " + Q("d4.bmp")).substr(0, 5), "70 46");
  // JPEG 2000 rate and HD Photo quality: a lower setting gives a smaller file.
  EXPECT_LT(fs::file_size(F("r02.jp2")) * 4, fs::file_size(F("r50.jp2")));
  EXPECT_LT(fs::file_size(F("q3.jxr")) * 2, fs::file_size(F("q10.jxr")));
  EXPECT_EQ(Sh("identify -format '%w %h' " + Q("r02.jp2")), "70 46");

  // DICOM transfer syntax, by name and by UID.
  if (testsupport::HaveTool("dcmdump")) {
    for (auto [opt, uid] : {std::pair<const char*, const char*>{"rle", "1.2.840.10008.1.2.5"},
                            {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.1"},
                            {"jpeg2000", "1.2.840.10008.1.2.4.91"}}) {
      Result r = Iotool(std::string("--dicom-syntax ") + opt + " convert " + Q("rose.ppm") + " " + Q("ts.dcm"));
      ASSERT_EQ(r.code, 0) << opt << ": " << r.err;
      const std::string dump = Sh("dcmdump -Un +P 0002,0010 " + Q("ts.dcm"));
      EXPECT_NE(dump.find(uid), std::string::npos) << opt << ": " << dump;
    }
  }
}

// --native keeps 16 bits per sample; without it the load delivers 8.
TEST_F(IoToolVerbs, NativeKeepsSixteenBits) {
  if (!testsupport::HaveTool("tiffinfo")) GTEST_SKIP() << "no tiffinfo";
  ASSERT_EQ(testsupport::Run("convert rose: -colorspace gray -depth 16 " + Q("g16.png")).exitCode, 0);
  ASSERT_EQ(Iotool("--native convert " + Q("g16.png") + " " + Q("g16.tif")).code, 0);
  ASSERT_EQ(Iotool("convert " + Q("g16.png") + " " + Q("g8.tif")).code, 0);
  EXPECT_NE(Sh("tiffinfo " + Q("g16.tif")).find("Bits/Sample: 16"), std::string::npos);
  EXPECT_NE(Sh("tiffinfo " + Q("g8.tif")).find("Bits/Sample: 8"), std::string::npos);
}

// --page picks one page; --all takes every page into a multi-page file or numbered files.
TEST_F(IoToolVerbs, PagesAndAll) {
  ASSERT_EQ(Iotool("--page 1 convert " + Q("multi.tif") + " " + Q("p1.png")).code, 0);
  ASSERT_EQ(Iotool("--all convert " + Q("multi.tif") + " " + Q("all.tif")).code, 0);
  ASSERT_EQ(Iotool("--all convert " + Q("multi.tif") + " " + Q("each.png")).code, 0);
  EXPECT_FALSE(fs::exists(F("each-3.png")));
  // Pixel signatures: the page we wrote is the page ImageMagick reads from the source.
  const std::string sig = Sh("identify -format '%#\\n' " + Q("multi.tif") + " " + Q("p1.png") + " " +
                             Q("each-0.png") + " " + Q("each-1.png") + " " + Q("each-2.png") + " " + Q("all.tif"));
  std::vector<std::string> s;
  std::istringstream in(sig);
  for (std::string line; std::getline(in, line);) s.push_back(line);
  ASSERT_EQ(s.size(), 10u) << sig;  // 3 source pages, p1, each-0..2, 3 pages of all.tif
  EXPECT_EQ(s[3], s[1]);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(s[4 + k], s[k]) << "each-" << k;
    EXPECT_EQ(s[7 + k], s[k]) << "all.tif page " << k;
  }
}

// A thumbnail fits the box, keeps the aspect, and is decoded at a reduced size (JPEG scaling).
TEST_F(IoToolVerbs, ThumbnailFitsTheBox) {
  ASSERT_EQ(testsupport::Run("convert rose: -resize 640x420! -quality 90 " + Q("big.jpg")).exitCode, 0);
  for (auto [box, expect] : {std::pair<const char*, const char*>{"100x100", "100 66"},
                             {"64x200", "64 42"},
                             {"1000x1000", "640 420"}}) {
    Result r = Iotool(std::string("-p JPEG_QUALITY=85 thumb ") + Q("big.jpg") + " " + Q("t.jpg") + " " + box);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Sh("identify -format '%w %h' " + Q("t.jpg")), expect) << box;
  }
}

// The sized load refuses images of 2 x 2 pixels or less and goes by the extension alone; thumb
// then loads the whole image as decode does, so every image decode reads gets its thumbnail.
TEST_F(IoToolVerbs, ThumbnailOfTinyAndRenamedImages) {
  ASSERT_EQ(testsupport::Run("cd " + Quote(dir_->path().string()) +
                             " && convert -size 1x1 xc:red one.png && convert -size 2x2 xc:blue two.png"
                             " && convert -size 2x5 xc:green tall.png && convert -size 1x1 xc:red one.jpg"
                             " && convert -size 1x1 xc:red one.gif && convert -size 2x1 xc:red wide.tif"
                             " && cp rose.png rose.photo")
                .exitCode,
            0);
  struct Case {
    std::string in, box, size;
  } cases[] = {{F("one.png").string(), "16x16", "1 1"},  {F("two.png").string(), "1x1", "1 1"},
               {F("tall.png").string(), "8x8", "2 5"},   {F("one.jpg").string(), "8x8", "1 1"},
               {F("one.gif").string(), "8x8", "1 1"},    {F("wide.tif").string(), "8x8", "2 1"},
               {F("rose.photo").string(), "35x35", "35 23"}};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Two sound files of the public corpus that decode reads: a .jpf and a BigTIFF .btf.
  for (auto [rel, box] : {std::pair<const char*, const char*>{"pillow/balloon.jpf", "64x64"},
                          {"exiftool-samples/BigTIFF.btf", "4x4"}}) {
    const fs::path f = testsupport::CorpusFile(rel);
    if (!fs::exists(f)) continue;
    ASSERT_EQ(Iotool("decode " + Quote(f.string()) + " " + Q("whole.pam")).code, 0) << rel;
    const std::string whole = Sh("identify -format '%w %h' " + Q("whole.pam"));
    std::istringstream is(whole);
    int w = 0, h = 0, bw = 0, bh = 0;
    is >> w >> h;
    std::sscanf(box, "%dx%d", &bw, &bh);
    const double sc = std::min({double(bw) / w, double(bh) / h, 1.0});
    all.push_back({f.string(), box, std::to_string(std::max(1, int(std::lround(w * sc)))) + " " +
                                        std::to_string(std::max(1, int(std::lround(h * sc))))});
  }
  for (const Case& c : all) {
    Result r = Iotool("thumb " + Quote(c.in) + " " + Q("tiny.png") + " " + c.box);
    ASSERT_EQ(r.code, 0) << c.in << ": " << r.err;
    EXPECT_EQ(Sh("identify -format '%w %h' " + Q("tiny.png")), c.size) << c.in;
  }
  // The colour survives the whole load of a one-pixel image.
  ASSERT_EQ(Iotool("thumb " + Q("one.png") + " " + Q("tiny.ppm") + " 16x16").code, 0);
  EXPECT_EQ(Sh("convert " + Q("tiny.ppm") + " -format '%[pixel:p{0,0}]' info:"), "srgb(255,0,0)");
}

// A compression the page cannot take is told, as `iotool tiff` tells it, whichever verb saves;
// a page that takes it is written with it and nothing is said.
TEST_F(IoToolVerbs, TiffCompressionFallbackIsTold) {
  if (!testsupport::HaveTool("tiffinfo")) GTEST_SKIP() << "no tiffinfo";
  ASSERT_EQ(testsupport::Run("convert rose: -threshold 50% -type bilevel " + Q("bw.png")).exitCode, 0);
  struct Case {
    std::string args, out, scheme;
    int warnings;
    std::string asked = "g4";
  } cases[] = {
      {"-p TIFF_COMPRESSION=G4FAX convert " + Q("rose.ppm") + " " + Q("c1.tif"), "c1.tif", "None", 1},
      {"-p TIFF_COMPRESSION=G4FAX convert " + Q("bw.png") + " " + Q("c2.tif"), "c2.tif", "CCITT Group 4", 0},
      {"tiff g4 " + Q("rose.ppm") + " " + Q("c3.tif"), "c3.tif", "None", 1},
      {"-p TIFF_COMPRESSION=G4FAX --all convert " + Q("multi.tif") + " " + Q("c4.tif"), "c4.tif", "None", 3},
      {"-p TIFF_COMPRESSION=LZW convert " + Q("rose.ppm") + " " + Q("c5.tif"), "c5.tif", "LZW", 0},
      {"-p TIFF_COMPRESSION=JPEG convert " + Q("bw.png") + " " + Q("c6.tif"), "c6.tif", "None", 1, "jpeg"},
  };
  for (const Case& c : cases) {
    Result r = Iotool(c.args);
    ASSERT_EQ(r.code, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(Lines(r.err), c.warnings) << c.args << "\n" << r.err;
    if (c.warnings) {
      EXPECT_EQ(r.err.rfind("iotool: " + F(c.out).string() + ": ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("cannot be coded as " + c.asked + "; written as none instead"), std::string::npos)
          << r.err;
    }
    EXPECT_NE(Sh("tiffinfo " + Q(c.out) + " 2>/dev/null").find("Compression Scheme: " + c.scheme), std::string::npos)
        << c.args;
  }
}

// A GIF delay given with --all is the one every frame gets, from a GIF or from another format.
TEST_F(IoToolVerbs, GifDelayWithAll) {
  ASSERT_EQ(testsupport::Run("convert -delay 10 rose: \\( rose: -flip \\) " + Q("anim.gif")).exitCode, 0);
  ASSERT_EQ(Iotool("-p GIF_DELAYTIME=50 --all convert " + Q("anim.gif") + " " + Q("d1.gif")).code, 0);
  ASSERT_EQ(Iotool("-p GIF_DELAYTIME=25 --all convert " + Q("multi.tif") + " " + Q("d2.gif")).code, 0);
  ASSERT_EQ(Iotool("--all convert " + Q("anim.gif") + " " + Q("d3.gif")).code, 0);
  EXPECT_EQ(Sh("identify -format '%T,' " + Q("d1.gif")), "50,50,");
  EXPECT_EQ(Sh("identify -format '%T,' " + Q("d2.gif")), "25,25,25,");
  EXPECT_EQ(Sh("identify -format '%T,' " + Q("d3.gif")), "10,10,");  // the file's own delays kept
}

// meta and info read the metadata without the pixels: a JPEG whose scan is cut short still shows
// what exiftool shows.
TEST_F(IoToolVerbs, MetaOfDamagedPixelsAgreesWithExiftool) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "no exiftool";
  const fs::path f = F("damaged.jpg");
  ASSERT_EQ(testsupport::Run("convert rose: -resize 400x300! " + Quote(f.string()) +
                             " && exiftool -q -overwrite_original -Make=Brim -Model=M1 -Artist=Ann -FNumber=2.8"
                             " -ExposureTime=0.004 -ISO=200 -GPSLatitude=12.5 -GPSLatitudeRef=N " +
                             Quote(f.string()))
                .exitCode,
            0);
  // Keep the headers and the first bytes of the scan, then garbage.
  std::vector<uint8_t> b = testsupport::ReadFileBytes(f);
  size_t sos = 0;
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  ASSERT_GT(sos, 0u);
  b.resize(sos + 40);
  for (int i = 0; i < 64; ++i) b.push_back(uint8_t(0xFF - i));
  testsupport::WriteFileBytes(f, b);

  Result meta = Iotool("meta " + Quote(f.string()));
  ASSERT_EQ(meta.code, 0) << meta.err;
  auto ours = KeyValues(meta.out);
  auto theirs = KeyValues(Sh("exiftool -n -s -s -s -f -Make -Model -Artist -FNumber -ExposureTime -ISO "
                             "-GPSLatitude -ImageWidth -ImageHeight -sep , -p "
                             "'Make=$Make\nModel=$Model\nArtist=$Artist\nFNumber=$FNumber\nExposureTime=$ExposureTime\n"
                             "ISO=$ISO\nGPSLatitude=$GPSLatitude\nW=$ImageWidth\nH=$ImageHeight' " +
                             Quote(f.string())));
  EXPECT_EQ(ours["EXIF_Make"], theirs["Make"]);
  EXPECT_EQ(ours["EXIF_Model"], theirs["Model"]);
  EXPECT_EQ(ours["EXIF_Artist"], theirs["Artist"]);
  EXPECT_DOUBLE_EQ(std::stod(ours["EXIF_FNumber"]), std::stod(theirs["FNumber"]));
  EXPECT_DOUBLE_EQ(std::stod(ours["EXIF_ExposureTime"]), std::stod(theirs["ExposureTime"]));
  EXPECT_EQ(ours["EXIF_ISOSpeedRatings"], theirs["ISO"]);
  EXPECT_NEAR(std::stod(ours["EXIF_GPSLatitude"]), std::stod(theirs["GPSLatitude"]), 1e-6);
  auto info = KeyValues(Iotool("info " + Quote(f.string())).out);
  EXPECT_EQ(info["width"], theirs["W"]);
  EXPECT_EQ(info["height"], theirs["H"]);
  EXPECT_EQ(info["aborting"], "0");
}

// EXIF and IPTC written into existing JPEG and TIFF files: exiftool reads them back and the
// image data is the same bytes as before.
TEST_F(IoToolVerbs, ExifAndIptcWrittenWithoutReencoding) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "no exiftool";
  auto scan = [](const fs::path& p) {
    std::vector<uint8_t> b = testsupport::ReadFileBytes(p);
    for (size_t i = 2; i + 1 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == 0xDA) return std::vector<uint8_t>(b.begin() + ptrdiff_t(i), b.end());
    return std::vector<uint8_t>();
  };
  ASSERT_EQ(Iotool("exif " + Q("rose.jpg") + " -o " + Q("e.jpg") + " -p EXIF_ARTIST=Ann -p EXIF_MAKE=Brim").code, 0);
  ASSERT_EQ(Iotool("iptc " + Q("e.jpg") + " -o " + Q("ei.jpg") +
                   " --iptc 2:120=A\\ caption --iptc 2:25=k1 --iptc 2:25=k2")
                .code,
            0);
  // In place, and on a TIFF page (the EXIF of the first call kept by the second).
  fs::copy_file(F("rose.tif"), F("e.tif"), fs::copy_options::overwrite_existing);
  ASSERT_EQ(Iotool("exif " + Q("e.tif") + " -p EXIF_ARTIST=Bo -p EXIF_MODEL=T1").code, 0);
  ASSERT_EQ(Iotool("iptc " + Q("e.tif") + " --iptc 2:120=Tiff\\ caption").code, 0);

  EXPECT_NE(Sh("exiftool -s3 -f -p '$Artist|$Make|$Caption-Abstract|$Keywords' " + Q("ei.jpg")).find(
                "Ann|Brim|A caption|k1, k2"),
            std::string::npos);
  EXPECT_NE(Sh("exiftool -s3 -f -p '$Artist|$Model|$Caption-Abstract' " + Q("e.tif")).find("Bo|T1|Tiff caption"),
            std::string::npos);
  // An EXIF field given to a conversion is written with the new image.
  ASSERT_EQ(Iotool("convert " + Q("rose.ppm") + " " + Q("c.jpg") + " -p EXIF_ARTIST=Conv").code, 0);
  EXPECT_EQ(Sh("exiftool -s3 -Artist " + Q("c.jpg")), "Conv\n");
  EXPECT_EQ(scan(F("ei.jpg")), scan(F("rose.jpg")));
  EXPECT_FALSE(scan(F("rose.jpg")).empty());
  EXPECT_EQ(Sh("identify -format '%#' " + Q("e.tif")), Sh("identify -format '%#' " + Q("rose.tif")));
}

// Edits in place keep what the file system holds: a private file stays private, and an edit
// through a link rewrites the file it leads to, leaving the link a link.
TEST_F(IoToolVerbs, InPlaceEditsKeepModeAndLinks) {
  for (const char* verb : {"exif -p EXIF_ARTIST=Ann", "iptc --iptc 2:120=Caption"}) {
    SCOPED_TRACE(verb);
    for (const char* ext : {".jpg", ".tif"}) {
      const std::string file = std::string("private") + ext, link = std::string("link") + ext;
      fs::copy_file(F(std::string("rose") + ext), F(file), fs::copy_options::overwrite_existing);
      fs::permissions(F(file), fs::perms::owner_read | fs::perms::owner_write);
      fs::remove(F(link));
      fs::create_symlink(file, F(link));
      const std::vector<uint8_t> before = testsupport::ReadFileBytes(F(file));
      const std::string v(verb);
      const size_t sp = v.find(' ');
      ASSERT_EQ(Iotool(v.substr(0, sp) + " " + Q(link) + v.substr(sp)).code, 0);
      EXPECT_TRUE(fs::is_symlink(F(link)));
      EXPECT_NE(testsupport::ReadFileBytes(F(file)), before);
      EXPECT_EQ(fs::status(F(file)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

// TIFF pages inserted, deleted and extracted without decoding, as tiffinfo sees them.
TEST_F(IoToolVerbs, TiffPagesEdited) {
  if (!testsupport::HaveTool("tiffinfo")) GTEST_SKIP() << "no tiffinfo";
  auto pages = [&](const std::string& f) {
    const std::string t = Sh("tiffinfo " + Q(f) + " 2>/dev/null");
    int n = 0;
    for (size_t at = t.find("TIFF Directory"); at != std::string::npos; at = t.find("TIFF Directory", at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(Iotool("pages delete " + Q("multi.tif") + " 1 -o " + Q("del.tif")).code, 0);
  ASSERT_EQ(Iotool("pages insert " + Q("del.tif") + " " + Q("rose.png") + " 0 -o " + Q("ins.tif")).code, 0);
  ASSERT_EQ(Iotool("pages insert " + Q("ins.tif") + " " + Q("multi.tif") + " -o " + Q("ins2.tif")).code, 0);
  ASSERT_EQ(Iotool("pages extract " + Q("multi.tif") + " 2 " + Q("ext.tif")).code, 0);
  EXPECT_EQ(pages("multi.tif"), 3);
  EXPECT_EQ(pages("del.tif"), 2);
  EXPECT_EQ(pages("ins.tif"), 3);
  EXPECT_EQ(pages("ins2.tif"), 6);
  EXPECT_EQ(pages("ext.tif"), 1);
  const std::string sig = Sh("identify -format '%# %w\\n' " + Q("multi.tif[2]") + " " + Q("ext.tif") + " " +
                             Q("multi.tif[2]") + " " + Q("del.tif[1]"));
  std::istringstream in(sig);
  std::string a, b, c, d;
  std::getline(in, a), std::getline(in, b), std::getline(in, c), std::getline(in, d);
  EXPECT_EQ(a, b);  // the extracted page is the third
  EXPECT_EQ(c, d);  // deleting page 1 moved page 2 up
  EXPECT_EQ(Sh("identify -format '%w %h' " + Q("ins.tif[0]")), "70 46");
  auto list = Iotool("pages list " + Q("ins2.tif"));
  EXPECT_EQ(KeyValues(list.out)["pages"], "6");
}

// The names -p takes, with their types: every listed name is one the record knows.
TEST_F(IoToolVerbs, ParamsListsNamesAndTypes) {
  Result all = Iotool("params");
  ASSERT_EQ(all.code, 0);
  EXPECT_EQ(all.out.find("\tmissing"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("JPEG_QUALITY\tinteger\t80\n"), std::string::npos);
  EXPECT_NE(all.out.find("JPEG_PROGRESSIVE\tboolean\t0\n"), std::string::npos);
  EXPECT_NE(all.out.find("J2000_RATE\tnumber\t"), std::string::npos);
  EXPECT_NE(all.out.find("EXIF_ARTIST\ttext\t"), std::string::npos);
  EXPECT_NE(all.out.find("FILETYPESTR\tread-only"), std::string::npos);
  EXPECT_NE(all.out.find("=LZW"), std::string::npos);  // enumeration values by name
  Result some = Iotool("params tiff_");
  EXPECT_EQ(some.out.find("JPEG_QUALITY"), std::string::npos);
  EXPECT_NE(some.out.find("TIFF_COMPRESSION\tenumeration"), std::string::npos);
}

// Every error road: a non-zero exit and one line on stderr that names what failed and why.
TEST_F(IoToolVerbs, ErrorsAreOneClearLine) {
  struct Case {
    std::string args;
    int code;
    std::string says;
  } cases[] = {
      {"info " + Q("missing.png"), 1, "missing.png: no such file"},
      {"convert " + Q("missing.png") + " " + Q("x.png"), 1, "missing.png: no such file"},
      {"meta " + Q("note.txt"), 1, "note.txt: not an image format"},
      {"convert " + Q("note.txt") + " " + Q("x.png"), 1, "note.txt: not an image format"},
      {"convert " + Q("rose.ppm") + " " + Q("x.nosuchformat"), 1, "x.nosuchformat: no image format"},
      {"-p NO_SUCH_NAME=1 convert " + Q("rose.ppm") + " " + Q("x.jpg"), 2, "NO_SUCH_NAME=1: unknown parameter"},
      {"-p JPEG_QUALITY=high convert " + Q("rose.ppm") + " " + Q("x.jpg"), 2, "JPEG_QUALITY=high: bad value"},
      {"-p JPEG_PROGRESSIVE=yes convert " + Q("rose.ppm") + " " + Q("x.jpg"), 2, "JPEG_PROGRESSIVE=yes: bad value"},
      {"-p TIFF_COMPRESSION=NOSUCH convert " + Q("rose.ppm") + " " + Q("x.tif"), 2, "bad value"},
      {"-p FILETYPESTR=JPEG convert " + Q("rose.ppm") + " " + Q("x.jpg"), 2, "read-only"},
      {"-p JPEG_QUALITY convert " + Q("rose.ppm") + " " + Q("x.jpg"), 2, "expected NAME=VALUE"},
      {"--page 5 convert " + Q("multi.tif") + " " + Q("x.png"), 1, "multi.tif: cannot be read: no such image: image 5"},
      {"--dicom-syntax nosuch convert " + Q("rose.ppm") + " " + Q("x.dcm"), 2, "nosuch"},
      {"thumb " + Q("rose.ppm") + " " + Q("x.png") + " 10by10", 2, "10by10"},
      {"exif " + Q("rose.png"), 1, "rose.png: EXIF is written into existing JPEG and TIFF"},
      {"iptc " + Q("note.txt") + " --iptc 2:120=x", 1, "note.txt: not an image format"},
      {"iptc " + Q("rose.jpg") + " --iptc 2-120=x", 2, "--iptc"},
      {"pages list " + Q("rose.jpg"), 1, "rose.jpg: not a classic TIFF"},
      {"pages delete " + Q("multi.tif") + " 9", 1, "multi.tif: has no page 9"},
      {"pages delete " + Q("rose.tif") + " 0", 1, "rose.tif: page 0 is its only page"},
      {"exif " + Q("locked.jpg") + " -p EXIF_ARTIST=x", 1, "locked.jpg: is read-only"},
      {"pages extract " + Q("multi.tif") + " x " + Q("x.tif"), 2, "page \"x\""},
      {"--all --page 1 convert " + Q("multi.tif") + " " + Q("x.tif"), 2, "--all"},
      {"exif http://127.0.0.1:1/a.jpg", 2, "give -o OUT"},
      {"info http://127.0.0.1:1/a.jpg", 1, "http://127.0.0.1:1/a.jpg: cannot be downloaded"},
      {"frobnicate x", 2, "unknown verb"},
      {"detect " + Q("missing.png"), 1, "missing.png: no such file"},
      {"detect " + Quote(dir_->path().string()), 1, ": is a folder"},
      {"meta " + Q("missing.png"), 1, "missing.png: no such file"},
      {"thumb " + Q("missing.png") + " " + Q("x.png") + " 9x9", 1, "missing.png: no such file"},
      {"--dicom-syntax implicit convert " + Q("rose.ppm") + " " + Q("x.dcm"), 2, "implicit: not a transfer syntax"},
      {"--dicom-syntax lossless convert " + Q("rose.ppm") + " " + Q("x.dcm"), 2, "lossless: not"},
      {"--dicom-syntax lossless-sv1 convert " + Q("rose.ppm") + " " + Q("x.dcm"), 2, "lossless-sv1: not"},
      {"--dicom-syntax jpeg12 convert " + Q("rose.ppm") + " " + Q("x.dcm"), 2, "jpeg12: not"},
      {"--dicom-syntax 1.2.840.10008.1.2 convert " + Q("rose.ppm") + " " + Q("x.dcm"), 2, "1.2.840.10008.1.2: not"},
      {"convert " + Q("rose.ppm") + " " + Q("nodir/x.png"), 1, "nodir/x.png: cannot be created: the folder"},
      {"--all convert " + Q("multi.tif") + " " + Q("nodir/x.tif"), 1, "nodir/x.tif: cannot be created"},
      {"--all convert " + Q("multi.tif") + " " + Q("nodir/x.png"), 1, "nodir/x-0.png: cannot be created"},
      {"tiff lzw " + Q("rose.ppm") + " " + Q("nodir/x.tif"), 1, "nodir/x.tif: cannot be created"},
      {"decode " + Q("rose.ppm") + " " + Q("nodir/x.pam"), 1, "nodir/x.pam: cannot be created"},
      {"decode " + Q("rose.ppm") + " /dev/full", 1, "/dev/full: cannot be written"},  // a full disk
      {"thumb " + Q("rose.ppm") + " " + Q("nodir/x.png") + " 9x9", 1, "nodir/x.png: cannot be created"},
      {"convert " + Q("rose.ppm") + " " + Q("x.btf"), 1, "x.btf: BigTIFF files are read, not written"},
      {"convert " + Q("rose.ppm") + " " + Q("x.cur"), 1, "x.cur: Windows Cursor files are read, not written"},
      {"convert " + Q("rose.ppm") + " " + Quote(dir_->path().string()), 1, ": is a folder"},
      {"--bogus info " + Q("rose.ppm"), 2, "unknown option --bogus"},
      {"", 2, "no verb"},
  };
  fs::copy_file(F("rose.jpg"), F("locked.jpg"), fs::copy_options::overwrite_existing);
  fs::permissions(F("locked.jpg"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::vector<uint8_t> locked = testsupport::ReadFileBytes(F("locked.jpg"));
  for (const Case& c : cases) {
    Result r = Iotool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    EXPECT_EQ(Lines(r.err), 1) << c.args << "\n" << r.err;
    // Nothing on stdout beside a failure: no record of a file that is not there.
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err.rfind("iotool: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
  }
  EXPECT_FALSE(fs::exists(F("x.nosuchformat")));
  EXPECT_FALSE(fs::exists(F("x.btf")));
  EXPECT_FALSE(fs::exists(F("x.dcm")));
  EXPECT_FALSE(fs::exists(F("nodir")));
  EXPECT_EQ(testsupport::ReadFileBytes(F("locked.jpg")), locked);
  Result help = Iotool("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("pages insert"), std::string::npos);
}

// URLs stand wherever a file name does (a server on 127.0.0.1 started by the test).
TEST_F(IoToolVerbs, UrlInputs) {
  const std::map<std::string, std::string> files{{"/rose.jpg", ReadText(F("rose.jpg"))},
                                                  {"/multi.tif", ReadText(F("multi.tif"))}};
  testsupport::TestHttpServer server;
  ASSERT_GT(server.port(), 0);
  server.Fallback([&](const testsupport::TestHttpServer::Request& req, int fd) {
    auto it = files.find(req.target);
    if (it == files.end())
      testsupport::TestHttpServer::Respond(fd, 404, "text/plain", "");
    else
      testsupport::TestHttpServer::Respond(fd, 200, "application/octet-stream", it->second);
  });
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  auto info = Iotool("info " + base + "rose.jpg");
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_EQ(KeyValues(info.out)["width"], "70");
  EXPECT_EQ(Iotool("convert " + base + "rose.jpg " + Q("u.png")).code, 0);
  EXPECT_EQ(Iotool("thumb " + base + "rose.jpg " + Q("ut.png") + " 35x35").code, 0);
  EXPECT_EQ(Iotool("--all convert " + base + "multi.tif " + Q("uall.tif")).code, 0);
  EXPECT_EQ(Iotool("pages extract " + base + "multi.tif 1 " + Q("u1.tif")).code, 0);
  EXPECT_EQ(Iotool("exif " + base + "rose.jpg -o " + Q("ue.jpg") + " -p EXIF_ARTIST=Url").code, 0);
  EXPECT_EQ(Iotool("meta " + Q("ue.jpg")).out.find("EXIF_Artist=Url") != std::string::npos, true);
  EXPECT_EQ(Iotool("info " + base + "missing.jpg").code, 1);
  EXPECT_EQ(Sh("identify -format '%w %h,' " + Q("u.png") + " " + Q("ut.png") + " " + Q("u1.tif")),
            "70 46,35 23,70 46,");
  EXPECT_EQ(Sh("identify -format '%n' " + Q("uall.tif")).substr(0, 1), "3");
}
