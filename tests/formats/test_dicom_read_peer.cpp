// DICOM reader against dcmtk (dcmj2pnm, dcmcjpeg) and OpenJPEG on the corpus, and through the
// front end (detection, frame count, the thumbnail grid).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/dicom/dicom.h"
#include "formats/dicom/dicom_tags.h"
#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "platform/view.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::HaveTool;
using testsupport::Quote;
using testsupport::TempDir;

namespace {

// A PNM of any maxval (P2, P3, P5, P6), samples interleaved.
struct TImage {
  int w = 0, h = 0, ch = 0, maxval = 0;
  std::vector<int> v;
};

bool ReadAnyPnm(const fs::path& p, TImage& img) {
  std::ifstream in(p, std::ios::binary);
  std::string magic;
  if (!(in >> magic)) return false;
  auto next = [&](int& v) {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string line;
      std::getline(in, line);
      in >> std::ws;
    }
    return bool(in >> v);
  };
  if (!next(img.w) || !next(img.h) || !next(img.maxval)) return false;
  img.ch = magic == "P3" || magic == "P6" ? 3 : 1;
  const size_t n = size_t(img.w) * size_t(img.h) * size_t(img.ch);
  img.v.resize(n);
  if (magic == "P2" || magic == "P3") {
    for (int& s : img.v)
      if (!next(s)) return false;
    return true;
  }
  in.get();
  const int bytes = img.maxval > 255 ? 2 : 1;
  std::vector<uint8_t> raw(n * size_t(bytes));
  in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
  if (size_t(in.gcount()) != raw.size()) return false;
  for (size_t i = 0; i < n; ++i) img.v[i] = bytes == 2 ? (raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
  return true;
}

// Our bitmap as interleaved samples (R, G, B for colour).
TImage FromBitmap(const TIEBitmap& b) {
  TImage img;
  img.w = b.Width();
  img.h = b.Height();
  img.ch = b.PixelFormat() == ie24RGB ? 3 : 1;
  img.maxval = b.PixelFormat() == ie16g ? 65535 : 255;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const uint8_t* r = b.ScanLine(y);
      if (b.PixelFormat() == ie16g) img.v.push_back(reinterpret_cast<const uint16_t*>(r)[x]);
      else if (b.PixelFormat() == ie8g) img.v.push_back(r[x]);
      else img.v.insert(img.v.end(), {r[3 * x + 2], r[3 * x + 1], r[3 * x]});
    }
  return img;
}

// Stretches the samples linearly so that they span 0..top.
void Stretch(TImage& img, int top) {
  const auto [lo, hi] = std::minmax_element(img.v.begin(), img.v.end());
  const int mn = *lo, mx = *hi;
  if (mx == mn) return;
  for (int& s : img.v) s = int(std::lround(double(s - mn) / (mx - mn) * top));
}

// The largest gap between neighbouring distinct values: one step of the source's levels.
int LevelStep(const TImage& img) {
  std::set<int> levels(img.v.begin(), img.v.end());
  int step = 1, prev = -1;
  for (int l : levels) {
    if (prev >= 0) step = std::max(step, l - prev);
    prev = l;
  }
  return step;
}

int MaxDiff(const TImage& a, const TImage& b) {
  int d = 0;
  for (size_t i = 0; i < a.v.size(); ++i) d = std::max(d, std::abs(a.v[i] - b.v[i]));
  return d;
}

struct TOurs {
  bool aborting = false;
  TIEBitmap bmp;
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>();
};

TOurs LoadOurs(const fs::path& f, int index, TIEDicomRange range = iedrAdjust) {
  TOurs o;
  o.params->SetImageIndex(index);
  o.params->DICOM_Range = range;
  TIEWideFileStream s(f, fmOpenRead | fmShareDenyWrite);
  TProgressRec pr(o.aborting);
  DecodeDicomStream(s, *o.params, o.bmp, false, pr);
  return o;
}

std::string Ts(const TIOParamsVals& p) {
  std::string t = p.DICOM_Tags().GetTagString(0x0002, 0x0010);
  while (!t.empty() && (t.back() == '\0' || t.back() == ' ')) t.pop_back();
  return t.empty() ? "(none)" : t;
}

// dcmj2pnm's picture of frame Index (0-based), or false when it makes none.
bool Dcmtk(const fs::path& f, int index, const std::string& options, const TempDir& dir, TImage& out) {
  const fs::path o = dir / ("ref" + std::to_string(index) + ".pnm");
  // Overlay planes are not part of the image we read: dcmtk must not burn them in.
  const auto r = testsupport::Run("dcmj2pnm -O " + options + " +F " + std::to_string(index + 1) + " " +
                                  Quote(f.string()) + " " + Quote(o.string()));
  return r.exitCode == 0 && fs::exists(o) && ReadAnyPnm(o, out);
}

// The fragments of frame 0 of a single-frame encapsulated file, joined.
std::vector<uint8_t> Fragments(const fs::path& f) {
  const auto b = testsupport::ReadFileBytes(f);
  auto it = b.end();
  for (const char* vr : {"OB", "OW"}) {
    const std::vector<uint8_t> pat = {0xE0, 0x7F, 0x10, 0x00, uint8_t(vr[0]), uint8_t(vr[1]), 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    if (it == b.end()) it = std::search(b.begin(), b.end(), pat.begin(), pat.end());
  }
  if (it == b.end()) return {};
  size_t p = size_t(it - b.begin()) + 12;
  std::vector<uint8_t> out;
  for (int item = 0; p + 8 <= b.size(); ++item) {
    const uint32_t tag = uint32_t(b[p] | b[p + 1] << 8 | b[p + 2] << 16 | uint32_t(b[p + 3]) << 24);
    const uint32_t len = uint32_t(b[p + 4] | b[p + 5] << 8 | b[p + 6] << 16 | uint32_t(b[p + 7]) << 24);
    if (tag != 0xE000FFFE || p + 8 + len > b.size()) break;
    if (item > 0) out.insert(out.end(), b.begin() + long(p + 8), b.begin() + long(p + 8 + len));
    p += 8 + len;
  }
  return out;
}

// Files that dcmtk shows but we refuse, and why. Every other file must either decode as the
// peer shows it or fail in both.
const std::map<std::string, std::string> kRefused = {
    {"JPGExtended.dcm", "12-bit JPEG: the JPEG decoder handles 8-bit samples only"},
    {"SC_rgb_rle_32bit.dcm", "RLE of 3 x 32-bit samples: not a layout this reader decodes"},
    {"SC_rgb_rle_32bit_2frame.dcm", "RLE of 3 x 32-bit samples"},
    {"rtdose_1frame.dcm", "32-bit grey samples"},
    {"rtdose_expb.dcm", "32-bit grey samples"},
    {"badVR.dcm", "32-bit grey samples"},
    {"liver_expb_1frame.dcm", "1-bit samples"},
    {"DICOM.dcm", "9 bytes of pixel data for 65536 pixels (dcmtk fills the rest with zero)"},
};

}  // namespace

// Every DICOM file of the corpus: decoded as dcmj2pnm shows it (every frame), or refused where
// the transfer syntax or sample layout is one we do not decode. Grey images are compared after
// stretching the peer's picture to the full range, within one step of the stored levels:
// dcmtk's min-max window puts its centre half a level away from ours and rounds where we
// truncate. JPEG 2000 frames, which this dcmtk cannot decode, are compared with OpenJPEG.
TEST(DicomReadPeer, CorpusDecodesAsDcmtk) {
  if (!HaveTool("dcmj2pnm")) GTEST_SKIP() << "dcmtk not installed";
  std::vector<fs::path> files;
  for (const auto& f : testsupport::CorpusFiles({".dcm"})) files.push_back(f);
  if (files.empty()) GTEST_SKIP() << "no corpus";
  std::map<std::string, std::pair<int, int>> perTs;  // decoded, refused
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    TempDir dir;
    TOurs first = LoadOurs(f, 0);
    const std::string ts = Ts(*first.params);
    const int frames = std::max(first.params->ImageCount(), 1);
    const bool windowed = !first.params->DICOM_Tags().GetTagString(0x0028, 0x1050).empty() &&
                          !first.params->DICOM_Tags().GetTagString(0x0028, 0x1051).empty();
    const bool j2k = ts == "1.2.840.10008.1.2.4.90" || ts == "1.2.840.10008.1.2.4.91";
    const bool jls = ts == "1.2.840.10008.1.2.4.80" || ts == "1.2.840.10008.1.2.4.81";
    const std::string options = std::string(windowed ? "+Wi 1" : "+Wm") +
                                (first.bmp.PixelFormat() == ie16g ? " +opw" : " +op");
    TImage ref;
    const bool peer = Dcmtk(f, 0, options, dir, ref);
    if (first.aborting) {
      ++perTs[ts].second;
      // Refused: the peer cannot show it either, or we know why (JPEG-LS is never decoded).
      if (peer && !jls) EXPECT_TRUE(kRefused.count(f.filename().string())) << "dcmtk decodes it, we do not";
      continue;
    }
    ++perTs[ts].first;
    EXPECT_EQ(kRefused.count(f.filename().string()), 0u) << "listed as refused but decoded";
    if (j2k) continue;  // below, against OpenJPEG
    ASSERT_TRUE(peer) << "we decode what dcmtk cannot";
    for (int i = 0; i < frames; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      TOurs ours = i == 0 ? std::move(first) : LoadOurs(f, i);
      ASSERT_FALSE(ours.aborting);
      if (i > 0) ASSERT_TRUE(Dcmtk(f, i, options, dir, ref));
      TImage got = FromBitmap(ours.bmp);
      ASSERT_EQ(got.w, ref.w);
      ASSERT_EQ(got.h, ref.h);
      ASSERT_EQ(got.ch, ref.ch);
      if (got.ch == 1) {
        ASSERT_EQ(got.maxval, ref.maxval);
        Stretch(ref, ref.maxval);
        EXPECT_LE(MaxDiff(got, ref), LevelStep(ref) + 1);
      } else {
        // Lossy JPEG: two IDCT implementations; YCbCr conversions round within one level.
        const bool lossy = ts == "1.2.840.10008.1.2.4.50" || ts == "1.2.840.10008.1.2.4.51";
        EXPECT_LE(MaxDiff(got, ref), lossy ? 3 : 1);
      }
    }
  }
  for (const auto& [ts, n] : perTs)
    std::cout << "  transfer syntax " << ts << ": " << n.first << " decoded, " << n.second << " refused\n";
}

TEST(DicomReadPeer, Jpeg2000FramesAsOpenJpeg) {
  if (!HaveTool("opj_decompress")) GTEST_SKIP() << "OpenJPEG tools not installed";
  const char* names[] = {"693_J2KI.dcm", "JPEG2000.dcm", "SC_rgb_gdcm_KY.dcm", "examples_jpeg2k.dcm"};
  int seen = 0;
  for (const char* name : names) {
    const fs::path f = testsupport::CorpusFile(std::string("pydicom/") + name);
    if (!fs::exists(f)) continue;
    ++seen;
    SCOPED_TRACE(name);
    TempDir dir;
    // The stored values: black-and-white rule, slope 1 in these files.
    const TOurs ours = LoadOurs(f, 0, iedrSetBlackWhite);
    ASSERT_FALSE(ours.aborting);
    const auto frame = Fragments(f);
    ASSERT_FALSE(frame.empty());
    const bool colour = ours.bmp.PixelFormat() == ie24RGB;
    testsupport::WriteFileBytes(dir / "f.j2k", frame);
    const fs::path out = dir / (colour ? "r.ppm" : "r.pgm");
    ASSERT_EQ(testsupport::Run("opj_decompress -i " + Quote((dir / "f.j2k").string()) + " -o " + Quote(out.string()))
                  .exitCode,
              0);
    TImage ref;
    ASSERT_TRUE(ReadAnyPnm(out, ref));
    TImage got = FromBitmap(ours.bmp);
    ASSERT_EQ(got.v.size(), ref.v.size());
    if (!colour) {
      // Both add half the signed range: we by Bits Stored, OpenJPEG by the code stream's precision.
      const int bitsStored = int(ours.params->BitsPerSample);
      const bool sgn = ours.params->DICOM_Tags().GetTagNumeric(0x0028, 0x0103, 0) == 1;
      const int ourOffset = sgn ? 1 << (bitsStored - 1) : 0;
      const int refOffset = sgn ? (ref.maxval + 1) / 2 : 0;
      for (int& s : got.v) s -= ourOffset;
      for (int& s : ref.v) s -= refOffset;
    }
    EXPECT_EQ(MaxDiff(got, ref), 0);
  }
  if (!seen) GTEST_SKIP() << "no corpus";
}

// Frames split over several fragments, with and without an offset table, decode as dcmtk's
// unsplit decode.
TEST(DicomReadPeer, MultiFragmentJpegFrames) {
  if (!HaveTool("dcmcjpeg") || !HaveTool("dcmdrle") || !HaveTool("dcmj2pnm")) GTEST_SKIP() << "dcmtk not installed";
  const fs::path rle = testsupport::CorpusFile("pydicom/SC_rgb_rle_2frame.dcm");
  const fs::path ct = testsupport::CorpusFile("pydicom/CT_small.dcm");
  if (!fs::exists(rle) || !fs::exists(ct)) GTEST_SKIP() << "no corpus";
  TempDir dir;
  const fs::path native = dir / "native.dcm";
  ASSERT_EQ(testsupport::Run("dcmdrle " + Quote(rle.string()) + " " + Quote(native.string())).exitCode, 0);
  struct Case {
    fs::path source;
    const char* options;
  } cases[] = {{native, "+eb +fs 1"}, {native, "+eb +fs 1 -ot"}, {native, "+el +fs 1"}, {ct, "+el +fs 1"}};
  std::vector<TImage> previous;  // the frames of the case before
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " " + c.options);
    const fs::path enc = dir / "enc.dcm";
    ASSERT_EQ(testsupport::Run("dcmcjpeg " + std::string(c.options) + " " + Quote(c.source.string()) + " " +
                               Quote(enc.string()))
                  .exitCode,
              0);
    const int frames = LoadOurs(enc, 0).params->ImageCount();
    std::vector<TImage> decoded;
    for (int i = 0; i < frames; ++i) {
      TOurs ours = LoadOurs(enc, i);
      ASSERT_FALSE(ours.aborting);
      const bool grey = ours.bmp.PixelFormat() != ie24RGB;
      TImage got = FromBitmap(ours.bmp), ref;
      if (Dcmtk(enc, i, grey ? "+Wm +opw" : "+op", dir, ref)) {
        ASSERT_EQ(got.v.size(), ref.v.size());
        if (grey) Stretch(ref, ref.maxval);
        EXPECT_LE(MaxDiff(got, ref), grey ? LevelStep(ref) + 1 : 3);
      } else {
        // dcmtk cannot split frames without an offset table: the same data with a table.
        ASSERT_LT(size_t(i), previous.size());
        EXPECT_EQ(got.v, previous[size_t(i)].v);
      }
      decoded.push_back(std::move(got));
    }
    previous = std::move(decoded);
  }
}

TEST(DicomReadFrontEnd, DetectionFrameCountAndThumbnailGrid) {
  const fs::path f = testsupport::CorpusFile("pydicom/SC_rgb_rle_2frame.dcm");
  if (!fs::exists(f)) GTEST_SKIP() << "no corpus";
  EXPECT_EQ(DetectFileType(f), ioDICOM);
  EXPECT_EQ(FileFrameCount(f), 2);

  TImageIO io;
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.LoadFromFile(f));
  EXPECT_EQ(io.Params().ImageCount(), 2);
  EXPECT_EQ(io.Params().ImageIndex(), 1);
  const TIEBitmap second = *io.IEBitmap();

  TImageMView v;
  TImageMIO mio(&v);
  ASSERT_TRUE(mio.LoadFromFile(f));
  ASSERT_EQ(v.ImageCount(), 2);
  EXPECT_EQ(FromBitmap(v.GetBitmap(1)).v, FromBitmap(second).v);
  EXPECT_NE(FromBitmap(v.GetBitmap(0)).v, FromBitmap(second).v);

  // A file we refuse leaves no thumbnail and reports the failure.
  const fs::path refused = testsupport::CorpusFile("pydicom/SC_rgb_jls_lossy_line.dcm");
  if (fs::exists(refused)) {
    TImageMView w;
    TImageMIO m2(&w);
    EXPECT_FALSE(m2.LoadFromFile(refused));
    EXPECT_EQ(w.ImageCount(), 0);
    TImageIO io2;
    EXPECT_FALSE(io2.LoadFromFile(refused));
    EXPECT_TRUE(io2.Aborting);
  }
}
