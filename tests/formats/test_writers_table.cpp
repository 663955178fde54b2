// Every writer over one table of sources as users have them: files made by Pillow and libtiff's
// peers (palettes of two non-black-and-white colours at 1, 2, 4 and 8 bits, sixteen colours,
// grey at 8, 12 and 16 bits, RGBA with an alpha ramp, and images carrying the ICC profiles that
// real files carry), loaded the default way and saved as each format with the record the load
// left. Pillow reads every file written: colours exact for the lossless formats, PSNR of at
// least 40 dB for JPEG 2000 at rate 1, alpha exact where the format holds it, one channel for
// grey content where the format has one, colour for colour content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/metadata/icc.h"
#include "platform/bitmap.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

const char* const kPython = "/usr/bin/python3";

// Makes the sources. Profiles come from corpus files: the 3144-byte "sRGB IEC61966-2.1" one,
// Adobe RGB (1998) and a grey gamma 2.2 profile.
const char* const kMakeSources = R"PY(
import sys, os
from PIL import Image
out, corpus = sys.argv[1], sys.argv[2]
W, H = 37, 21
def pal_image(colours, bits, name):
    im = Image.new('P', (W, H))
    flat = [v for c in colours for v in c]
    im.putpalette(flat + [0] * (768 - len(flat)))
    n = len(colours)
    im.putdata([((x * 5 + y * 3) // 4) % n for y in range(H) for x in range(W)])
    im.save(os.path.join(out, name + '.png'), bits=bits)
two = [(200, 40, 30), (30, 90, 200)]
for b in (1, 2, 4, 8): pal_image(two, b, 'pal2_%d' % b)
pal_image([(1, 1, 1), (50, 50, 50), (100, 100, 100), (201, 201, 201)], 4, 'greypal4')  # off the 4-bit ramp
trns = Image.new('P', (W, H)); trns.putpalette([200, 40, 30, 30, 90, 200, 0, 0, 0] + [0] * 759)
trns.putdata([(x * 5 + y * 3) // 4 % 3 for y in range(H) for x in range(W)])
trns.save(os.path.join(out, 'pal2_trns.png'), bits=2, transparency=2)
sixteen = [((i * 53) % 256, (i * 97 + 30) % 256, (255 - i * 15) % 256) for i in range(16)]
pal_image(sixteen, 4, 'pal16')
grey = Image.new('L', (W, H)); grey.putdata([(x * 7 + y * 13) % 256 for y in range(H) for x in range(W)])
grey.save(os.path.join(out, 'grey8.png'))
grey.save(os.path.join(out, 'grey_trns.png'), transparency=(3 * 7 + 2 * 13) % 256)
g16 = Image.new('I;16', (W, H)); g16.putdata([((x * 7 + y * 13) % 256) * 257 for y in range(H) for x in range(W)])
g16.save(os.path.join(out, 'grey16.png'))
rgb = Image.new('RGB', (W, H))
rgb.putdata([((x * 7 + y) % 256, (y * 13) % 256, (200 - x * 3 + y * 5) % 256) for y in range(H) for x in range(W)])
rgba = rgb.copy(); rgba.putalpha(Image.frombytes('L', (W, H), bytes((x * 7 + y) % 256 for y in range(H) for x in range(W))))
rgba.save(os.path.join(out, 'rgba.png'))
# A 1-bit palette TIFF, uncompressed, written by hand (the peers write palettes at 8 bits).
import struct
rows = b''.join(bytes(sum((((x * 5 + y * 3) // 4) % 2) << (7 - (x - x0)) for x in range(x0, min(x0 + 8, W)))
                      for x0 in range(0, W, 8)) for y in range(H))
cmap = struct.pack('<6H', two[0][0] * 257, two[1][0] * 257, two[0][1] * 257, two[1][1] * 257, two[0][2] * 257, two[1][2] * 257)
tags = [(256, 3, 1, W), (257, 3, 1, H), (258, 3, 1, 1), (259, 3, 1, 1), (262, 3, 1, 3), (273, 4, 1, 8),
        (277, 3, 1, 1), (278, 3, 1, H), (279, 4, 1, len(rows)), (320, 3, 6, 8 + len(rows))]
ifd_at = 8 + len(rows) + len(cmap)
ifd = struct.pack('<H', len(tags)) + b''.join(struct.pack('<HHII', *t) for t in tags) + b'\0\0\0\0'
open(os.path.join(out, 'pal2_tif.tif'), 'wb').write(b'II*\0' + struct.pack('<I', ifd_at) + rows + cmap + ifd)
def profile(f): return Image.open(os.path.join(corpus, f)).info['icc_profile']
rgb.save(os.path.join(out, 'icc_srgb.png'), icc_profile=profile('pillow/rgb.jpg'))
rgb.save(os.path.join(out, 'icc_adobe.png'), icc_profile=profile('exiftool-samples/ExifTool.jpg'))
grey.save(os.path.join(out, 'icc_grey.png'), icc_profile=profile('pillow/pport_g4.tif'))
)PY";

// Reads every file named: "name mode width height profile-bytes" per line, the pixels as 8-bit
// RGBA in name.rgba (16-bit grey scaled to 8 bits by rounding).
const char* const kReadBack = R"PY(
import sys, array
from PIL import Image
for f in sys.argv[1:]:
    try:
        im = Image.open(f); im.load()
        mode = im.mode
        if mode in ('I;16', 'I;16B', 'I;16L', 'I'):
            v = array.array('i', im.convert('I').tobytes('raw', 'I'))
            g = bytes(min(255, max(0, (x * 255 + 32767) // 65535)) for x in v)
            data = Image.frombytes('L', im.size, g).convert('RGBA').tobytes()
        else:
            data = im.convert('RGBA').tobytes()
        open(f + '.rgba', 'wb').write(data)
        print(f, mode, im.size[0], im.size[1], len(im.info.get('icc_profile') or b''))
    except Exception as e:
        print(f, 'ERROR', 0, 0, 0, str(e).replace('\n', ' '))
)PY";

struct TSource {
  const char* file;
  bool grey;     // grey content: one channel where the format has one
  bool alpha;    // transparency (for the palette source with tRNS, of pixels wholly transparent)
  bool many;     // more than 256 colours
  bool profile;  // carries an ICC profile
};
const TSource kSources[] = {
    {"pal2_1.png", false, false, false, false},   {"pal2_2.png", false, false, false, false},
    {"pal2_4.png", false, false, false, false},   {"pal2_8.png", false, false, false, false},
    {"pal2_gif.gif", false, false, false, false}, {"pal2_tif.tif", false, false, false, false},
    {"pal2_trns.png", false, true, false, false}, {"pal16.png", false, false, false, false},
    {"greypal4.png", true, false, false, false},  {"grey8.png", true, false, false, false},
    {"grey_trns.png", true, true, false, false},  {"grey12.tif", true, false, false, false},
    {"grey16.png", true, false, false, false},    {"rgba.png", false, true, true, false},
    {"icc_srgb.png", false, false, true, true},   {"icc_adobe.png", false, false, true, true},
    {"icc_grey.png", true, false, false, true},
};

struct TWriter {
  const char* ext;
  bool lossless;
  bool greyChannel;  // the format has a one-channel grey form that Pillow reports as such
  bool alpha;        // the format holds an alpha channel
  bool palette;      // at most 256 colours, the transparent entry among them
  bool jpeg2000;
};
const TWriter kWriters[] = {
    {"tif", true, true, true, false, false},  {"gif", true, false, false, true, false},
    {"png", true, true, true, false, false},  {"bmp", true, false, true, false, false},
    {"pcx", true, true, false, false, false}, {"tga", true, true, true, false, false},
    {"pnm", true, true, false, false, false}, {"jpg", false, true, false, false, false},
    {"jp2", false, true, true, false, true},  {"j2k", false, true, true, false, true},
    {"psd", true, true, true, false, false},
};
// Not in the table: the icon writer stores the sizes of its icon list, not the picture's.

// Cells no writer here can hold as the source has them: BMP's palette and grey layouts, which the
// record's depth asks for, have no alpha; ImageMagick and Pillow take a PSD's merged image as it
// stands (matted against white under alpha, as documents with transparency store it), and Pillow
// does not open a grey PSD with alpha. Reported when they pass.
const std::set<std::string> kPending = {"rgba.png>psd", "pal2_trns.png>bmp", "grey_trns.png>bmp",
                                        "grey_trns.png>psd"};

struct TPeer {
  std::string mode;
  int w = 0, h = 0, profile = 0;
  std::vector<uint8_t> rgba;
};

std::map<std::string, TPeer> ReadBack(const std::vector<fs::path>& files, const fs::path& dir) {
  std::ofstream(dir / "read.py") << kReadBack;
  std::string cmd = std::string(kPython) + " " + Quote((dir / "read.py").string());
  for (const fs::path& f : files) cmd += " " + Quote(f.string());
  const CommandResult r = testsupport::Run(cmd + " 2>&1");
  std::map<std::string, TPeer> out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string name;
    TPeer p;
    if (!(in >> name >> p.mode >> p.w >> p.h >> p.profile)) continue;
    if (p.mode != "ERROR") p.rgba = ReadFileBytes(name + ".rgba");
    out[fs::path(name).filename().string()] = std::move(p);
  }
  return out;
}

// The loaded bitmap as 8-bit R, G, B, A.
std::vector<uint8_t> Rgba(const TIEBitmap& b) {
  std::vector<uint8_t> out;
  out.reserve(size_t(b.Width()) * size_t(b.Height()) * 4);
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* a = b.HasAlphaChannel() ? b.AlphaChannelPtr()->ScanLine(y) : nullptr;
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      out.insert(out.end(), {c.r, c.g, c.b, a ? a[x] : uint8_t(255)});
    }
  }
  return out;
}

bool GreyMode(const std::string& m) { return m == "L" || m == "LA" || m == "1" || m.rfind("I", 0) == 0; }

}  // namespace

TEST(WritersTable, EverySourceKeepsItsColoursInEveryWriter) {
  if (testsupport::Run(std::string(kPython) + " -c 'import PIL' 2>/dev/null").exitCode != 0)
    GTEST_SKIP() << "Pillow missing";
  for (const char* t : {"convert", "tiffinfo"})
    if (!HaveTool(t)) GTEST_SKIP() << t << " missing";
  const fs::path corpus = CorpusDir();
  for (const char* f : {"pillow/rgb.jpg", "exiftool-samples/ExifTool.jpg", "pillow/pport_g4.tif"})
    if (!fs::exists(corpus / f)) GTEST_SKIP() << "corpus file missing: " << f;
  TempDir dir;
  std::ofstream(dir / "make.py") << kMakeSources;
  // The 1-bit GIF (Pillow writes two colours as a table of four) and the 12-bit grey TIFF come
  // from ImageMagick.
  const CommandResult made = testsupport::Run(
      std::string(kPython) + " " + Quote((dir / "make.py").string()) + " " + Quote(dir.path().string()) + " " +
      Quote(corpus.string()) + " && convert " + Quote((dir / "pal2_1.png").string()) + " " +
      Quote((dir / "pal2_gif.gif").string()) + " && convert " + Quote((dir / "grey8.png").string()) + " -depth 12 " +
      Quote((dir / "grey12.tif").string()) + " 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string info = testsupport::Run("tiffinfo " + Quote((dir / "pal2_tif.tif").string()) + " " +
                                            Quote((dir / "grey12.tif").string()) + " 2>&1")
                               .output;
  ASSERT_NE(info.find("Bits/Sample: 1"), std::string::npos) << info;
  ASSERT_NE(info.find("Bits/Sample: 12"), std::string::npos) << info;
  ASSERT_EQ(ReadFileBytes(dir / "pal2_gif.gif").at(10) & 7, 0);  // a global table of two entries

  // What each source loads as, and the record it leaves.
  std::map<std::string, std::vector<uint8_t>> loaded;
  std::map<std::string, int> profileBytes;
  std::vector<fs::path> written;
  for (const TSource& s : kSources) {
    TImageIO src;
    ASSERT_TRUE(src.LoadFromFile(dir / s.file)) << s.file;
    loaded[s.file] = Rgba(*src.IEBitmap());
    profileBytes[s.file] = src.Params().HasInputICCProfile() ? int(src.Params().InputICCProfile().RawLength()) : 0;
    if (s.profile) ASSERT_GT(profileBytes[s.file], 0) << s.file;
    for (const TWriter& w : kWriters) {
      TImageIO io;
      ASSERT_TRUE(io.LoadFromFile(dir / s.file)) << s.file;
      io.Params().J2000_Rate = 1;
      const fs::path out = dir / (std::string(s.file) + "." + w.ext);
      io.SaveToFile(out);
      EXPECT_FALSE(io.Aborting) << "save refused: " << out.filename();
      if (!io.Aborting) written.push_back(out);
    }
  }
  const std::map<std::string, TPeer> peers = ReadBack(written, dir.path());

  std::vector<std::string> pendingPassing;
  for (const TSource& s : kSources)
    for (const TWriter& w : kWriters) {
      const std::string name = std::string(s.file) + "." + w.ext;
      const std::string cell = std::string(s.file) + ">" + w.ext;
      const auto it = peers.find(name);
      if (it == peers.end()) continue;  // refused above
      const TPeer& p = it->second;
      std::vector<std::string> faults;
      const std::vector<uint8_t>& want = loaded[s.file];
      if (p.mode == "ERROR" || p.rgba.size() != want.size()) {
        faults.push_back("Pillow cannot read it (" + p.mode + ")");
      } else {
        // Colours, and alpha where the format holds it.
        // A palette format holds transparency of whole pixels: the palette source's.
        const bool checkAlpha = s.alpha && (w.alpha || (w.palette && !s.many));
        const bool exact = w.lossless && !(w.palette && s.many);
        std::vector<uint8_t> a = want, b = p.rgba;
        for (size_t i = 3; i < a.size(); i += 4) {
          // The colour of a wholly transparent pixel is not the picture's.
          if (checkAlpha && a[i] == 0 && b[i] == 0) a[i - 3] = a[i - 2] = a[i - 1] = b[i - 3] = b[i - 2] = b[i - 1] = 0;
          if (!checkAlpha) a[i] = b[i] = 255;
        }
        if (exact && a != b) {
          size_t i = 0;
          while (a[i] == b[i]) ++i;
          std::ostringstream m;
          m << "pixel " << i / 4 << " channel " << i % 4 << ": " << int(b[i]) << " for " << int(a[i]);
          faults.push_back(m.str());
        }
        if (w.jpeg2000) {
          const double psnr = Psnr(a.data(), b.data(), a.size());
          if (psnr < 40) faults.push_back("PSNR " + std::to_string(psnr) + " dB");
        }
        // Channels as the content.
        // Grey with transparency has a form of its own in PNG only; the other formats with
        // alpha hold it as colour and alpha.
        const bool greyForm = s.alpha && w.alpha ? std::string(w.ext) == "png" : w.greyChannel;
        if (s.grey && greyForm && !GreyMode(p.mode)) faults.push_back("grey written as " + p.mode);
        if (!s.grey && GreyMode(p.mode)) faults.push_back("colour written as " + p.mode);
        if (checkAlpha && p.mode.find('A') == std::string::npos && p.mode != "P")
          faults.push_back("alpha lost: " + p.mode);
        // The formats with a place for a profile keep it, byte count for byte count.
        const std::string ext = w.ext;
        const bool holdsProfile = ext == "png" || ext == "tif" || ext == "jpg" || ext == "psd";
        if (s.profile && holdsProfile && p.profile != profileBytes[s.file])
          faults.push_back("profile of " + std::to_string(p.profile) + " bytes");
      }
      if (kPending.count(cell)) {
        if (faults.empty()) pendingPassing.push_back(cell);
        continue;
      }
      for (const std::string& f : faults) ADD_FAILURE() << cell << ": " << f;
    }
  if (!pendingPassing.empty()) {
    std::string list;
    for (const std::string& c : pendingPassing) list += " " + c;
    std::cout << "cells awaiting another change pass already:" << list << "\n";
  }
}

namespace {

// A smooth picture with some texture, as grey pixels in a 24-bit bitmap.
TIEBitmap GreyPhoto(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = int(128 + 90 * std::sin(x / 9.0) * std::cos(y / 13.0) + ((x * 7 + y * 3) % 11) * 3);
      std::memset(b.ScanLine(y) + 3 * x, std::clamp(v, 0, 255), 3);
    }
  return b;
}

}  // namespace

// The default JPEG 2000 rate is a share of the raw bytes: one grey component gets no fewer
// bytes than the same picture written as three, so it is at least as good.
TEST(WritersTable, Jpeg2000GreyAtTheDefaultRateIsAsGoodAsRgb) {
  if (testsupport::Run(std::string(kPython) + " -c 'import PIL' 2>/dev/null").exitCode != 0)
    GTEST_SKIP() << "Pillow missing";
  TempDir dir;
  const TIEBitmap grey = GreyPhoto(160, 120);
  std::vector<fs::path> files;
  for (int samples : {1, 3}) {
    TImageIO io;
    io.IEBitmap()->Assign(grey);
    io.Params().SamplesPerPixel = samples;
    files.push_back(dir / (samples == 1 ? "grey.jp2" : "rgb.jp2"));
    io.SaveToFile(files.back());
    ASSERT_FALSE(io.Aborting);
  }
  const std::map<std::string, TPeer> peers = ReadBack(files, dir.path());
  const std::vector<uint8_t> want = Rgba(grey);
  const TPeer& g = peers.at("grey.jp2");
  const TPeer& c = peers.at("rgb.jp2");
  EXPECT_EQ(g.mode, "L");
  EXPECT_EQ(c.mode, "RGB");
  ASSERT_EQ(g.rgba.size(), want.size());
  ASSERT_EQ(c.rgba.size(), want.size());
  const double pg = Psnr(g.rgba.data(), want.data(), want.size());
  const double pc = Psnr(c.rgba.data(), want.data(), want.size());
  EXPECT_GE(pg + 0.01, pc) << "grey " << pg << " dB, RGB " << pc << " dB";
  EXPECT_GT(pg, 30.0);
}

// Options that change the layout: Targa's grey option turns a colour photo grey too, and a PCX
// version byte below 5 asked for a layout of 5 (24-bit, 8-bit grey) is raised, so that readers
// take the file.
TEST(WritersTable, LayoutOptionsGiveFilesThatReadersTake) {
  if (testsupport::Run(std::string(kPython) + " -c 'import PIL' 2>/dev/null").exitCode != 0)
    GTEST_SKIP() << "Pillow missing";
  TempDir dir;
  TIEBitmap photo(23, 11, ie24RGB);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 23; ++x) {
      uint8_t* p = photo.ScanLine(y) + 3 * x;
      p[0] = uint8_t(x * 11), p[1] = uint8_t(y * 23), p[2] = uint8_t(250 - x * 5);
    }
  std::vector<fs::path> files;
  {
    TImageIO io;
    io.IEBitmap()->Assign(photo);
    io.Params().SamplesPerPixel = 3;
    io.Params().TGA_GrayLevel = true;
    files.push_back(dir / "grey.tga");
    io.SaveToFile(files.back());
    ASSERT_FALSE(io.Aborting);
  }
  for (int samples : {3, 1}) {
    TImageIO io;
    io.IEBitmap()->Assign(samples == 1 ? GreyPhoto(23, 11) : photo);
    io.Params().SamplesPerPixel = samples;
    io.Params().PCX_Version = 2;
    files.push_back(dir / (samples == 1 ? "grey.pcx" : "rgb.pcx"));
    io.SaveToFile(files.back());
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(ReadFileBytes(files.back()).at(1), 5);
  }
  const std::map<std::string, TPeer> peers = ReadBack(files, dir.path());
  const TPeer& tga = peers.at("grey.tga");
  EXPECT_EQ(tga.mode, "L");
  ASSERT_EQ(tga.rgba.size(), size_t(23 * 11 * 4));
  // Grey by the default weights (21, 71, 8 per cent).
  for (int i = 0; i < 23 * 11; ++i) {
    const uint8_t* p = photo.ScanLine(i / 23) + 3 * (i % 23);
    ASSERT_EQ(tga.rgba[size_t(i) * 4], (p[2] * 21 + p[1] * 71 + p[0] * 8) / 100) << i;
  }
  EXPECT_EQ(peers.at("rgb.pcx").mode, "RGB");
  EXPECT_EQ(peers.at("rgb.pcx").rgba, Rgba(photo));
  EXPECT_EQ(peers.at("grey.pcx").mode, "L");
  EXPECT_EQ(peers.at("grey.pcx").rgba, Rgba(GreyPhoto(23, 11)));
}
