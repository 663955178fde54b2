// The HD Photo, JPEG 2000 and PSD writers over one table of sources (photo, grey, bilevel,
// palette, RGBA, 16-bit grey, odd sizes), each file decoded by a peer (JxrDecApp, opj_decompress,
// ImageMagick) and compared pixel for pixel with the source, alpha included; grey sources must
// come out as one-channel files. Encapsulated PostScript is checked with Ghostscript's EPS crop.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <tuple>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// A PAM/PNM of any depth: samples as ints, with the file's maxval.
struct TPeerImage {
  int w = 0, h = 0, ch = 0, maxval = 0;
  std::vector<int> v;
};

bool ReadAnyPam(const fs::path& p, TPeerImage& img) {
  std::ifstream in(p, std::ios::binary);
  std::string magic, t;
  if (!(in >> magic)) return false;
  if (magic == "P7") {
    while (in >> t && t != "ENDHDR") {
      std::string v;
      in >> v;
      if (t == "WIDTH") img.w = std::stoi(v);
      else if (t == "HEIGHT") img.h = std::stoi(v);
      else if (t == "DEPTH") img.ch = std::stoi(v);
      else if (t == "MAXVAL") img.maxval = std::stoi(v);
    }
  } else if (magic == "P5" || magic == "P6") {
    in >> img.w >> img.h >> img.maxval;
    img.ch = magic == "P5" ? 1 : 3;
  } else {
    return false;
  }
  in.get();
  if (img.w <= 0 || img.h <= 0 || img.ch <= 0 || img.maxval <= 0) return false;
  const size_t n = size_t(img.w) * size_t(img.h) * size_t(img.ch);
  const int bytes = img.maxval > 255 ? 2 : 1;
  std::vector<unsigned char> raw(n * size_t(bytes));
  in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
  if (size_t(in.gcount()) != raw.size()) return false;
  img.v.resize(n);
  for (size_t i = 0; i < n; ++i) img.v[i] = bytes == 2 ? raw[2 * i] << 8 | raw[2 * i + 1] : raw[i];
  return true;
}

// The source as the peers should give it back: R, G, B, A per pixel at `depth` bits.
std::vector<int> ExpectedRgba(const TIEBitmap& b, int& depth) {
  depth = b.PixelFormat() == ie16g ? 16 : 8;
  std::vector<int> out;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.ScanLine(y);
    const uint8_t* a = b.HasAlphaChannel() ? b.AlphaChannelPtr()->ScanLine(y) : nullptr;
    for (int x = 0; x < b.Width(); ++x) {
      int c[3];
      switch (b.PixelFormat()) {
        case ie1g: c[0] = c[1] = c[2] = (r[x >> 3] >> (7 - (x & 7)) & 1) ? 255 : 0; break;
        case ie16g: c[0] = c[1] = c[2] = r[2 * x] | r[2 * x + 1] << 8; break;
        case ie8p: {
          const TRGB& p = b.Palette()[r[x]];
          c[0] = p.r, c[1] = p.g, c[2] = p.b;
          break;
        }
        default: c[0] = r[3 * x + 2], c[1] = r[3 * x + 1], c[2] = r[3 * x]; break;
      }
      out.insert(out.end(), {c[0], c[1], c[2], a ? a[x] : (1 << depth) - 1});
    }
  }
  return out;
}

// The peer's samples as R, G, B, A at `depth` bits (grey spread, missing alpha opaque).
std::vector<int> PeerRgba(const TPeerImage& img, int depth) {
  const int top = (1 << depth) - 1;
  auto scale = [&](int v) { return img.maxval == top ? v : int((int64_t(v) * top + img.maxval / 2) / img.maxval); };
  std::vector<int> out;
  for (size_t i = 0; i < img.v.size(); i += size_t(img.ch)) {
    const int* p = img.v.data() + i;
    const bool grey = img.ch <= 2;
    const int r = scale(p[0]), g = grey ? r : scale(p[1]), b = grey ? r : scale(p[2]);
    const int a = img.ch == 2 || img.ch == 4 ? scale(p[img.ch - 1]) : top;
    out.insert(out.end(), {r, g, b, a});
  }
  return out;
}

TIEBitmap Photo(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b.ScanLine(y) + 3 * x;
      p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(y * 13), p[2] = uint8_t(200 - x * 3 + y * 5);
    }
  return b;
}

struct TSource {
  const char* name;
  TIEBitmap bmp;
  int samples;  // what the record says the source had (1: grey)
  bool grey;    // the file must hold one channel
};

std::vector<TSource> Sources() {
  std::vector<TSource> s;
  s.push_back({"photo", Photo(33, 17), 3, false});
  TIEBitmap grey(33, 17, ie24RGB);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x) std::memset(grey.ScanLine(y) + 3 * x, (x * 9 + y * 3) & 255, 3);
  s.push_back({"grey", std::move(grey), 1, true});
  TIEBitmap bw(33, 17, ie1g);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x)
      if ((x / 3 + y) % 2) bw.ScanLine(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
  s.push_back({"bilevel", std::move(bw), 1, true});
  TIEBitmap pal(33, 17, ie8p);
  const TRGB colours[4] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {40, 90, 160}};
  pal.SetPalette(colours, 4);
  pal.SetPaletteUsed(4);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x) pal.ScanLine(y)[x] = uint8_t((x + y) % 4);
  s.push_back({"palette", std::move(pal), 1, false});
  TIEBitmap rgba = Photo(33, 17);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x) rgba.AlphaChannel().ScanLine(y)[x] = uint8_t(x * 7 + y);
  s.push_back({"rgba", std::move(rgba), 4, false});
  TIEBitmap g16(33, 17, ie16g);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x) reinterpret_cast<uint16_t*>(g16.ScanLine(y))[x] = uint16_t(x * 1999 + y * 37);
  s.push_back({"grey16", std::move(g16), 1, true});
  s.push_back({"one", Photo(1, 1), 3, false});
  s.push_back({"wide", Photo(4001, 3), 3, false});
  return s;
}

struct TWriter {
  const char* ext;
  const char* peer;  // shell command with IN and OUT (a PAM)
  const char* unread = "";  // a source whose file the peer cannot read at all
};
// ImageMagick 6 rejects every indexed-colour PSD ("improper image header"), its own included.
// PSD: the last image is the merged one, or the layer that carries a transparent image (the
// merged copy of such an image is read by ImageMagick as matted against white).
const TWriter kWriters[] = {
    {"jxr", "JxrDecApp -i IN -o IN.tif >/dev/null && convert IN.tif pam:OUT"},
    {"jp2", "opj_decompress -i IN -o IN.png >/dev/null && convert IN.png pam:OUT"},
    {"psd", "convert IN[-1] pam:OUT", "palette"},
};

}  // namespace

TEST(WritersAgainstPeers, LosslessFilesDecodeExactlyAndGreyStaysGrey) {
  for (const char* t : {"JxrDecApp", "opj_decompress", "convert"})
    if (!HaveTool(t)) GTEST_SKIP() << t << " missing";
  TempDir dir;
  const std::vector<TSource> sources = Sources();
  // Every file first, then one shell for all the peers' decodes.
  std::string script;
  for (const TWriter& w : kWriters)
    for (const TSource& s : sources) {
      if (std::string(s.name) == w.unread) continue;
      TImageIO io;
      io.IEBitmap()->Assign(s.bmp);
      io.Params().SamplesPerPixel = s.samples;
      io.Params().BitsPerSample = s.bmp.PixelFormat() == ie16g ? 16 : s.bmp.PixelFormat() == ie1g ? 1 : 8;
      io.Params().HDP_Lossless = true;
      io.Params().J2000_Rate = 1;
      const fs::path f = dir / (std::string(s.name) + "." + w.ext);
      io.SaveToFile(f);
      ASSERT_FALSE(io.Aborting) << f;
      std::string cmd = w.peer;
      for (auto [key, val] : {std::pair<std::string, std::string>{"IN", Quote(f.string())},
                              {"OUT", Quote(f.string() + ".pam")}})
        for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), val);
      script += cmd + " || echo FAILED " + f.filename().string() + "; ";
    }
  const CommandResult r = testsupport::Run(script);
  EXPECT_EQ(r.output.find("FAILED"), std::string::npos) << r.output;

  for (const TWriter& w : kWriters)
    for (const TSource& s : sources) {
      if (std::string(s.name) == w.unread) continue;
      const fs::path f = dir / (std::string(s.name) + "." + w.ext);
      SCOPED_TRACE(f.filename().string());
      TPeerImage peer;
      ASSERT_TRUE(ReadAnyPam(f.string() + ".pam", peer));
      ASSERT_EQ(peer.w, s.bmp.Width());
      ASSERT_EQ(peer.h, s.bmp.Height());
      int depth = 8;
      const std::vector<int> want = ExpectedRgba(s.bmp, depth);
      const std::vector<int> got = PeerRgba(peer, depth);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "pixel " << i / 4 << " channel " << i % 4;
      // The file's own layout, as our reader sees it without conversion.
      TImageIO back;
      back.Params().IsNativePixelFormat = true;
      ASSERT_TRUE(back.LoadFromFile(f));
      const TIEPixelFormat pf = back.IEBitmap()->PixelFormat();
      EXPECT_EQ(pf == ie1g || pf == ie8g || pf == ie16g, s.grey) << int(pf);
    }
}

// The layered file has no peer: a grey source comes back from it as grey, sample for sample.
TEST(WritersAgainstPeers, LayeredFileKeepsGreySourcesGrey) {
  TempDir dir;
  const TSource grey = std::move(Sources()[1]);
  TImageIO io;
  io.IEBitmap()->Assign(grey.bmp);
  io.Params().SamplesPerPixel = 1;
  io.SaveToFile(dir / "g.lyr");
  ASSERT_FALSE(io.Aborting);
  TImageIO back;
  back.Params().IsNativePixelFormat = true;
  ASSERT_TRUE(back.LoadFromFile(dir / "g.lyr"));
  ASSERT_EQ(back.IEBitmap()->PixelFormat(), ie8g);
  for (int y = 0; y < grey.bmp.Height(); ++y)
    for (int x = 0; x < grey.bmp.Width(); ++x)
      ASSERT_EQ(back.IEBitmap()->ScanLine(y)[x], grey.bmp.ScanLine(y)[3 * x]) << x << "," << y;
}

TEST(WritersAgainstPeers, EpsBoundingBoxIsTheImage) {
  if (!HaveTool("gs")) GTEST_SKIP() << "Ghostscript missing";
  TempDir dir;
  // Left half red, right half blue, on the default A4 paper: drawn 595 x 396 at the top.
  TImageIO io;
  io.IEBitmap()->Allocate(300, 200, ie24RGB);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) {
      uint8_t* p = io.IEBitmap()->ScanLine(y) + 3 * x;
      p[0] = x < 150 ? 0 : 255, p[1] = 0, p[2] = x < 150 ? 255 : 0;
    }
  const fs::path eps = dir / "img.eps";
  io.SaveToFile(eps);
  ASSERT_FALSE(io.Aborting);
  const std::vector<uint8_t> bytes = ReadFileBytes(eps);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.rfind("%!PS-Adobe-3.0 EPSF-3.0\r\n", 0), 0u);
  EXPECT_NE(text.find("\r\n%%BoundingBox: 0 446 595 842\r\n%%HiResBoundingBox: 0 446 595 842\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n%%Pages: 1 "), std::string::npos);

  const fs::path ppm = dir / "crop.ppm";
  const CommandResult r = testsupport::Run("gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=ppmraw -sOutputFile=" +
                              Quote(ppm.string()) + " " + Quote(eps.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  Pnm page;
  ASSERT_TRUE(ReadPnm(ppm, page));
  EXPECT_EQ(page.width, 595);
  EXPECT_EQ(page.height, 396);
  // The crop holds the image alone: red and blue reach its corners, no white margin.
  auto at = [&](int x, int y) { return page.data.data() + (size_t(y) * size_t(page.width) + size_t(x)) * 3; };
  for (auto [x, y, red] : {std::tuple{1, 1, true}, {1, 394, true}, {593, 1, false}, {593, 394, false}}) {
    const uint8_t* p = at(x, y);
    EXPECT_EQ(p[0], red ? 255 : 0) << x << "," << y;
    EXPECT_EQ(p[2], red ? 0 : 255) << x << "," << y;
  }
  // A plain PostScript name keeps the whole page's box.
  io.SaveToFile(dir / "img.ps");
  const std::vector<uint8_t> ps = ReadFileBytes(dir / "img.ps");
  EXPECT_NE(std::string(ps.begin(), ps.end()).find("\r\n%%BoundingBox: 0 0 594 841\r\n"), std::string::npos);
}
