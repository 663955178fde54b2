// PNG reader and writer: the PNG suite and corpus against ImageMagick, writer output against
// pngcheck and ImageMagick, and the mapping of colour types, background, texts and resolution.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "formats/png/png.h"
#include "imageio/imageio.h"
#include "imageio/metadata/icc.h"
#include "platform/settings.h"
#include "format_contract.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace testsupport;

namespace {

// A scratch directory that lives as long as the object. The process id keeps parallel test
// processes apart, and rand separates several objects within one process, since it is not seeded
// here and repeats its sequence from run to run.
struct PngTmp {
  fs::path dir;
  PngTmp() {
    dir = fs::temp_directory_path() / ("brimova_png_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    fs::create_directories(dir);
  }
  ~PngTmp() {
    // With an error code remove_all reports a failed deletion instead of throwing, which in a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path operator/(const std::string& n) const { return dir / n; }
};

// Returns false when the decoder set the abort flag. With preview the parameters are filled and
// the bitmap stays empty. p is written by the decoder, so the tests start each load with a new
// record unless they mean to pass settings in, such as IsNativePixelFormat.
bool LoadPng(const fs::path& f, TIEBitmap& bmp, TIOParamsVals& p, bool preview = false) {
  bool aborting = false;
  TProgressRec pr(aborting);
  TIEWideFileStream s(f, fmOpenRead | fmShareDenyWrite);
  DecodePngStream(s, bmp, p, pr, preview);
  return !aborting;
}

// p is both input and output, so it is taken by reference. The bytes come back even after an
// abort, and a caller that needs to know passes aborted.
std::vector<uint8_t> EncodeToBytes(TIEBitmap& bmp, TIOParamsVals& p, const TIEMask* mask, bool* aborted = nullptr) {
  bool aborting = false;
  TProgressRec pr(aborting);
  TMemoryStream ms;
  EncodePngStream(ms, bmp, p, pr, mask);
  if (aborted) *aborted = aborting;
  std::vector<uint8_t> out(size_t(ms.Size()));
  // Writing leaves the position at the end, so without the rewind the read would find nothing to
  // copy.
  ms.SetPosition(0);
  ms.Read(out.data(), int64_t(out.size()));
  return out;
}

bool DecodeBytes(const std::vector<uint8_t>& bytes, TIEBitmap& bmp, TIOParamsVals& p, bool preview = false) {
  bool aborting = false;
  TProgressRec pr(aborting);
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  DecodePngStream(s, bmp, p, pr, preview);
  return !aborting;
}

// ImageMagick's decode as 8-bit RGBA, or empty when it cannot read the file.
struct MagickImage {
  int w = 0, h = 0;
  // Four samples per pixel, row by row from the top. At a depth of 16 each sample takes two bytes,
  // high byte first.
  std::vector<uint8_t> rgba;
};
bool MagickDecode(const fs::path& f, MagickImage& out, int depth = 8) {
  PngTmp t;
  const fs::path raw = t / "x.rgba";
  // The colorspace setting keeps ImageMagick from applying the file's gamma.
  auto r = ts::Run("convert " + Quote(f.string() + "[0]") + " -set colorspace sRGB -endian MSB -depth " + std::to_string(depth) +
                   " -print '%w %h' rgba:" + Quote(raw.string()) + " 2>/dev/null");
  // A failed run or output that does not start with two numbers counts as unreadable; parsing the
  // size also catches a convert that exits cleanly without an image.
  if (r.exitCode != 0 || sscanf(r.output.c_str(), "%d %d", &out.w, &out.h) != 2) return false;
  out.rgba = ReadFileBytes(raw);
  // The raw file has no header, so its length is the one check on it: 32 x 32 at 16 bits must give
  // 32 * 32 * 4 * 2 = 8192 bytes.
  return out.rgba.size() == size_t(out.w) * out.h * 4 * (depth / 8);
}

// MagickDecode of many files with one `convert` per batch (its start-up costs more than a small
// file's decode): the same settings, one raw output per image, each image named by its source.
// A file that convert reports an error for, or that gives no image, counts as unreadable; one
// that a batch cannot account for is decoded alone.
std::vector<std::optional<MagickImage>> MagickDecodeAll(const std::vector<fs::path>& files) {
  // One slot per input at the same index, empty for a file that could not be read. The caller
  // relies on this to pair results with files.
  std::vector<std::optional<MagickImage>> out(files.size());
  constexpr size_t kBatch = 48;
  for (size_t b = 0; b < files.size(); b += kBatch) {
    const size_t e = std::min(files.size(), b + kBatch);
    PngTmp t;
    std::string cmd = "convert";
    for (size_t i = b; i < e; ++i) {
      cmd += ' ';
      // [0] takes the first image of a file, so each input yields at most one output.
      cmd += Quote(files[i].string() + "[0]");
    }
    // The source name is stored as a property while it is still known, then printed with the size
    // into a list, one line per image. The order of that list is the order in which the raw
    // outputs are numbered.
    cmd += " -set colorspace sRGB -set brimova:src '%i' -format '%[brimova:src] %w %h\\n' -write info:";
    cmd += Quote((t / "list.txt").string());
    // +adjoin with %d in the name writes a separate file for each image instead of one joined
    // stream.
    cmd += " -endian MSB -depth 8 +adjoin rgba:";
    cmd += Quote((t / "out-%d.rgba").string());
    // The exit code is not looked at, since one unreadable file would condemn the other images of
    // the batch. The messages and the list decide for each file.
    const auto r = ts::Run(cmd);
    std::map<std::string, std::pair<int, MagickImage>> listed;  // source -> (output index, size)
    std::ifstream list(t / "list.txt");
    std::string line;
    // k advances for lines that cannot be parsed too, so it stays equal to the number in the
    // output's file name.
    for (int k = 0; std::getline(list, line); ++k) {
      MagickImage m;
      // The line is split from the right because the path may contain spaces: in "a b.png 32 16"
      // the last space precedes the height and the one before it the width.
      const size_t h = line.rfind(' '), w = h == std::string::npos ? h : line.rfind(' ', h - 1);
      if (w == std::string::npos) continue;
      m.w = std::atoi(line.c_str() + w + 1);
      m.h = std::atoi(line.c_str() + h + 1);
      listed.emplace(line.substr(0, w), std::make_pair(k, std::move(m)));
    }
    std::istringstream errors(r.output);
    std::set<std::string> failed;
    while (std::getline(errors, line))
      if (line.find("@ error/") != std::string::npos || line.find("@ fatal") != std::string::npos)
        for (size_t i = b; i < e; ++i) {
          // ImageMagick puts a file name between a backquote and an apostrophe. Searching for the
          // name with both marks keeps a path from matching inside a longer one.
          std::string quoted(1, '`');
          quoted.append(files[i].string()).push_back('\'');
          if (line.find(quoted) != std::string::npos) failed.insert(files[i].string());
        }
    for (size_t i = b; i < e; ++i) {
      const std::string name = files[i].string();
      // An image may exist in spite of the error, for instance a partly decoded one, so the error
      // takes precedence and the slot stays empty.
      if (failed.count(name)) continue;
      auto it = listed.find(name);
      MagickImage m;
      if (it == listed.end()) {
        // Neither listed nor reported as failed, so the batch says nothing about this file and a
        // run of its own settles it.
        if (MagickDecode(files[i], m)) out[i] = std::move(m);
        continue;
      }
      m = std::move(it->second.second);
      m.rgba = ReadFileBytes(t / ("out-" + std::to_string(it->second.first) + ".rgba"));
      // A missing or truncated raw file has the wrong length and leaves the slot empty.
      if (m.rgba.size() == size_t(m.w) * m.h * 4) out[i] = std::move(m);
    }
  }
  return out;
}

// Largest channel difference between our decode and ImageMagick's (alpha when we have one).
int MaxDiff(const TIEBitmap& bmp, const MagickImage& m) {
  // Both images must have the same size, which the caller checks first: the other image is indexed
  // with this bitmap's coordinates. The result is 0 for an exact match.
  int worst = 0;
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) {
      const TRGB c = bmp.GetPixelRGB(x, y);
      const uint8_t* q = &m.rgba[(size_t(y) * m.w + x) * 4];
      const int a = bmp.HasAlphaChannel() ? bmp.AlphaChannelPtr()->ScanLine(y)[x] : 255;
      // Alpha is compared before the hidden-colour exception, so a pixel transparent on one side
      // alone still counts in full.
      if (bmp.HasAlphaChannel()) worst = std::max(worst, std::abs(a - q[3]));
      if (bmp.HasAlphaChannel() && a == 0 && q[3] == 0) continue;  // hidden colour may differ
      worst = std::max({worst, std::abs(c.r - q[0]), std::abs(c.g - q[1]), std::abs(c.b - q[2])});
    }
  return worst;
}

void SkipWithoutTools(std::initializer_list<const char*> tools) {
  for (const char* t : tools)
    if (!HaveTool(t)) GTEST_SKIP() << t << " missing";
}

}  // namespace

TEST(PngRead, SuiteAndCorpusMatchImageMagick) {
  SkipWithoutTools({"convert", "identify"});
  const auto files = CorpusFiles({".png"});
  // The lambda below needs both the directory and the first letter, so a file elsewhere in the
  // corpus whose name begins with x is treated as a normal one.
  if (files.empty()) GTEST_SKIP() << "no corpus";
  // The suite's "x" files are deliberately broken.
  auto broken = [](const fs::path& f) { return f.parent_path().filename() == "pngsuite" && f.filename().string()[0] == 'x'; };
  std::vector<fs::path> peerFiles;
  for (const auto& f : files)
    if (!broken(f)) peerFiles.push_back(f);
  const auto theirDecodes = MagickDecodeAll(peerFiles);
  // Index into theirDecodes, which has no entries for the broken files. It must advance once for
  // every other file, so the increment sits before the remaining early exits.
  size_t next = 0;
  int matched = 0, failedBoth = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    TIEBitmap bmp;
    TIOParamsVals p;
    const bool ok = LoadPng(f, bmp, p);
    if (broken(f)) {
      EXPECT_FALSE(ok);
      continue;
    }
    const std::optional<MagickImage>& theirs = theirDecodes[next++];
    if (!theirs) {
      ++failedBoth;
      continue;
    }
    if (!ok) {
      // Both may give up on a damaged file; a file ImageMagick reads cleanly must load.
      auto warn = ts::Run("identify -regard-warnings " + Quote(f.string()) + " >/dev/null 2>&1");
      EXPECT_NE(warn.exitCode, 0) << "we failed where ImageMagick did not";
      continue;
    }
    const MagickImage& m = *theirs;
    // Asserted, not just expected, because MaxDiff indexes the other image by our coordinates and
    // would run outside it if the sizes differed.
    ASSERT_EQ(bmp.Width(), m.w);
    ASSERT_EQ(bmp.Height(), m.h);
    // 16-bit samples: we keep the high byte, ImageMagick rounds.
    EXPECT_LE(MaxDiff(bmp, m), p.BitsPerSample == 16 ? 1 : 0);
    ++matched;
  }
  // A floor on the matches, so the test cannot pass by finding nearly everything unreadable.
  EXPECT_GT(matched, 150);
  std::cout << "PNG files matching ImageMagick: " << matched << ", unreadable by both: " << failedBoth << "\n";
}

TEST(PngRead, NativeGrey16AndPaletteTransparency) {
  const fs::path g16 = CorpusFile("pngsuite/basn0g16.png"), trns = CorpusFile("pngsuite/palette-8-tRNS.png");
  if (!fs::exists(g16) || !fs::exists(trns)) GTEST_SKIP() << "no pngsuite";
  TIEBitmap bmp;
  TIOParamsVals p;
  // Asks for the file's own pixel format; without it the samples would not stay at 16 bits and the
  // comparison below would lose the low byte.
  p.IsNativePixelFormat = true;
  ASSERT_TRUE(LoadPng(g16, bmp, p));
  EXPECT_EQ(bmp.PixelFormat(), ie16g);
  SkipWithoutTools({"convert"});
  MagickImage m;
  ASSERT_TRUE(MagickDecode(g16, m, 16));
  for (int x = 0; x < bmp.Width(); x += 7) {
    // memcpy reads the two bytes without assuming that the row is aligned for 16-bit access.
    uint16_t ours;
    std::memcpy(&ours, bmp.ScanLine(3) + 2 * x, 2);  // little-endian in memory
    // Four samples of two bytes make 8 bytes per pixel; the grey value is taken from the red
    // sample.
    const uint8_t* q = &m.rgba[(size_t(3) * m.w + x) * 8];
    EXPECT_EQ(ours, (q[0] << 8) | q[1]);  // ImageMagick's raw output is big-endian
  }

  TIOParamsVals p2;
  p2.IsNativePixelFormat = true;
  ASSERT_TRUE(LoadPng(trns, bmp, p2));
  ASSERT_EQ(bmp.PixelFormat(), ie8p);
  ASSERT_TRUE(bmp.HasAlphaChannel());
  MagickImage mt;
  ASSERT_TRUE(MagickDecode(trns, mt));
  int transparent = 0;
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) {
      const int a = bmp.AlphaChannelPtr()->ScanLine(y)[x];
      EXPECT_EQ(a, mt.rgba[(size_t(y) * mt.w + x) * 4 + 3]);
      // Counts the pixels that are not opaque. The check after the loop makes sure the file has
      // transparency to lose, since two fully opaque images would agree trivially.
      transparent += a < 255;
    }
  EXPECT_GT(transparent, 0);

  // Without the native flag the same file is 24-bit with alpha.
  TIOParamsVals p3;
  ASSERT_TRUE(LoadPng(trns, bmp, p3));
  EXPECT_EQ(bmp.PixelFormat(), ie24RGB);
  EXPECT_TRUE(bmp.HasAlphaChannel());
}

TEST(PngRead, BackgroundIsScaledFromTheImageDepth) {
  SkipWithoutTools({"pnmtopng", "convert"});
  PngTmp t;
  struct Case {
    const char* make;        // shell command writing PNG to $OUT
    TRGB expected;
  } cases[] = {
      // 8-bit RGB: values as they are (they used to come out black)
      {"convert -size 4x4 xc:red ppm:- | pnmtopng -background=rgb:12/34/56 > $OUT", TRGB{0x56, 0x34, 0x12}},
      // 16-bit RGB: high byte
      {"convert -size 4x4 xc:red -depth 16 ppm:- | pnmtopng -background=rgb:1234/5678/9abc > $OUT",
       TRGB{0x9a, 0x56, 0x12}},
      // 2-bit grey: level 1 of 3 is 85
      {"convert -size 4x4 xc:gray -depth 2 pgm:- | pnmtopng -background=rgb:55/55/55 > $OUT", TRGB{85, 85, 85}},
      // palette: the entry's colour
      {"convert -size 4x4 xc:blue xc:yellow +append -depth 8 ppm:- | pnmtopng -background=rgb:ff/ff/00 > $OUT",
       TRGB{0, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make);
    const fs::path out = t / "bg.png";
    // OUT is set in the same shell command, so each case can name its output as $OUT while the
    // path stays quoted.
    ASSERT_EQ(ts::Run(std::string("OUT=") + Quote(out.string()) + "; " + c.make).exitCode, 0);
    TIEBitmap bmp;
    TIOParamsVals p;
    ASSERT_TRUE(LoadPng(out, bmp, p, true));
    // TRGB lists blue first: a background given as rgb:12/34/56 is red 0x12, green 0x34, blue 0x56
    // and so is expected as {0x56, 0x34, 0x12}.
    EXPECT_EQ(p.PNG_Background, c.expected);
  }
}

TEST(PngRead, ParametersTextsAndResolution) {
  SkipWithoutTools({"pnmtopng", "convert"});
  PngTmp t;
  const fs::path kv = t / "kv.txt", out = t / "t.png";
  // The byte E9 is é in Latin-1, the encoding of tEXt; the values are expected below in UTF-8, as
  // C3 A9. The stream is a temporary, so the file is closed before pnmtopng reads it.
  std::ofstream(kv) << "Title Caf\xe9\nAuthor someone\n";
  // The unit 1 in -size means pixels per metre: 11811 * 0.0254 = 299.9994, which must be reported
  // as 300 dpi and not cut to 299.
  ASSERT_EQ(ts::Run("convert -size 5x3 xc:green ppm:- | pnmtopng -interlace -size '11811 11811 1' -text " + Quote(kv.string()) +
                " > " + Quote(out.string()))
                .exitCode,
            0);
  TIEBitmap bmp;
  TIOParamsVals p;
  ASSERT_TRUE(LoadPng(out, bmp, p, true));
  EXPECT_TRUE(bmp.IsEmpty());  // parameters only
  EXPECT_EQ(p.Width, 5);
  EXPECT_EQ(p.Height, 3);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_TRUE(p.PNG_Interlaced);
  EXPECT_EQ(p.PNG_TextKeys, (std::vector<std::string>{"Title", "Author"}));
  EXPECT_EQ(p.PNG_TextValues, (std::vector<std::string>{"Caf\xc3\xa9", "someone"}));

  // No pHYs: the global default.
  ASSERT_EQ(ts::Run("convert -size 2x2 xc:green ppm:- | pnmtopng > " + Quote(out.string())).exitCode, 0);
  IEGlobalSettings().DefaultDPIX = 123;
  TIOParamsVals p2;
  const bool ok = LoadPng(out, bmp, p2, true);
  // Restored before the assertion, which would leave the test on failure and pass the changed
  // default on to later tests.
  IEGlobalSettings().DefaultDPIX = 300;
  ASSERT_TRUE(ok);
  EXPECT_EQ(p2.DpiX(), 123);
}

TEST(PngRead, DamagedInputAborts) {
  const fs::path good = CorpusFile("pngsuite/rgb-8-sRGB.png");
  if (!fs::exists(good)) GTEST_SKIP() << "no pngsuite";
  const auto bytes = ReadFileBytes(good);
  auto aborts = [](const std::vector<uint8_t>& b) {
    TIEBitmap bmp;
    TIOParamsVals p;
    return !DecodeBytes(b, bmp, p);
  };
  // Signature start only.
  std::vector<uint8_t> sig = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_TRUE(aborts(sig));
  {
    TIEMemStream s(sig.data(), int64_t(sig.size()));
    EXPECT_TRUE(IsPngStream(s));
    // Detection must not consume bytes, since the same stream is decoded afterwards.
    EXPECT_EQ(s.Position(), 0);
  }
  // Cut inside the image data and inside the header.
  for (size_t cut : {bytes.size() / 2, size_t(20), bytes.size() - 13}) {
    // Byte 20 lies in the IHDR chunk just after the width (8 signature, 4 length, 4 type, 4
    // width). The closing IEND chunk takes 12 bytes, so cutting 13 from a file that ends with it
    // also damages the chunk before.
    SCOPED_TRACE(cut);
    EXPECT_TRUE(aborts(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut))));
  }
}

TEST(PngRead, DecompressionBombStopsAtTheAllocationLimit) {
  // 60000 x 60000 RGB of zeros compresses to a few MB; decoding would need 10 GB.
  SkipWithoutTools({"convert"});
  // A small valid file serves as the carrier: its pixel data stays that of 64 x 64 while the
  // header claims far more.
  TIEBitmap src(64, 64, ie24RGB);
  TIOParamsVals wp;
  wp.SamplesPerPixel = 3;
  auto bytes = EncodeToBytes(src, wp, nullptr);
  // Patch the IHDR size (and its CRC) to claim a huge image.
  auto put32 = [&](size_t at, uint32_t v) {
    // PNG stores numbers with the high byte first.
    bytes[at] = uint8_t(v >> 24), bytes[at + 1] = uint8_t(v >> 16), bytes[at + 2] = uint8_t(v >> 8), bytes[at + 3] = uint8_t(v);
  };
  // The width starts at 16, after the 8-byte signature and the chunk's length and type; the height
  // follows at 20.
  put32(16, 60000);
  put32(20, 60000);
  uint32_t crc = 0xFFFFFFFFu;
  // The CRC covers the chunk type and its 13 data bytes, 12 to 28, but not the length. It is
  // stored right behind them at 29.
  for (size_t i = 12; i < 29; ++i) {
    crc ^= bytes[i];
    // One bit of the reflected CRC-32. 0 - (crc & 1) is all ones when the low bit is set and 0
    // otherwise, so the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  // The inverted remainder is what PNG stores. With the old CRC the file would be refused as
  // corrupt and the size limit would not be reached.
  put32(29, ~crc);
  TIEBitmap bmp;
  TIOParamsVals p;
  EXPECT_FALSE(DecodeBytes(bytes, bmp, p));
  TIOParamsVals pp;
  EXPECT_TRUE(DecodeBytes(bytes, bmp, pp, true));  // the header alone is fine
  EXPECT_EQ(pp.Width, 60000);
}

namespace {

// Both multipliers are odd, so up to 256 x 256 no two pixels share the same red and blue pair even
// though the products wrap. A 19 x 11 image therefore has exactly 209 colours.
TIEBitmap MakeColourImage(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 13), uint8_t(y * 29), uint8_t((x ^ y) * 7)};
  return b;
}

}  // namespace

TEST(PngWrite, ColourTypesFollowThePixelFormatAndReadBackInPeers) {
  SkipWithoutTools({"pngcheck", "convert"});
  PngTmp t;
  const int W = 19, H = 11;

  // 209 colours fit a 256-entry palette, which is why the palette cases below can demand exact
  // colours and not merely close ones.
  TIEBitmap rgb = MakeColourImage(W, H);
  TIEBitmap grey(W, H, ie8g), grey16(W, H, ie16g), mono(W, H, ie1g), pal(W, H, ie8p), rgb48(W, H, ie48RGB);
  // What a 1-bit palette file loads as (two colours in 24 bits), and black and white in 24 bits.
  TIEBitmap twoColours(W, H, ie24RGB), blackWhite(W, H, ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      grey.ScanLine(y)[x] = uint8_t(x * 10 + y);
      const uint16_t v = uint16_t(x * 3000 + y * 7 + 1);  // low byte matters
      std::memcpy(grey16.ScanLine(y) + 2 * x, &v, 2);
      mono.SetPixels_ie1g(x, y, (x + y) % 3 == 0);
      // Indexes 0 to 2 in diagonal stripes. Written out as if they were grey levels, they would
      // come back nearly black.
      pal.ScanLine(y)[x] = uint8_t((x + y) % 3);
      reinterpret_cast<TRGB*>(twoColours.ScanLine(y))[x] = (x + y) % 3 == 0 ? TRGB{255, 0, 0} : TRGB{0, 0, 255};
      reinterpret_cast<TRGB*>(blackWhite.ScanLine(y))[x] = (x + y) % 3 == 0 ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
      reinterpret_cast<TRGB48*>(rgb48.ScanLine(y))[x] = TRGB48{uint16_t(x * 3001), uint16_t(y * 5003), 0x1234};
    }
  // A grey palette that is not a ramp: indexes must be mapped to their grey.
  pal.SetPaletteUsed(3);
  // Index 0 stands for 200, 1 for 10 and 2 for 90, so neither the order nor the spacing matches a
  // grey ramp.
  const TRGB greys[3] = {{200, 200, 200}, {10, 10, 10}, {90, 90, 90}};
  pal.SetPalette(greys, 3);

  TIEMask binary, partial, opaque;
  binary.Allocate(W, H, 255);
  partial.Allocate(W, H, 255);
  opaque.Allocate(W, H, 255);
  // binary gets one fully transparent row and is opaque elsewhere, so a palette can carry it.
  // partial gets a row running from 0 to 180, which the palette case answers with a switch to RGB
  // with alpha.
  for (int x = 0; x < W; ++x) binary.SetPixel(x, 2, 0), partial.SetPixel(x, 3, uint8_t(x * 10));

  struct Case {
    const char* name;
    TIEBitmap* bmp;
    // Samples per pixel and bits per sample as requested. The file may differ: a colour image
    // asked for with one sample becomes a palette file.
    int spp, bps;
    const TIEMask* mask;
    // An opaque mask is expected to add no alpha channel, so that case names plain RGB.
    const char* pngcheckType;  // in pngcheck -v's IHDR line
    int magickDepth;
  } cases[] = {
      {"rgb", &rgb, 3, 8, nullptr, "24-bit RGB", 8},
      {"rgb opaque mask", &rgb, 3, 8, &opaque, "24-bit RGB,", 8},
      {"rgba partial", &rgb, 3, 8, &partial, "32-bit RGB+alpha", 8},
      {"palette", &rgb, 1, 8, nullptr, "8-bit palette", 8},
      {"palette binary alpha", &rgb, 1, 8, &binary, "8-bit palette", 8},
      {"palette partial alpha", &rgb, 1, 8, &partial, "32-bit RGB+alpha", 8},
      {"colour at 16 bits per sample, one sample", &rgb, 1, 16, nullptr, "8-bit palette", 8},
      {"grey", &grey, 1, 8, nullptr, "8-bit grayscale", 8},
      {"grey 16", &grey16, 1, 16, nullptr, "16-bit grayscale", 16},
      {"grey palette", &pal, 1, 8, nullptr, "8-bit grayscale", 8},
      {"mono", &mono, 1, 1, nullptr, "1-bit grayscale", 8},
      {"two colours at 1 bit", &twoColours, 1, 1, nullptr, "1-bit palette", 8},
      {"black and white at 1 bit", &blackWhite, 1, 1, nullptr, "1-bit grayscale", 8},
      {"grey as colour", &grey, 3, 8, nullptr, "24-bit RGB", 8},
      {"rgb48", &rgb48, 3, 16, nullptr, "48-bit RGB", 16},
      {"rgb48 alpha", &rgb48, 3, 16, &partial, "64-bit RGB+alpha", 16},
  };
  for (bool interlaced : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (interlaced ? " interlaced" : ""));
      TIOParamsVals p;
      p.SamplesPerPixel = c.spp;
      p.BitsPerSample = c.bps;
      p.PNG_Interlaced = interlaced;
      p.PNG_Filter = ioPNG_FILTER_ALL;
      const auto bytes = EncodeToBytes(*c.bmp, p, c.mask);
      const fs::path f = t / "w.png";
      WriteFileBytes(f, bytes);
      auto chk = ts::Run("pngcheck -v " + Quote(f.string()));
      EXPECT_EQ(chk.exitCode, 0) << chk.output;
      EXPECT_NE(chk.output.find(c.pngcheckType), std::string::npos) << chk.output;
      // "non-interlaced" contains "interlaced", so finding the short word is not enough; the file
      // counts as interlaced when the long form is absent as well.
      EXPECT_EQ(chk.output.find("interlaced") != std::string::npos && chk.output.find("non-interlaced") == std::string::npos,
                interlaced)
          << chk.output;

      MagickImage m;
      ASSERT_TRUE(MagickDecode(f, m, c.magickDepth));
      const int bpc = c.magickDepth / 8;
      // One sample from the raw output. With 2 bytes per sample, x 2, y 1 and channel 3 it starts
      // at ((1 * 19 + 2) * 4 + 3) * 2 = 174, high byte first.
      auto theirs = [&](int x, int y, int ch) {
        const uint8_t* q = &m.rgba[((size_t(y) * W + x) * 4 + ch) * bpc];
        return bpc == 2 ? (q[0] << 8) | q[1] : q[0];
      };
      // Mismatches are counted and reported once per case, so a wrong image does not print a
      // message for each pixel.
      int bad = 0;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          int r, g, b;
          // The 16-bit formats are read from the rows directly, because TRGB holds 8 bits per
          // channel and would hide an error in the low byte.
          if (c.bmp->PixelFormat() == ie16g) {
            uint16_t v;
            std::memcpy(&v, c.bmp->ScanLine(y) + 2 * x, 2);
            r = g = b = v;
          } else if (c.bmp->PixelFormat() == ie48RGB) {
            const TRGB48 v = reinterpret_cast<const TRGB48*>(c.bmp->ScanLine(y))[x];
            r = v.r, g = v.g, b = v.b;
          } else {
            const TRGB v = c.bmp->GetPixelRGB(x, y);
            r = v.r, g = v.g, b = v.b;
          }
          // Masks have 8 bits; for a 16-bit file the value is spread by 257, which maps 255 to
          // 65535 and 10 to 2570 (0x0A0A).
          const int a = c.mask ? c.mask->GetPixel(x, y) * (bpc == 2 ? 257 : 1) : (bpc == 2 ? 65535 : 255);
          if (theirs(x, y, 3) != a) ++bad;
          // Under alpha 0 the colour is invisible and may differ, but alpha itself has been
          // checked by then.
          if (a == 0) continue;
          if (theirs(x, y, 0) != r || theirs(x, y, 1) != g || theirs(x, y, 2) != b) ++bad;
        }
      EXPECT_EQ(bad, 0);
    }
}

TEST(PngWrite, TextsBackgroundAndResolution) {
  SkipWithoutTools({"pngcheck"});
  PngTmp t;
  TIEBitmap bmp = MakeColourImage(8, 8);
  TIOParamsVals p;
  p.SamplesPerPixel = 3;
  p.BitsPerSample = 8;
  p.SetDpi(300);
  // Blue first, so this is red 0x10, green 0x20, blue 0x30, and pngcheck must print them in that
  // order.
  p.PNG_Background = TRGB{0x30, 0x20, 0x10};
  // Three keys, two values: two chunks. A key libpng would refuse is tidied, not fatal.
  p.PNG_TextKeys = {"Title", "  bad\x01key  ", "Orphan"};
  p.PNG_TextValues = {"Caf\xc3\xa9", "v2"};
  const auto bytes = EncodeToBytes(bmp, p, nullptr);
  const fs::path f = t / "t.png";
  WriteFileBytes(f, bytes);
  auto chk = ts::Run("pngcheck -vt " + Quote(f.string()));
  EXPECT_EQ(chk.exitCode, 0) << chk.output;
  // 300 dpi is 300 / 0.0254 = 11811.02 pixels per metre, rounded to a whole number in the file.
  EXPECT_NE(chk.output.find("11811x11811 pixels/meter (300 dpi)"), std::string::npos) << chk.output;
  EXPECT_NE(chk.output.find("red = 0x0010, green = 0x0020, blue = 0x0030"), std::string::npos) << chk.output;
  EXPECT_EQ(chk.output.find("Orphan"), std::string::npos);

  TIEBitmap back;
  TIOParamsVals q;
  ASSERT_TRUE(DecodeBytes(bytes, back, q));
  // The control character inside the key has become a space and the outer spaces are gone.
  EXPECT_EQ(q.PNG_TextKeys, (std::vector<std::string>{"Title", "bad key"}));
  EXPECT_EQ(q.PNG_TextValues, (std::vector<std::string>{"Caf\xc3\xa9", "v2"}));
  EXPECT_EQ(q.PNG_Background, p.PNG_Background);
  EXPECT_EQ(q.DpiX(), 300);

  // Grey and palette backgrounds round-trip too (nearest palette entry, grey by luminance).
  for (int spp : {1}) {
    TIEBitmap g(4, 4, ie8g);
    TIOParamsVals gp;
    gp.SamplesPerPixel = spp;
    gp.BitsPerSample = 8;
    // An equal-channel colour, so the conversion to grey by luminance leaves it at 77 and the
    // round trip is exact.
    gp.PNG_Background = TRGB{77, 77, 77};
    TIOParamsVals gq;
    ASSERT_TRUE(DecodeBytes(EncodeToBytes(g, gp, nullptr), back, gq, true));
    EXPECT_EQ(gq.PNG_Background, gp.PNG_Background);

    TIEBitmap c = MakeColourImage(4, 4);
    TIOParamsVals cp;
    cp.SamplesPerPixel = 1;
    cp.BitsPerSample = 8;
    // The background is the colour of one of the 16 pixels, so the palette contains it and the
    // nearest entry is the colour itself.
    cp.PNG_Background = c.Pixels_ie24RGB(2, 3);
    TIOParamsVals cq;
    ASSERT_TRUE(DecodeBytes(EncodeToBytes(c, cp, nullptr), back, cq, true));
    EXPECT_EQ(cq.PNG_Background, cp.PNG_Background);
  }
}

TEST(PngWrite, ShortWriteSetsAborting) {
  class Tight : public TMemoryStream {
  public:
    // Refuses any block that would take the stream past 100 bytes and reports 0 bytes written. The
    // signature and the IHDR chunk (8 + 25 bytes) still fit, so the failure comes in the middle of
    // the file.
    int64_t Write(const void* b, int64_t n) override { return Size() + n > 100 ? 0 : TMemoryStream::Write(b, n); }
  } s;
  TIEBitmap bmp = MakeColourImage(64, 64);
  TIOParamsVals p;
  p.SamplesPerPixel = 3;
  bool aborting = false;
  TProgressRec pr(aborting);
  // The call has to return normally and report the failure through the flag; an escaping exception
  // would fail the test.
  EncodePngStream(s, bmp, p, pr, nullptr);
  EXPECT_TRUE(aborting);
}

TEST(PngModule, Contract) {
  // The last number is the difference allowed per channel; these formats must come back exactly.
  formatcontract::CheckFormatContract({ioPNG, ".png", {ie1g, ie8g, ie8p, ie16g, ie24RGB}, 0});
  // 16-bit colour loads as 8-bit by the samples' high bytes, where the contract's own conversion
  // rounds: one level apart at most.
  formatcontract::CheckFormatContract({ioPNG, ".png", {ie48RGB}, 1});
}

TEST(PngModule, FrontEndKeepsAlphaTextsAndBackground) {
  PngTmp t;
  TIEBitmap src = MakeColourImage(9, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x) src.AlphaChannel().ScanLine(y)[x] = uint8_t(x * 30);
  {
    // The saving object is confined to this block, so what is checked later can come from the
    // files alone.
    TImageIO io;
    io.IEBitmap()->Assign(src);
    io.Params().PNG_TextKeys = {"Title"};
    io.Params().PNG_TextValues = {"v"};
    io.Params().PNG_Background = TRGB{10, 20, 30};
    io.SaveToFile(t / "a.png");
    ASSERT_FALSE(io.Aborting);
  }
  // Detected by content under a name that says nothing.
  fs::copy_file(t / "a.png", t / "a.dat");
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(t / "a.dat"));
  EXPECT_EQ(io.Params().FileType, ioPNG);
  ASSERT_TRUE(io.IEBitmap()->HasAlphaChannel());
  // Alpha was set to x * 30, so column 8 holds 240.
  EXPECT_EQ(io.IEBitmap()->AlphaChannelPtr()->ScanLine(4)[8], 240);
  EXPECT_EQ(io.IEBitmap()->GetPixelRGB(3, 2), src.GetPixelRGB(3, 2));
  EXPECT_EQ(io.Background(), (TRGB{10, 20, 30}));
  TImageIO params;
  params.ParamsFromFile(t / "a.png");  // the parameters-only read wants content and extension to agree
  EXPECT_EQ(params.Params().PNG_TextKeys, (std::vector<std::string>{"Title"}));
  EXPECT_EQ(params.Params().PNG_Background, (TRGB{10, 20, 30}));
}

TEST(PngText, InternationalTextsReadInFullAndWrittenBack) {
  // exiftool writes these values as iTXt.
  SkipWithoutTools({"exiftool", "pngcheck"});
  PngTmp t;
  const fs::path f = t / "t.png";
  TIEBitmap bmp = MakeColourImage(4, 4);
  TIOParamsVals p;
  p.SamplesPerPixel = 3;
  p.BitsPerSample = 8;
  WriteFileBytes(f, EncodeToBytes(bmp, p, nullptr));
  // The Title bytes spell ü, ß and the euro sign in UTF-8. The euro sign has no place in Latin-1,
  // so this text cannot be held by a tEXt chunk.
  auto r = ts::Run("exiftool -q -overwrite_original '-PNG:Title=Gr\xc3\xbc\xc3\x9f\xe2\x82\xac' "
                   "'-PNG:Author=Caf\xc3\xa9 owner' " + Quote(f.string()) + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto chk = ts::Run("pngcheck -vt " + Quote(f.string()));
  // Makes sure that exiftool did write iTXt; otherwise the rest would pass without having tested
  // that kind of chunk.
  ASSERT_NE(chk.output.find("iTXt"), std::string::npos) << chk.output;

  TIEBitmap back;
  TIOParamsVals q;
  ASSERT_TRUE(LoadPng(f, back, q, true));
  // Looked up by key because the order of the chunks is exiftool's choice. Keys and values are
  // parallel lists with matching indexes.
  std::map<std::string, std::string> texts;
  for (size_t i = 0; i < q.PNG_TextKeys.size(); ++i) texts[q.PNG_TextKeys[i]] = q.PNG_TextValues[i];
  EXPECT_EQ(texts["Title"], "Gr\xc3\xbc\xc3\x9f\xe2\x82\xac");
  EXPECT_EQ(texts["Author"], "Caf\xc3\xa9 owner");

  // Saved again: what Latin-1 cannot hold goes out as iTXt, unchanged.
  const fs::path g = t / "again.png";
  // The parameters-only load leaves back empty, so the original pixels are saved together with the
  // texts that were read.
  WriteFileBytes(g, EncodeToBytes(back.IsEmpty() ? bmp : back, q, nullptr));
  auto e = ts::Run("exiftool -q -s3 -PNG:Title -PNG:Author " + Quote(g.string()));
  // -s3 prints bare values, one per line, with Title before Author as requested.
  EXPECT_EQ(e.output, "Gr\xc3\xbc\xc3\x9f\xe2\x82\xac\nCaf\xc3\xa9 owner\n");
}

TEST(PngWrite, ProfileXmpAndExifOfTheRecordAreWrittenAndReadBack) {
  SkipWithoutTools({"exiftool", "pngcheck"});
  PngTmp t;
  for (const bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    TIEBitmap bmp = grey ? TIEBitmap(6, 4, ie8g) : MakeColourImage(6, 4);
    TIOParamsVals p;
    p.SamplesPerPixel = grey ? 1 : 3;
    p.BitsPerSample = 8;
    // A profile of the wrong colour space for the file is left out rather than failing the save.
    p.InputICCProfile().Assign_AdobeRGB1998();
    p.SetDpi(150);
    p.SetXMP_Info("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                  "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/png"
                  "</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>");
    // The flag marks the record as having EXIF data; the fields after it supply the content.
    p.EXIF_HasEXIFData = true;
    p.EXIF_Artist = "Someone";
    p.EXIF_Make = "Maker";
    const fs::path f = t / (grey ? "g.png" : "c.png");
    WriteFileBytes(f, EncodeToBytes(bmp, p, nullptr));

    auto chk = ts::Run("pngcheck -vt " + Quote(f.string()));
    EXPECT_EQ(chk.exitCode, 0) << chk.output;
    EXPECT_EQ(chk.output.find("iCCP") != std::string::npos, !grey) << chk.output;
    EXPECT_NE(chk.output.find("eXIf"), std::string::npos) << chk.output;
    EXPECT_NE(chk.output.find("XML:com.adobe.xmp"), std::string::npos) << chk.output;
    // -G1 and -s fix the group prefix and the column widths that the search for Artist relies on.
    // Requesting -warning as well makes exiftool print its complaints, which the last check
    // requires to be absent.
    auto e = ts::Run("exiftool -a -G1 -s -warning -Artist -Make -XMP-dc:Format -ProfileDescription " +
                     Quote(f.string()));
    EXPECT_NE(e.output.find("[IFD0]          Artist                          : Someone"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("Maker"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("image/png"), std::string::npos) << e.output;
    EXPECT_EQ(e.output.find("ProfileDescription") != std::string::npos, !grey) << e.output;
    EXPECT_EQ(e.output.find("Warning"), std::string::npos) << e.output;

    TIEBitmap back;
    TIOParamsVals q;
    ASSERT_TRUE(LoadPng(f, back, q));
    EXPECT_TRUE(q.EXIF_HasEXIFData);
    EXPECT_EQ(q.EXIF_Artist, "Someone");
    EXPECT_EQ(q.XMP_Info(), p.XMP_Info());
    EXPECT_TRUE(q.PNG_TextKeys.empty());  // the packet is not a text chunk of the record
    // The profile's presence is tested first, and its length is compared just for a file that has
    // one. For the grey file the whole condition must be false.
    EXPECT_EQ(q.HasInputICCProfile() && q.InputICCProfile().RawLength() == p.InputICCProfile().RawLength(), !grey);
    EXPECT_EQ(q.DpiX(), p.DpiX());  // pHYs, not the EXIF block, gives the resolution
  }
}
