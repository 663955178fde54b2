// PCX and DCX: reading what netpbm and ImageMagick write, writing what they read back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "formats/pcx/pcx.h"
#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "format_contract.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// The redirection is appended to the end of the command, so for a pipeline the file receives what
// the last program prints. The exit code is then also that of the last program, unless the shell
// runs with pipefail.
CommandResult RunTo(const std::string& command, const fs::path& out) {
  return testsupport::Run("{ " + command + " > " + Quote(out.string()) + "; }");
}

// Walks the rows from the top and emits red, green, blue, the sample order of a binary PPM, so the
// result compares directly with a peer's decoding. Going through GetPixelRGB lets palette bitmaps
// be compared with 24-bit ones.
std::vector<uint8_t> Rgb(const TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      v.insert(v.end(), {c.r, c.g, c.b});
    }
  return v;
}

// Each pixel picks one entry of a random palette, so colours is an upper bound: a 29 x 7 image has
// 203 pixels and cannot show all of 300 colours. The fixed seed gives the same image on every run.
// colours must be at least 1, since it is the divisor of the remainder.
TIEBitmap RandomColours(int w, int h, int colours, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<TRGB> pal(static_cast<size_t>(colours));
  // Initialisers in braces are evaluated left to right, so the three draws land in the same
  // members with every compiler.
  for (auto& c : pal) c = TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = pal[rng() % size_t(colours)];
  return b;
}

void WritePpm(const fs::path& p, const TIEBitmap& b) {
  // Binary mode matters because raw samples follow the text header; a translated line end would
  // shift them.
  std::ofstream f(p, std::ios::binary);
  f << "P6\n" << b.Width() << " " << b.Height() << "\n255\n";
  const auto v = Rgb(b);
  f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
}

// A peer's decoding of a file as interleaved R,G,B (empty when it fails).
std::vector<uint8_t> PeerRgb(const std::string& command, const TempDir& dir, int* w = nullptr, int* h = nullptr) {
  // ppmtoppm turns a PBM or PGM into a PPM, so the data has three bytes per pixel whichever form
  // the peer wrote. A peer that dies without output leaves ppmtoppm nothing to read, which makes
  // the pipeline fail.
  if (RunTo(command + " | ppmtoppm", dir / "peer.ppm").exitCode != 0) return {};
  Pnm p;
  if (!ReadPnm(dir / "peer.ppm", p)) return {};
  // The sizes are stored on success alone, so callers initialise them.
  if (w) *w = p.width;
  if (h) *h = p.height;
  return p.data;
}

struct Loaded {
  bool ok = false;
  TIEBitmap bmp;
  // The pointer makes Loaded movable but not copyable, so returning one hands over the parameter
  // record itself.
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>();
};

// The decoder returns nothing: a failure arrives through the flag the progress record is built on,
// which is why ok is derived from it after the call.
Loaded LoadPcx(const std::vector<uint8_t>& bytes, bool preview = false) {
  Loaded r;
  TMemoryStream s(bytes);
  bool aborting = false;
  TProgressRec pr(aborting);
  DecodePcxStream(s, r.bmp, *r.params, s.Size(), pr, preview);
  r.ok = !aborting;
  return r;
}

Loaded LoadDcx(const std::vector<uint8_t>& bytes, int index) {
  Loaded r;
  // The decoder takes the page number, counted from 0, out of the parameters, so it has to be set
  // before the decode.
  r.params->SetDCX_ImageIndex(index);
  TMemoryStream s(bytes);
  bool aborting = false;
  TProgressRec pr(aborting);
  DecodeDcxStream(s, r.bmp, *r.params, pr, false);
  r.ok = !aborting;
  return r;
}

// The bytes are returned even after an abort, so a caller that cares passes ok. p is not const
// because the encoder may adjust the record, as it does when asked for four samples.
std::vector<uint8_t> SavePcx(TIEBitmap& b, TIOParamsVals& p, bool* ok = nullptr) {
  TMemoryStream s;
  bool aborting = false;
  TProgressRec pr(aborting);
  EncodePcxStream(s, b, p, pr);
  if (ok) *ok = !aborting;
  return s.Bytes();
}

// A PCX header for hand-made files.
std::vector<uint8_t> Header(int w, int h, int bits, int planes, int bpl, int enc, int dpiX = 72, int dpiY = 72) {
  // Bytes not set below stay 0, among them xmin and ymin at 4 to 7, so the image starts at the
  // origin.
  std::vector<uint8_t> hd(128, 0);
  hd[0] = 10, hd[1] = 5, hd[2] = uint8_t(enc), hd[3] = uint8_t(bits);
  // The header holds the last column and row, not the size, low byte first: a width of 60000 is
  // stored as 59999, 0xEA5F, in the order 5F EA.
  hd[8] = uint8_t(w - 1), hd[9] = uint8_t((w - 1) >> 8), hd[10] = uint8_t(h - 1), hd[11] = uint8_t((h - 1) >> 8);
  hd[12] = uint8_t(dpiX), hd[13] = uint8_t(dpiX >> 8), hd[14] = uint8_t(dpiY), hd[15] = uint8_t(dpiY >> 8);
  // Entry i gets red i * 16, green 255 - i and blue 0, so a wrong index shows up in the colour:
  // entry 2 is (32, 253, 0).
  for (int i = 0; i < 16; ++i) hd[size_t(16 + i * 3)] = uint8_t(i * 16), hd[size_t(17 + i * 3)] = uint8_t(255 - i);
  hd[65] = uint8_t(planes);
  // Bytes per line of one plane. It is not checked against the width and depth, so tests can build
  // contradictory headers.
  hd[66] = uint8_t(bpl), hd[67] = uint8_t(bpl >> 8);
  return hd;
}

TEST(PcxRead, NetpbmLayoutsDecodeAsPcxtoppm) {
  if (!HaveTool("ppmtopcx") || !HaveTool("pcxtoppm")) GTEST_SKIP() << "netpbm not installed";
  TempDir dir;
  struct Case {
    int colours;
    std::string opts;
  };
  // The counts 2, 4, 7 and 16 need 1, 2, 3 and 4 bits per index, so the cases without an option
  // step through the small palette sizes, and -packed repeats some of them with packed pixels.
  const Case cases[] = {{200, "-8bit"}, {300, "-24bit"}, {2, ""},       {4, ""},       {7, ""},
                        {16, ""},       {2, "-packed"},  {4, "-packed"}, {13, "-packed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colours << " colours " << c.opts);
    // A width of 29 is no multiple of 8, so at 1, 2 or 4 bits per pixel the lines end inside a
    // byte.
    TIEBitmap src = RandomColours(29, 7, c.colours, unsigned(c.colours));
    WritePpm(dir / "src.ppm", src);
    ASSERT_EQ(RunTo("ppmtopcx " + c.opts + " " + Quote((dir / "src.ppm").string()), dir / "a.pcx").exitCode, 0);
    Loaded l = LoadPcx(ReadFileBytes(dir / "a.pcx"));
    ASSERT_TRUE(l.ok);
    // Two references tell the causes apart: if ppmtopcx had altered the picture, this check would
    // fail while the one against pcxtoppm still held.
    EXPECT_EQ(Rgb(l.bmp), Rgb(src));
    EXPECT_EQ(Rgb(l.bmp), PeerRgb("pcxtoppm " + Quote((dir / "a.pcx").string()), dir));
  }
}

TEST(PcxRead, CorpusFilesMatchThePeersOrFailCleanly) {
  auto files = CorpusFiles({".pcx"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  if (!HaveTool("convert") || !HaveTool("pcxtoppm")) GTEST_SKIP() << "peers not installed";
  int matched = 0;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    Loaded l = LoadPcx(ReadFileBytes(f));
    TempDir dir;
    int w = 0, h = 0;
    // netpbm first: ImageMagick shows 1-bit files against their header palette's order.
    auto ref = PeerRgb("pcxtoppm " + Quote(f.string()) + " 2>/dev/null", dir, &w, &h);
    // ImageMagick is asked when pcxtoppm gives nothing; -depth 8 keeps its samples at one byte, as
    // Rgb produces them.
    if (ref.empty()) ref = PeerRgb("convert " + Quote(f.string()) + " -depth 8 ppm:- 2>/dev/null", dir, &w, &h);
    if (!l.ok) continue;  // a clean failure
    // A file we accept must be readable by at least one peer, otherwise our decode has nothing to
    // back it.
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(l.bmp.Width(), w);
    EXPECT_EQ(l.bmp.Height(), h);
    EXPECT_EQ(Rgb(l.bmp), ref);
    ++matched;
  }
  // Files that fail to load are skipped above, so without this a decoder that rejected everything
  // would pass.
  EXPECT_GT(matched, 0);
}

TEST(PcxRead, RunsCrossLinesAndOddNibblesAreKept) {
  // 3 x 2 pixels, 4 bits: one run of 4 bytes covers both lines (2 bytes each).
  auto rle = Header(3, 2, 4, 1, 2, 1);
  // 0xC4 has both top bits set, which marks a run; the low six bits give its length, 4, and 0x12
  // is the repeated byte. A decoder that ended runs at the line end would lose the second line.
  rle.insert(rle.end(), {0xC4, 0x12});
  Loaded a = LoadPcx(rle);
  ASSERT_TRUE(a.ok);
  auto plain = Header(3, 2, 4, 1, 2, 0);
  // Encoding 0 stores the bytes as they are, so this is the expanded form of the run above and
  // must give the same picture.
  plain.insert(plain.end(), {0x12, 0x12, 0x12, 0x12});
  Loaded b = LoadPcx(plain);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(Rgb(a.bmp), Rgb(b.bmp));
  // Pixel 2 (the last, odd one) is the high nibble of the second byte: entry 1.
  EXPECT_EQ(a.bmp.GetPixelRGB(2, 1), (TRGB{0, 254, 16}));
  // Pixel 1 is the low nibble of 0x12, entry 2: red 32, green 253, blue 0. TRGB lists blue first,
  // hence the reversed order.
  EXPECT_EQ(a.bmp.GetPixelRGB(1, 1), (TRGB{0, 253, 32}));
  EXPECT_EQ(a.params->ColorMapCount(), 16);

  // A vertical resolution of 0 makes both axes take the default.
  auto nodpi = Header(3, 2, 4, 1, 2, 0, 150, 0);
  // Two lines of two bytes, so the pixel data is complete and the resolution is the one oddity of
  // this file.
  nodpi.insert(nodpi.end(), 4, 0);
  Loaded d = LoadPcx(nodpi);
  EXPECT_EQ(d.params->DpiX(), IEGlobalSettings().DefaultDPIX);
  EXPECT_EQ(d.params->DpiY(), IEGlobalSettings().DefaultDPIY);
}

TEST(PcxRead, BadHeadersFailCleanly) {
  // Each entry has a single fault, and the widths and line lengths of the others are kept
  // plausible so that the named fault is the one met.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(100, 10),
      Header(3, 2, 16, 1, 6, 1),              // more than 8 bits
      Header(3, 2, 8, 1, 2, 1),               // lines too short for the width
      Header(3, 2, 8, 4, 4, 1),               // 4 planes of 8 bits: not decoded
      Header(3, 2, 8, 1, 4, 2),               // unknown encoding
      Header(3, 2, 8, 1, 4, 1),               // no room for the 256-colour palette
      Header(60000, 60000, 8, 3, 60000, 1),   // far more pixels than data
  };
  for (const auto& b : bad) {
    auto f = b;
    // Padding gives every full header 12 bytes of data, still far too few for a 256-colour palette
    // of 768 bytes.
    f.resize(std::max<size_t>(f.size(), 140), 0);
    // The empty and the 100-byte input go in unpadded, because being shorter than the 128-byte
    // header is their fault.
    if (b.size() < 128) f = b;
    EXPECT_FALSE(LoadPcx(f).ok);
  }
  auto neg = Header(3, 2, 8, 1, 4, 1);
  neg[4] = 9;  // xmin beyond xmax
  // Room for the header, two lines and a palette block (128 + 8 + 769 = 905 bytes), so the file is
  // not short as well.
  neg.resize(1000);
  EXPECT_FALSE(LoadPcx(neg).ok);
}

TEST(PcxWrite, DepthsRoundTripThroughPcxtoppm) {
  const bool peer = HaveTool("pcxtoppm");
  TempDir dir;
  struct Case {
    // The depth and samples asked for, as opposed to storedBits and storedPlanes, which are what
    // the header must show.
    int bits, samples, colours;
    TIOPCXCompression comp;
    int storedBits, storedPlanes;
  };
  // Sixteen colours go in four 1-bit planes; two colours that are not black and white take the
  // 8-bit palette, and so does grey asked for at 16 bits.
  const Case cases[] = {{1, 1, 2, ioPCX_RLE, 8, 1},          {4, 1, 16, ioPCX_RLE, 1, 4},
                        {4, 1, 9, ioPCX_UNCOMPRESSED, 1, 4},  {8, 1, 256, ioPCX_RLE, 8, 1},
                        {8, 3, 5000, ioPCX_RLE, 8, 3},        {8, 3, 900, ioPCX_UNCOMPRESSED, 8, 3},
                        {16, 1, 300, ioPCX_RLE, 8, 3},        {8, 4, 300, ioPCX_RLE, 8, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << "x" << c.samples << " comp " << int(c.comp));
    // The odd width of 33 forces padding: at 8 bits a line needs 33 bytes, and the next even
    // length is 34.
    TIEBitmap b = RandomColours(33, 9, c.colours, unsigned(c.colours + c.bits));
    TIOParamsVals p;
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.samples;
    p.PCX_Compression = c.comp;
    p.SetDpi(150);
    bool ok = false;
    const auto pcx = SavePcx(b, p, &ok);
    ASSERT_TRUE(ok);
    // A request for four samples must come back lowered in the record, matching the three planes
    // written.
    EXPECT_LE(p.SamplesPerPixel, 3);
    EXPECT_EQ(pcx[3], c.storedBits);
    EXPECT_EQ(pcx[65], c.storedPlanes);
    // In four 1-bit planes 33 pixels fill 5 bytes, so these files are left out of the even-length
    // check. Testing the low byte is enough to tell odd from even.
    if (c.storedPlanes != 4) {
      EXPECT_EQ(pcx[66] % 2, 0);
    }
    Loaded l = LoadPcx(pcx);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params->DpiX(), 150);
    // Two colours keep their colours in the header palette.
    const auto want = Rgb(b);
    EXPECT_EQ(Rgb(l.bmp), want);
    WriteFileBytes(dir / "ours.pcx", pcx);
    const std::string f = Quote((dir / "ours.pcx").string());
    if (peer) {
      EXPECT_EQ(PeerRgb("pcxtoppm " + f, dir), want);
    }
    if (HaveTool("convert") && c.bits != 1) {
      EXPECT_EQ(PeerRgb("convert " + f + " -depth 8 ppm:-", dir), want);
    }
  }
}

// ---- DCX ------------------------------------------------------------------------------------

std::vector<uint8_t> InsertPage(const std::vector<uint8_t>& dcx, TIEBitmap& b, int index, bool* ok) {
  // The stream starts out holding the existing file, and its bytes are returned whether or not the
  // insertion worked. Callers can thus check that a refused insertion left them unchanged.
  TMemoryStream s(dcx);
  TIOParamsVals p;
  p.SetDCX_ImageIndex(index);
  bool aborting = false;
  TProgressRec pr(aborting);
  InsertDcxPage(s, b, p, pr);
  *ok = !aborting;
  return s.Bytes();
}

TEST(Dcx, PagesInsertedAreReadByUsAndImageMagick) {
  // The pages differ in size as well as colours, so pages in the wrong order cannot compare equal.
  std::vector<TIEBitmap> pages = {RandomColours(8, 5, 300, 1), RandomColours(6, 9, 300, 2),
                                  RandomColours(11, 3, 300, 3)};
  bool ok = false;
  auto dcx = InsertPage({}, pages[1], 5, &ok);  // empty stream: a one-page DCX, whatever the index
  ASSERT_TRUE(ok);
  // Page 1 is already there, so inserting at 0 has to push it back and correct the offsets for
  // both.
  dcx = InsertPage(dcx, pages[0], 0, &ok);
  ASSERT_TRUE(ok);
  dcx = InsertPage(dcx, pages[2], 2, &ok);  // appended
  ASSERT_TRUE(ok);
  {
    TMemoryStream s(dcx);
    EXPECT_TRUE(IsDcxStream(s));
    EXPECT_EQ(GetDcxImageCount(s), 3);
    // Detection and counting both put the stream back where it was, so a caller can go on to
    // decode.
    EXPECT_EQ(s.Position(), 0);
  }
  for (int i = 0; i < 3; ++i) {
    Loaded l = LoadDcx(dcx, i);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(Rgb(l.bmp), Rgb(pages[size_t(i)]));
    EXPECT_EQ(l.params->ImageCount(), 3);
  }
  // A page past the last one is a failure, not the last page.
  for (const int past : {3, 7}) {
    Loaded l = LoadDcx(dcx, past);
    EXPECT_FALSE(l.ok) << past;
    EXPECT_EQ(l.params->ImageCount(), 3);
  }

  // Past the page count, or into something else: nothing changes.
  EXPECT_EQ(InsertPage(dcx, pages[0], 4, &ok), dcx);
  EXPECT_FALSE(ok);
  const std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(InsertPage(junk, pages[0], 0, &ok), junk);
  EXPECT_FALSE(ok);

  if (!HaveTool("identify")) GTEST_SKIP() << "ImageMagick not installed";
  TempDir dir;
  WriteFileBytes(dir / "ours.dcx", dcx);
  // identify prints one line per page, so the line count is the number of pages ImageMagick finds.
  const auto r = testsupport::Run("identify " + Quote((dir / "ours.dcx").string()) + " | wc -l");
  EXPECT_EQ(std::stoi(r.output), 3);
  EXPECT_EQ(PeerRgb("convert " + Quote((dir / "ours.dcx").string() + "[2]") + " ppm:-", dir), Rgb(pages[2]));
}

TEST(Dcx, ImageMagickFilesAndBrokenTables) {
  if (HaveTool("convert")) {
    TempDir dir;
    std::vector<TIEBitmap> pages = {RandomColours(5, 4, 3, 7), RandomColours(5, 4, 300, 8),
                                    RandomColours(7, 2, 20, 9)};
    std::string names;
    for (size_t i = 0; i < pages.size(); ++i) {
      WritePpm(dir / ("p" + std::to_string(i) + ".ppm"), pages[i]);
      names += Quote((dir / ("p" + std::to_string(i) + ".ppm")).string()) + " ";
    }
    // The DCX: prefix sets the output format, and the several inputs become pages of the one file
    // in the order given.
    ASSERT_EQ(testsupport::Run("convert " + names + "DCX:" + Quote((dir / "x.dcx").string())).exitCode, 0);
    const auto dcx = ReadFileBytes(dir / "x.dcx");
    for (int i = 0; i < 3; ++i) {
      Loaded l = LoadDcx(dcx, i);
      ASSERT_TRUE(l.ok);
      EXPECT_EQ(Rgb(l.bmp), Rgb(pages[size_t(i)]));
    }
  }
  for (const fs::path& f : CorpusFiles({".dcx"})) {
    Loaded l = LoadDcx(ReadFileBytes(f), 0);
    // Unlike the PCX corpus test, this one allows no failures: page 0 of each DCX file must load.
    ASSERT_TRUE(l.ok) << f;
    if (HaveTool("convert")) {
      TempDir dir;
      EXPECT_EQ(Rgb(l.bmp), PeerRgb("convert " + Quote(f.string() + "[0]") + " -depth 8 ppm:-", dir)) << f;
    }
  }

  const uint32_t magic = 0x3ADE68B1;
  // Builds the magic number, the offsets and then pad zero bytes. The terminating 0 of the table
  // is up to the caller. memcpy writes host byte order, which is the file's order on a
  // little-endian machine.
  auto table = [&](std::vector<uint32_t> offsets, size_t pad) {
    std::vector<uint8_t> d(4 + offsets.size() * 4);
    std::memcpy(d.data(), &magic, 4);
    std::memcpy(d.data() + 4, offsets.data(), offsets.size() * 4);
    d.resize(d.size() + pad, 0);
    return d;
  };
  // No pages; an offset past the end; a page that is no PCX.
  EXPECT_FALSE(LoadDcx(table({0}, 200), 0).ok);
  EXPECT_FALSE(LoadDcx(table({5000, 0}, 200), 0).ok);
  // Offset 12 is the first byte after the table (4 + 2 * 4), where the zero padding lacks the 10
  // that starts a PCX.
  EXPECT_FALSE(LoadDcx(table({12, 0}, 200), 0).ok);

  // A full table of 1024 pages reads as 1024 and takes no further page.
  std::vector<uint32_t> full(1024, 4 + 1025 * 4);
  full.push_back(0);
  auto big = table(full, 0);
  TIEBitmap one = RandomColours(2, 2, 2, 1);
  TIOParamsVals p;
  TMemoryStream pcx;
  bool aborting = false;
  TProgressRec pr(aborting);
  EncodePcxStream(pcx, one, p, pr);
  big.insert(big.end(), pcx.Bytes().begin(), pcx.Bytes().end());
  TMemoryStream s(big);
  EXPECT_EQ(GetDcxImageCount(s), 1024);
  // Starts as true so that the false expected below must come from the call. Index 1024 equals the
  // page count, so it is the table's limit that refuses it and not the index.
  bool ok = true;
  EXPECT_EQ(InsertPage(big, one, 1024, &ok), big);
  EXPECT_FALSE(ok);
}

}  // namespace

namespace {

TEST(PcxModule, DescriptorsDetectReadAndInsert) {
  const TIEFormatModule& pcx = PcxFormatModule();
  const TIEFormatModule& dcx = DcxFormatModule();
  TIEBitmap b = RandomColours(10, 4, 100, 3);
  TIOParamsVals p;
  TMemoryStream s;
  bool aborting = false;
  TProgressRec pr(aborting);
  pcx.Write(s, b, p, pr);
  ASSERT_FALSE(aborting);
  // Behind a 4-byte prefix, as the older stream header leaves it: the palette at the end is
  // still found.
  std::vector<uint8_t> prefixed = {'P', 'C', 'X', 0};
  prefixed.insert(prefixed.end(), s.Bytes().begin(), s.Bytes().end());
  TMemoryStream in(prefixed);
  in.SetPosition(4);
  EXPECT_TRUE(pcx.IsStream(in));
  // Set again so that the read does not depend on where detection leaves the stream.
  in.SetPosition(4);
  TIEBitmap got;
  std::unique_ptr<TIEMask> mask;
  TIOParamsVals rp;
  pcx.Read(in, got, rp, pr, mask);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(Rgb(got), Rgb(b));

  TempDir dir;
  const fs::path f = dir / "d.dcx";
  TMemoryStream d;
  dcx.Write(d, b, p, pr);
  WriteFileBytes(f, d.Bytes());
  TIOParamsVals ip;
  // Index 0 puts the new page before the existing one, so page 0 read back below must be c and not
  // b.
  ip.SetDCX_ImageIndex(0);
  TIEBitmap c = RandomColours(3, 3, 4, 4);
  EXPECT_EQ(dcx.InsertPage(f, c, ip, pr), 2);
  EXPECT_EQ(dcx.FrameCount(f), 2);
  TMemoryStream back(ReadFileBytes(f));
  EXPECT_TRUE(dcx.IsStream(back));
  back.SetPosition(0);
  EXPECT_EQ(dcx.Pages.PageCount(back), 2);
  TIOParamsVals rp2;
  rp2.SetDCX_ImageIndex(0);
  dcx.Pages.ReadPage(back, got, rp2, pr, mask);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(Rgb(got), Rgb(c));
}

}  // namespace

namespace {

// ---- through the front end ------------------------------------------------------------------

TEST(PcxFrontEnd, Contract) {
  formatcontract::CheckFormatContract({ioPCX, ".pcx", {ie1g, ie8g, ie8p, ie24RGB}, 0});
  formatcontract::CheckFormatContract({ioDCX, ".dcx", {ie1g, ie8p, ie24RGB}, 0});
}

TEST(PcxFrontEnd, GridSavesDcxPagesAndImageIOInsertsMore) {
  TempDir dir;
  TImageMView v;
  const TIEBitmap pages[] = {RandomColours(9, 5, 30, 31), RandomColours(4, 7, 2, 32)};
  for (const TIEBitmap& b : pages) {
    // AppendImage returns the index of the new, still empty item; the item then owns its own copy
    // of the bitmap.
    const int i = v.AppendImage();
    v.GetItem(i).bitmap = std::make_unique<TIEBitmap>(b);
  }
  TImageMIO mio(&v);
  const fs::path f = dir / "g.dcx";
  mio.SaveToFile(f);
  ASSERT_FALSE(mio.Aborting);
  EXPECT_EQ(FileFrameCount(f), 2);

  TIEBitmap extra = RandomColours(5, 5, 3, 33);
  {
    auto io = TImageIO::CreateFromBitmap(extra);
    // Index 1 lies between the two saved pages, so the final order is pages[0], extra, pages[1].
    io->Params().SetDCX_ImageIndex(1);
    io->InsertToFileDCX(f);
    ASSERT_FALSE(io->Aborting);
    // Past the page count: refused, the file is left as it was.
    const auto before = ReadFileBytes(f);
    io->Params().SetDCX_ImageIndex(7);
    io->InsertToFileDCX(f);
    EXPECT_TRUE(io->Aborting);
    EXPECT_EQ(ReadFileBytes(f), before);
  }

  TImageMView back;
  TImageMIO in(&back);
  ASSERT_TRUE(in.LoadFromFile(f));
  ASSERT_EQ(back.ImageCount(), 3);
  EXPECT_EQ(Rgb(back.GetBitmap(0)), Rgb(pages[0]));
  EXPECT_EQ(Rgb(back.GetBitmap(1)), Rgb(extra));
  EXPECT_EQ(Rgb(back.GetBitmap(2)), Rgb(pages[1]));

  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  EXPECT_EQ(PeerRgb("convert " + Quote(f.string() + "[2]") + " ppm:-", dir), Rgb(pages[1]));
}

}  // namespace
