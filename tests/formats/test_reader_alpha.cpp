// Transparency of files that other programs made, through the default load: palette TIFFs with
// an alpha sample, 1-bit PNGs with tRNS and bitmaps whose header gives an alpha mask, each
// against Pillow's reading of the same file (ImageMagick's where Pillow cannot read it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "platform/bitmap.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

bool HavePillow() { return testsupport::Run("/usr/bin/python3 -c 'import PIL' 2>/dev/null").exitCode == 0; }

// Pillow's RGBA samples of each file, in one interpreter run.
std::vector<std::vector<uint8_t>> PillowRgba(const std::vector<fs::path>& files, const fs::path& dir) {
  const fs::path raw = dir / "pillow.rgba";
  const std::string script =
      "import sys\nfrom PIL import Image\nout = open(sys.argv[1], 'wb')\n"
      "for f in sys.argv[2:]:\n    b = Image.open(f).convert('RGBA').tobytes()\n"
      "    out.write(len(b).to_bytes(4, 'little') + b)\n";
  std::string cmd = "/usr/bin/python3 -c " + Quote(script) + " " + Quote(raw.string());
  for (const auto& f : files) cmd += " " + Quote(f.string());
  const CommandResult r = testsupport::Run(cmd + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::vector<uint8_t> all = ReadFileBytes(raw);
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (at + 4 <= all.size()) {
    const size_t n = size_t(all[at]) | size_t(all[at + 1]) << 8 | size_t(all[at + 2]) << 16 | size_t(all[at + 3]) << 24;
    at += 4;
    if (at + n > all.size()) break;
    out.emplace_back(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(at + n));
    at += n;
  }
  return out;
}

// ImageMagick's RGBA samples of a file (empty when it cannot read it).
std::vector<uint8_t> MagickRgba(const fs::path& file, const fs::path& dir) {
  const fs::path raw = dir / "magick.rgba";
  if (testsupport::Run("convert " + Quote(file.string()) + " -depth 8 rgba:" + Quote(raw.string())).exitCode != 0)
    return {};
  return ReadFileBytes(raw);
}

// Pixels that differ from the peer's RGBA (alpha exactly, colours by more than colourTol);
// colours under alpha 0 do not count.
int Mismatches(const TIEBitmap& bmp, const std::vector<uint8_t>& rgba, int colourTol) {
  if (rgba.size() != size_t(bmp.Width()) * size_t(bmp.Height()) * 4) return -1;
  const TIEBitmap* alpha = bmp.AlphaChannelPtr();
  int bad = 0;
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) {
      const uint8_t* p = &rgba[(size_t(y) * size_t(bmp.Width()) + size_t(x)) * 4];
      const int a = alpha ? alpha->ScanLine(y)[x] : 255;
      const TRGB c = bmp.GetPixelRGB(x, y);
      if (a != p[3] || (a != 0 && (std::abs(c.r - p[0]) > colourTol || std::abs(c.g - p[1]) > colourTol ||
                                   std::abs(c.b - p[2]) > colourTol)))
        ++bad;
    }
  return bad;
}

}  // namespace

TEST(ReaderAlpha, PeerFilesLoadTheirTransparency) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow missing";
  TempDir dir;
  // Fixtures made by Pillow: opaque, partial and clear pixels of two or more palette entries.
  const std::string make =
      "import sys\nfrom PIL import Image\nd = sys.argv[1]\n"
      "pal = [200, 30, 40, 10, 120, 250, 0, 0, 0, 255, 255, 255] + [0] * 756\n"
      "pa = Image.new('PA', (11, 6)); pa.putpalette(pal)\n"
      "pa.putdata([((x + y) % 4, [255, 0, 128, 1, 254][(x * 3 + y) % 5]) for y in range(6) for x in range(11)])\n"
      "pa.save(d + '/pa.tif')\n"
      "pa.convert('RGBA').save(d + '/rgba.png')\n"
      "p = Image.new('P', (11, 6)); p.putpalette([200, 30, 40, 10, 120, 250])\n"
      "p.putdata([(x * 3 + y) % 2 for y in range(6) for x in range(11)])\n"
      "p.save(d + '/p1.png', transparency=0, bits=1)\n"
      "p.save(d + '/p1i.png', transparency=1, bits=1, interlace=1)\n"
      "g = Image.new('1', (11, 6)); g.putdata([255 * ((x + y) % 3 == 0) for y in range(6) for x in range(11)])\n"
      "g.save(d + '/g1.png', transparency=0)\n";
  const CommandResult made = testsupport::Run("/usr/bin/python3 -c " + Quote(make) + " " + Quote(dir.path().string()) + " 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::vector<fs::path> files = {dir / "pa.tif", dir / "p1.png", dir / "p1i.png", dir / "g1.png"};
  // ImageMagick's bitmap with a version 5 header and alpha mask, and its palette TIFF with
  // alpha: 4-bit indexes and 4-bit alpha for these four colours, which Pillow does not read.
  const bool magick = HaveTool("convert");
  if (magick) {
    const std::string src = Quote((dir / "rgba.png").string());
    ASSERT_EQ(testsupport::Run("convert " + src + " " + Quote((dir / "v5.bmp").string())).exitCode, 0);
    const std::vector<uint8_t> v5 = ReadFileBytes(dir / "v5.bmp");
    ASSERT_GE(v5.size(), 70u);
    EXPECT_EQ(v5[14], 124);  // header size
    EXPECT_EQ(v5[30], 3);    // bit fields
    files.push_back(dir / "v5.bmp");
  }
  auto peer = PillowRgba(files, dir.path());
  ASSERT_EQ(peer.size(), files.size());
  if (magick) {
    const fs::path impa = dir / "impa.tif";
    ASSERT_EQ(testsupport::Run("convert " + Quote((dir / "rgba.png").string()) + " -type PaletteAlpha " +
                               Quote(impa.string())).exitCode, 0);
    const auto info = testsupport::Run("tiffinfo " + Quote(impa.string()) + " 2>&1");
    EXPECT_NE(info.output.find("Bits/Sample: 4"), std::string::npos) << info.output;
    files.push_back(impa);
    peer.push_back(MagickRgba(impa, dir.path()));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(files[i]));
    ASSERT_TRUE(io.IEBitmap()->HasAlphaChannel());
    // ImageMagick narrows the 16-bit colour map by truncation: one level apart at most.
    EXPECT_EQ(Mismatches(*io.IEBitmap(), peer[i], files[i].filename() == "impa.tif" ? 1 : 0), 0);
  }
}
