// DICOM writing: files in every transfer syntax the writer offers, checked by dcmtk (parsing,
// file format, decoded pixels, frame count); the completed attributes; refusals before anything
// is written; the PackBits rows of RLE frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "formats/dicom/dicom_tags.h"
#include "formats/dicom/dicom_write.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A picture with long runs (the top rows), a gradient and (unless smooth) noise, different for
// each seed.
TIEBitmap Picture(TIEPixelFormat pf, int w, int h, unsigned seed, bool smooth = false) {
  TIEBitmap b(w, h, pf);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      const unsigned v = y < h / 3 && !smooth ? seed * 40 + (x / 7) * 3
                                              : unsigned(x * 4 + y * 2 + seed) ^ (smooth ? 0 : rng() & 3);
      switch (pf) {
        case ie1g:
          if ((v >> 2) & 1) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          break;
        case ie8g: row[x] = uint8_t(v); break;
        case ie16g: StoreLE16(row + 2 * x, uint16_t(v * 257 + (smooth ? 0 : rng() & 3))); break;
        default:
          row[3 * x] = uint8_t(v);
          row[3 * x + 1] = uint8_t(v / 2 + 60);
          row[3 * x + 2] = uint8_t(255 - v);
          break;
      }
    }
  }
  return b;
}

void SetLayout(TIOParamsVals& p, const TIEBitmap& b) {
  switch (b.PixelFormat()) {
    case ie1g: p.BitsPerSample = 1, p.SamplesPerPixel = 1; break;
    case ie8g: p.BitsPerSample = 8, p.SamplesPerPixel = 1; break;
    case ie16g: p.BitsPerSample = 16, p.SamplesPerPixel = 1; break;
    default: p.BitsPerSample = 8, p.SamplesPerPixel = 3; break;
  }
  p.Width = b.Width();
  p.Height = b.Height();
}

// Writes the frames with Begin/Write/End; false when the write reported failure.
bool WriteFrames(TStream& s, TIOParamsVals& p, std::vector<TIEBitmap>& frames, int announced = -1) {
  bool aborting = false;
  TProgressRec pr(aborting);
  SetLayout(p, frames[0]);
  auto c = BeginDicomWrite(s, p, announced < 0 ? int(frames.size()) : announced, pr);
  for (auto& f : frames) WriteDicomImage(c.get(), f);
  EndDicomWrite(std::move(c));
  return !aborting;
}

// 16-bit ASCII PGM (dcmj2pnm +opw).
bool ReadAsciiPgm(const fs::path& path, int& w, int& h, std::vector<int>& v) {
  std::ifstream in(path);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> w >> h >> maxval) || magic != "P2") return false;
  v.resize(size_t(w) * size_t(h));
  for (auto& s : v)
    if (!(in >> s)) return false;
  return true;
}

// Frame k (0-based) as dcmj2pnm decodes it, compared with the source picture: the PSNR of the
// 8-bit samples, or infinity when every sample matches. -1 when the decode failed.
double DecodedPsnr(const fs::path& dcm, int k, const TIEBitmap& src, const TempDir& dir) {
  const TIEPixelFormat pf = src.PixelFormat();
  const int W = src.Width(), H = src.Height();
  const fs::path out = dir / ("frame" + std::to_string(k) + (pf == ie16g ? ".pgm" : ".pnm"));
  const auto r = testsupport::Run("dcmj2pnm " + std::string(pf == ie16g ? "+opw" : "+op") + " +F " +
                                  std::to_string(k + 1) + " " + Quote(dcm.string()) + " " + Quote(out.string()));
  if (r.exitCode != 0) {
    ADD_FAILURE() << r.output;
    return -1;
  }
  if (pf == ie16g) {
    int w = 0, h = 0;
    std::vector<int> v;
    if (!ReadAsciiPgm(out, w, h, v) || w != W || h != H) return -1;
    std::vector<uint8_t> a, b;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int s = LoadLE16(src.ScanLine(y) + 2 * x);
        if (s != v[size_t(y) * size_t(W) + size_t(x)]) {
          a.push_back(uint8_t(s >> 8));
          b.push_back(uint8_t(v[size_t(y) * size_t(W) + size_t(x)] >> 8));
        }
      }
    return a.empty() ? INFINITY : Psnr(a.data(), b.data(), a.size()) - 10 * std::log10(double(a.size()) / (W * H));
  }
  Pnm pnm;
  if (!ReadPnm(out, pnm) || pnm.width != W || pnm.height != H) return -1;
  std::vector<uint8_t> expect;
  for (int y = 0; y < H; ++y) {
    const uint8_t* row = src.ScanLine(y);
    for (int x = 0; x < W; ++x) {
      if (pf == ie1g) expect.push_back((row[x >> 3] >> (7 - (x & 7))) & 1);
      if (pf == ie8g) expect.push_back(row[x]);
      if (pf == ie24RGB) expect.insert(expect.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
    }
  }
  if (expect.size() != pnm.data.size()) return -1;
  // dcmtk renders 1-bit samples as 0 and 128: only black or not counts.
  if (pf == ie1g)
    for (auto& v : pnm.data) v = v != 0;
  return Psnr(expect.data(), pnm.data.data(), expect.size());
}

std::string Dump(const fs::path& dcm, const std::string& options = "") {
  return testsupport::Run("dcmdump " + options + " " + Quote(dcm.string())).output;
}

const char* Name(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g: return "ie1g";
    case ie8g: return "ie8g";
    case ie16g: return "ie16g";
    default: return "ie24RGB";
  }
}

}  // namespace

// Every layout in every syntax the writer offers: dcmtk parses the file without a warning, takes
// it as a DICOM file, counts its frames, and decodes each frame to the pixels that went in
// (exactly for native, RLE and lossless JPEG 2000; JPEG within 30 dB).
TEST(DicomWrite, PeersDecodeEverySyntax) {
  if (!HaveTool("dcmdump") || !HaveTool("dcmj2pnm") || !HaveTool("dcmftest")) GTEST_SKIP() << "dcmtk is absent";
  TempDir dir;
  struct Case {
    TIEDicomCompression ts;
    TIEPixelFormat pf;
    double minPsnr;  // INFINITY: exact
  } cases[] = {
      {iedcUncompressed, ie1g, INFINITY},      {iedcUncompressed, ie8g, INFINITY},
      {iedcUncompressed, ie16g, INFINITY},     {iedcUncompressed, ie24RGB, INFINITY},
      {iedcUncompressed_BE, ie1g, INFINITY},   {iedcUncompressed_BE, ie8g, INFINITY},
      {iedcUncompressed_BE, ie16g, INFINITY},  {iedcUncompressed_BE, ie24RGB, INFINITY},
      {iedcUncompressed_Implicit, ie24RGB, INFINITY},
      {iedcRLE, ie8g, INFINITY},               {iedcRLE, ie16g, INFINITY},
      {iedcRLE, ie24RGB, INFINITY},            {iedcJPEG, ie8g, 30},
      {iedcJPEG, ie24RGB, 30},                 {iedcJPEG2000, ie8g, INFINITY},
      {iedcJPEG2000, ie16g, INFINITY},         {iedcJPEG2000, ie24RGB, INFINITY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(IEDicomTransferSyntax(k.ts)) + " " + Name(k.pf));
    // Odd sizes: odd rows, odd frame lengths, a 1-bit frame that ends inside a byte.
    const bool lossy = !std::isinf(k.minPsnr);
    std::vector<TIEBitmap> frames = {Picture(k.pf, 45, 17, 1, lossy), Picture(k.pf, 45, 17, 2, lossy),
                                     Picture(k.pf, 45, 17, 3, lossy)};
    TIOParamsVals p(nullptr);
    p.SetDICOM_Compression(k.ts);
    p.DICOM_J2000Rate = 1;  // lossless, so the samples can be compared exactly
    TMemoryStream ms;
    ASSERT_TRUE(WriteFrames(ms, p, frames));
    const fs::path f = dir / "out.dcm";
    ms.SaveToFile(f);

    const std::string dump = Dump(f, "-ll warn");
    EXPECT_EQ(dump.find("W: "), std::string::npos) << dump;
    EXPECT_EQ(dump.find("E: "), std::string::npos) << dump;
    EXPECT_EQ(dump.find("??"), std::string::npos);
    EXPECT_EQ(testsupport::Run("dcmftest " + Quote(f.string())).exitCode, 0);
    const std::string frameCount = Dump(f, "+P NumberOfFrames");
    EXPECT_NE(frameCount.find("[3]"), std::string::npos) << frameCount;
    const std::string expectTs =
        k.ts == iedcUncompressed_Implicit ? "1.2.840.10008.1.2.1" : IEDicomTransferSyntax(k.ts);
    EXPECT_NE(Dump(f, "-Un +P 0002,0010").find("[" + expectTs + "]"), std::string::npos);

    fs::path decodable = f;
    if (k.ts == iedcJPEG2000) {
      if (!HaveTool("gdcmconv")) continue;
      decodable = dir / "raw.dcm";
      const auto r = testsupport::Run("gdcmconv --raw " + Quote(f.string()) + " " + Quote(decodable.string()));
      ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    if (k.ts == iedcRLE && HaveTool("dcmdrle")) {
      const auto r = testsupport::Run("dcmdrle " + Quote(f.string()) + " " + Quote((dir / "drle.dcm").string()));
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_EQ(r.output, "");
    }
    for (int i = 0; i < 3; ++i) {
      const double psnr = DecodedPsnr(decodable, i, frames[size_t(i)], dir);
      if (std::isinf(k.minPsnr))
        EXPECT_TRUE(std::isinf(psnr)) << "frame " << i << " psnr " << psnr;
      else
        EXPECT_GE(psnr, k.minPsnr) << "frame " << i;
    }
  }
}

namespace {

// A UID element's value without its padding.
std::string UidText(std::string v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
  return v;
}

}  // namespace

// An image that did not come from DICOM becomes a complete secondary capture object: dciodvfy
// finds no error in it and gdcm reads it, for one frame (the single-frame class) and for several
// (the multi-frame class of the layout, with the attributes that class requires).
TEST(DicomWrite, FreshImagesAreValidObjects) {
  if (!HaveTool("dciodvfy")) GTEST_SKIP() << "dciodvfy is absent";
  const bool gdcm = HaveTool("gdcminfo");
  TempDir dir;
  struct Case {
    TIEPixelFormat pf;
    TIEDicomCompression ts;
    const char* multiFrameClass;
  } cases[] = {
      {ie1g, iedcUncompressed, "1.2.840.10008.5.1.4.1.1.7.1"},
      {ie8g, iedcUncompressed, "1.2.840.10008.5.1.4.1.1.7.2"},
      {ie8g, iedcJPEG, "1.2.840.10008.5.1.4.1.1.7.2"},
      {ie16g, iedcUncompressed_BE, "1.2.840.10008.5.1.4.1.1.7.3"},
      {ie16g, iedcRLE, "1.2.840.10008.5.1.4.1.1.7.3"},
      {ie16g, iedcJPEG2000, "1.2.840.10008.5.1.4.1.1.7.3"},
      {ie24RGB, iedcUncompressed, "1.2.840.10008.5.1.4.1.1.7.4"},
      {ie24RGB, iedcRLE, "1.2.840.10008.5.1.4.1.1.7.4"},
      {ie24RGB, iedcJPEG, "1.2.840.10008.5.1.4.1.1.7.4"},
      {ie24RGB, iedcJPEG2000, "1.2.840.10008.5.1.4.1.1.7.4"},
  };
  for (const Case& c : cases) {
    for (int n : {1, 3}) {
      SCOPED_TRACE(std::string(Name(c.pf)) + " " + IEDicomTransferSyntax(c.ts) + " frames " + std::to_string(n));
      std::vector<TIEBitmap> frames;
      for (int i = 0; i < n; ++i) frames.push_back(Picture(c.pf, 20, 10, unsigned(i + 1)));
      TIOParamsVals p(nullptr);
      p.SetDICOM_Compression(c.ts);
      TMemoryStream ms;
      ASSERT_TRUE(WriteFrames(ms, p, frames));
      EXPECT_EQ(UidText(p.DICOM_Tags().GetTagString(0x0008, 0x0016)), n == 1 ? "1.2.840.10008.5.1.4.1.1.7" : c.multiFrameClass);
      const fs::path f = dir / "sc.dcm";
      ms.SaveToFile(f);
      const auto r = testsupport::Run("dciodvfy " + Quote(f.string()) + " 2>&1");
      EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
      if (gdcm) {
        const auto g = testsupport::Run("gdcminfo " + Quote(f.string()) + " 2>&1");
        EXPECT_EQ(g.exitCode, 0) << g.output;
      }
    }
  }
}

// A file read from another class and saved with several frames becomes a multi-frame secondary
// capture with an instance UID of its own; a class that holds several frames is kept, a
// multi-frame secondary capture becomes the one of the layout written.
TEST(DicomWrite, SeveralFramesTakeAClassThatHoldsThem) {
  struct Case {
    const char* source;
    int frames;
    const char* written;
    bool newInstance;
  } cases[] = {
      {"1.2.840.10008.5.1.4.1.1.2", 2, "1.2.840.10008.5.1.4.1.1.7.2", true},     // CT image
      {"1.2.840.10008.5.1.4.1.1.2", 1, "1.2.840.10008.5.1.4.1.1.2", false},      // one frame: kept
      {"1.2.840.10008.5.1.4.1.1.7.4", 2, "1.2.840.10008.5.1.4.1.1.7.2", true},   // true colour, now grey
      {"1.2.840.10008.5.1.4.1.1.7.4", 1, "1.2.840.10008.5.1.4.1.1.7.2", true},
      {"1.2.840.10008.5.1.4.1.1.7.2", 2, "1.2.840.10008.5.1.4.1.1.7.2", false},  // already right
      {"1.2.840.10008.5.1.4.1.1.3.1", 2, "1.2.840.10008.5.1.4.1.1.3.1", false},  // ultrasound multi-frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " frames " + std::to_string(c.frames));
    std::vector<TIEBitmap> frames;
    for (int i = 0; i < c.frames; ++i) frames.push_back(Picture(ie8g, 8, 4, unsigned(i + 1)));
    TIOParamsVals p(nullptr);
    p.DICOM_Tags().SetTagString(0x0008, 0x0016, c.source);
    p.DICOM_Tags().SetTagString(0x0008, 0x0018, "1.2.3.4");
    TMemoryStream ms;
    ASSERT_TRUE(WriteFrames(ms, p, frames));
    EXPECT_EQ(UidText(p.DICOM_Tags().GetTagString(0x0008, 0x0016)), c.written);
    EXPECT_EQ(UidText(p.DICOM_Tags().GetTagString(0x0008, 0x0018)) != "1.2.3.4", c.newInstance);
    EXPECT_EQ(UidText(p.DICOM_Tags().GetTagString(0x0002, 0x0002)), c.written);
  }
}

// More frames than one page number vector can list: the frames are spaced by a frame time, and a
// vector left from an earlier save goes.
TEST(DicomWrite, TooManyPagesForTheVectorTakeAFrameTime) {
  std::vector<TIEBitmap> frames(12774, Picture(ie8g, 1, 1, 1));
  TIOParamsVals p(nullptr);
  p.DICOM_Tags().SetTagString(0x0018, 0x2001, "1\\2");
  TMemoryStream ms;
  ASSERT_TRUE(WriteFrames(ms, p, frames));
  const TIEDicomTags& t = p.DICOM_Tags();
  EXPECT_LT(t.IndexOf(0x0018, 0x2001), 0);
  EXPECT_EQ(UidText(t.GetTagString(0x0018, 0x1063)), "0");
  const uint8_t pointer[4] = {0x18, 0x00, 0x63, 0x10};
  const std::vector<uint8_t> bytes = ms.Bytes();
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), pointer, pointer + 4), bytes.end());
}

namespace {

// Fixed identity, so that two writes of the same frames give the same bytes (the class is the
// writer's choice for the frames).
void FixIdentity(TIOParamsVals& p) {
  auto& t = p.DICOM_Tags();
  t.SetTagString(0x0008, 0x0018, "1.2.3.4");
  t.SetTagString(0x0020, 0x000D, "1.2.3.5");
  t.SetTagString(0x0020, 0x000E, "1.2.3.6");
}

size_t Find(const std::vector<uint8_t>& d, std::initializer_list<uint8_t> pattern, size_t from = 0) {
  const std::vector<uint8_t> p(pattern);
  auto it = std::search(d.begin() + ptrdiff_t(from), d.end(), p.begin(), p.end());
  return it == d.end() ? std::string::npos : size_t(it - d.begin());
}

}  // namespace

// Encapsulated frames: undefined pixel data length, an offset table with one entry per frame (the
// first 0) pointing at each frame's item, even item lengths, and the sequence delimiter last.
TEST(DicomWrite, EncapsulatedLayout) {
  for (TIEDicomCompression ts : {iedcJPEG, iedcRLE}) {
    SCOPED_TRACE(IEDicomTransferSyntax(ts));
    std::vector<TIEBitmap> frames = {Picture(ie8g, 33, 9, 1), Picture(ie8g, 33, 9, 2), Picture(ie8g, 33, 9, 3)};
    TIOParamsVals p(nullptr);
    p.SetDICOM_Compression(ts);
    TMemoryStream ms;
    ASSERT_TRUE(WriteFrames(ms, p, frames));
    const std::vector<uint8_t>& d = ms.Bytes();
    const size_t px = Find(d, {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0});
    ASSERT_NE(px, std::string::npos);
    EXPECT_EQ(LoadLE32(&d[px + 8]), 0xFFFFFFFFu);
    ASSERT_EQ(LoadLE32(&d[px + 12]), 0xE000FFFEu);
    ASSERT_EQ(LoadLE32(&d[px + 16]), 12u);
    const size_t first = px + 20 + 12;
    size_t at = first;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(LoadLE32(&d[px + 20 + 4 * size_t(k)]), at - first) << k;
      ASSERT_EQ(LoadLE32(&d[at]), 0xE000FFFEu) << k;
      const uint32_t len = LoadLE32(&d[at + 4]);
      EXPECT_EQ(len % 2, 0u);
      if (ts == iedcRLE) EXPECT_EQ(LoadLE32(&d[at + 8]), 1u);  // one segment for 8-bit grey
      at += 8 + len;
    }
    ASSERT_EQ(at + 8, d.size());
    EXPECT_EQ(LoadLE32(&d[at]), 0xE0DDFFFEu);
    EXPECT_EQ(LoadLE32(&d[at + 4]), 0u);
  }
}

// Every refusal comes before a byte is written or the tag list is touched.
TEST(DicomWrite, RefusalsWriteNothing) {
  struct Case {
    TIEDicomCompression ts;
    int samples, bits;
    TIEDicomRange range;
    const char* message;
  } cases[] = {
      {iedcUncompressed, 1, 8, iedrSetBlackWhite, "DICOM_Range = iedrSetBlackWhite not supported for saving"},
      {iedcUncompressed, 4, 8, iedrAdjust, "DICOM saving: unsupported SamplesPerPixel and/or BitsPerSample"},
      {iedcUncompressed, 3, 16, iedrAdjust, "DICOM saving: unsupported SamplesPerPixel and/or BitsPerSample"},
      {iedcUncompressed, 1, 12, iedrAdjust, "DICOM saving: unsupported SamplesPerPixel and/or BitsPerSample"},
      {iedcJPEG, 1, 16, iedrAdjust, "DICOM saving: unsupported pixel format"},
      {iedcJPEG, 1, 1, iedrAdjust, "DICOM saving: unsupported pixel format"},
      {iedcRLE, 1, 1, iedrAdjust, "DICOM saving: unsupported pixel format"},
      {iedcJPEG2000, 1, 1, iedrAdjust, "DICOM saving: unsupported pixel format"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    TIOParamsVals p(nullptr);
    p.SetDICOM_Compression(k.ts);
    p.DICOM_Tags().SetTagString(0x0028, 0x1050, "40");
    p.SamplesPerPixel = k.samples;
    p.BitsPerSample = k.bits;
    p.Width = p.Height = 4;
    p.DICOM_Range = k.range;
    const int before = p.DICOM_Tags().Count();
    bool aborting = false;
    TProgressRec pr(aborting);
    TMemoryStream ms;
    try {
      BeginDicomWrite(ms, p, 1, pr);
      ADD_FAILURE() << "no exception";
    } catch (const EIEException& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
    EXPECT_EQ(ms.Size(), 0);
    EXPECT_EQ(p.DICOM_Tags().Count(), before);
  }
}

// Frames that do not match the announcement: a pixel format the writer cannot store, another
// size, too few frames (the file would claim frames it lacks), too many (ignored).
TEST(DicomWrite, FramesMustMatchTheAnnouncement) {
  auto begin = [](TMemoryStream& ms, TIOParamsVals& p, bool& aborting, int count) {
    TProgressRec pr(aborting);
    p.SamplesPerPixel = 3, p.BitsPerSample = 8, p.Width = 8, p.Height = 4;
    return BeginDicomWrite(ms, p, count, pr);
  };
  {
    TIOParamsVals p(nullptr);
    TMemoryStream ms;
    bool aborting = false;
    auto c = begin(ms, p, aborting, 1);
    TIEBitmap rgba(8, 4, ie32RGB), small(7, 4, ie24RGB);
    EXPECT_THROW(
        {
          try {
            WriteDicomImage(c.get(), rgba);
          } catch (const EIEException& e) {
            EXPECT_STREQ(e.what(), "DICOM saving: unsupported pixel format");
            throw;
          }
        },
        EIEException);
    EXPECT_THROW(WriteDicomImage(c.get(), small), EIEException);
    EndDicomWrite(std::move(c));
    EXPECT_TRUE(aborting) << "no frame was written";
  }
  {
    TIOParamsVals p(nullptr);
    TMemoryStream ms;
    bool aborting = false;
    auto c = begin(ms, p, aborting, 3);
    TIEBitmap b = Picture(ie24RGB, 8, 4, 1);
    WriteDicomImage(c.get(), b);
    WriteDicomImage(c.get(), b);
    EndDicomWrite(std::move(c));
    EXPECT_TRUE(aborting);
  }
  {
    // Announcing 2 and writing 3 gives the file of the first 2.
    std::vector<uint8_t> out[2];
    for (int i = 0; i < 2; ++i) {
      std::vector<TIEBitmap> frames = {Picture(ie24RGB, 8, 4, 1), Picture(ie24RGB, 8, 4, 2)};
      if (i == 1) frames.push_back(Picture(ie24RGB, 8, 4, 3));
      TIOParamsVals p(nullptr);
      FixIdentity(p);
      TMemoryStream ms;
      ASSERT_TRUE(WriteFrames(ms, p, frames, 2));
      out[i] = ms.Bytes();
    }
    EXPECT_EQ(out[0], out[1]);
  }
  EndDicomWrite(nullptr);
  TIEBitmap b(1, 1, ie8g);
  WriteDicomImage(nullptr, b);
}

// A stream that takes fewer bytes than given fails the write, early (header) or late (frames,
// with the buffer flushed in large blocks).
TEST(DicomWrite, ShortStreamSetsAborting) {
  for (size_t room : {size_t(100), size_t(2000), size_t(60000)}) {
    std::vector<uint8_t> buf(room);
    TIEMemStream s(buf.data(), int64_t(buf.size()));
    std::vector<TIEBitmap> frames = {Picture(ie24RGB, 100, 100, 1), Picture(ie24RGB, 100, 100, 2)};
    TIOParamsVals p(nullptr);
    EXPECT_FALSE(WriteFrames(s, p, frames)) << room;
  }
}

// Progress of a 16-bit RLE frame: whole percentages, each once, rising to 100.
TEST(DicomWrite, ProgressRisesOnce) {
  TIOParamsVals p(nullptr);
  p.SetDICOM_Compression(iedcRLE);
  TIEBitmap b = Picture(ie16g, 30, 50, 1);
  SetLayout(p, b);
  bool aborting = false;
  TProgressRec pr(aborting);
  std::vector<int> seen;
  pr.fOnProgress = [&](void*, int per) { seen.push_back(per); };
  TMemoryStream ms;
  auto c = BeginDicomWrite(ms, p, 1, pr);
  WriteDicomImage(c.get(), b);
  EndDicomWrite(std::move(c));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.back(), 100);
}

namespace {

// PackBits decoding; false on a code that runs past the end or on the no-operation code, which
// the writer uses only to pad a segment, never inside a row.
bool UnpackBits(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < in.size();) {
    const int n = int8_t(in[i++]);
    if (n >= 0) {
      if (i + size_t(n) + 1 > in.size()) return false;
      out.insert(out.end(), in.begin() + ptrdiff_t(i), in.begin() + ptrdiff_t(i) + n + 1);
      i += size_t(n) + 1;
    } else if (n == -128) {
      return false;
    } else {
      if (i >= in.size()) return false;
      out.insert(out.end(), size_t(1 - n), in[i++]);
    }
  }
  return true;
}

}  // namespace

// PackBits rows decode to what went in, with runs and literals of at most 128 bytes, short runs
// at the end of a row kept, and no row longer than its literal worst case.
TEST(DicomWrite, PackBitsRows) {
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> rows = {
      {}, {7}, {7, 7}, {1, 2, 2}, {1, 1, 1}, {1, 2, 3, 3, 3, 3, 4, 5, 5},
      std::vector<uint8_t>(128, 9), std::vector<uint8_t>(129, 9), std::vector<uint8_t>(300, 9),
  };
  std::vector<uint8_t> distinct(300), pairs(301), noisy(1000);
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = uint8_t(i * 7);
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = uint8_t(i / 2);
  for (auto& v : noisy) v = uint8_t(rng() % 3);
  rows.insert(rows.end(), {distinct, pairs, noisy});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size());
    std::vector<uint8_t> packed, back;
    DicomPackBitsRow(row.data(), int(row.size()), packed);
    ASSERT_TRUE(UnpackBits(packed, back));
    EXPECT_EQ(back, row);
    EXPECT_LE(packed.size(), row.size() + (row.size() + 127) / 128);
  }
}

namespace {

// A tag list as a read file leaves it: stale image attributes, a group length, private elements
// of unknown type, a "US or SS" element, a URL, a value too long for a 16-bit length, a value
// that does not fit its dictionary type, nested sequences, and an element numbered after the
// pixel data.
void FillReadTags(TIOParamsVals& p) {
  auto& t = p.DICOM_Tags();
  FixIdentity(p);
  t.SetTagString(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.2");
  const uint32_t groupLength = 1234;
  t.AddTag(0x0008, 0x0000, dvUL, &groupLength, 4);
  const std::string url = "http://example.com/wado?x=1 ";
  t.AddTag(0x0008, 0x1190, dvUR, url.data(), int32_t(url.size()));
  t.AddTag(0x0009, 0x0010, dvUnknown, "PRIVATE CREATOR ", 16);
  const uint8_t priv[4] = {1, 2, 3, 4};
  t.AddTag(0x0009, 0x1001, dvUnknown, priv, 4);
  t.SetTagNumeric(0x0018, 0x9810, 0x1234);
  // The dictionary says SL, the file held 2 bytes.
  const uint8_t shortSl[2] = {5, 0};
  t.AddTag(0x0018, 0x6020, dvSL, shortSl, 2);
  const std::string longText(70000, 'A');
  t.AddTag(0x0018, 0x1030, dvLO, longText.data(), int32_t(longText.size()));
  t.SetTagNumeric(0x0028, 0x0101, 12);
  t.SetTagNumeric(0x0028, 0x0102, 11);
  t.SetTagString(0x0028, 0x1050, "40");
  t.SetTagString(0x0028, 0x1052, "-1024");
  t.SetTagString(0x0028, 0x2110, "01");
  const uint16_t lut[3] = {256, 0, 16};
  t.AddTag(0x0028, 0x1101, dvUSorSS, lut, 6);

  auto item = [](const char* uid) {
    auto l = std::make_unique<TIEDicomTags>();
    l->SetTagString(0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.2");
    l->SetTagString(0x0008, 0x1155, uid);
    return l;
  };
  TIEDicomTagsList inner;
  inner.push_back(item("1.9.1"));
  TIEDicomTagsList outer;
  outer.push_back(item("1.9.2"));
  auto second = item("1.9.3");
  second->AddTag(0x0008, 0x1140, dvSQ, nullptr, 0, std::move(inner));
  outer.push_back(std::move(second));
  t.AddTag(0x0008, 0x1140, dvSQ, nullptr, 0, std::move(outer));
  const uint8_t coeff[4] = {1, 0, 2, 0};
  t.AddTag(0x7FE0, 0x0020, dvOW, coeff, 4);
}

std::string DataSetDump(const fs::path& f) {
  const std::string d = Dump(f, "-Un");
  const size_t at = d.find("# Dicom-Data-Set");
  return at == std::string::npos ? d : d.substr(d.find('\n', d.find('\n', at) + 1));
}

}  // namespace

// What a read file's tag list becomes: the stored image described anew, stale descriptions of
// the source's values dropped, every element with a valid VR and length form, sequences with
// defined lengths, and the same data set in big-endian (dcmconv turns it back into the
// little-endian file).
TEST(DicomWrite, ReadTagsAreWrittenValid) {
  if (!HaveTool("dcmdump") || !HaveTool("dcmconv")) GTEST_SKIP() << "dcmtk is absent";
  TempDir dir;
  for (TIEDicomCompression ts : {iedcUncompressed, iedcUncompressed_BE}) {
    std::vector<TIEBitmap> frames = {Picture(ie16g, 9, 5, 1)};
    TIOParamsVals p(nullptr);
    FillReadTags(p);
    p.SetDICOM_Compression(ts);
    TMemoryStream ms;
    ASSERT_TRUE(WriteFrames(ms, p, frames));
    ms.SaveToFile(dir / (ts == iedcUncompressed ? "le.dcm" : "be.dcm"));
  }
  const fs::path le = dir / "le.dcm", be = dir / "be.dcm", back = dir / "back.dcm";
  for (const fs::path& f : {le, be}) {
    const std::string warn = Dump(f, "-ll warn");
    EXPECT_EQ(warn.find("W: "), std::string::npos) << warn;
    EXPECT_EQ(warn.find("E: "), std::string::npos) << warn;
  }
  const std::string d = DataSetDump(le);
  for (const char* want : {"(0028,0101) US 16", "(0028,0102) US 15", "(0028,2110) CS [01]", "(0018,9810) US 4660",
                           "UR [http://example.com/wado?x=1]", "(0009,0010) UN 50\\52\\49", "(0018,1030) UN 41",
                           "(0018,6020) UN 05\\00", "(0009,1001) UN 01\\02\\03\\04", "(0008,1155) UI [1.9.1]",
                           "(0008,1155) UI [1.9.3]"})
    EXPECT_NE(d.find(want), std::string::npos) << want << "\n" << d;
  EXPECT_NE(Dump(le, "-Un").find("(0002,0002) UI [1.2.840.10008.5.1.4.1.1.2]"), std::string::npos);
  for (const char* gone : {"(0008,0000)", "(0028,1050)", "(0028,1052)", "(0028,1101)", "undefined length"})
    EXPECT_EQ(d.find(gone), std::string::npos) << gone;
  EXPECT_LT(d.find("(7fe0,0010)"), d.find("(7fe0,0020)"));

  const auto r = testsupport::Run("dcmconv +te " + Quote(be.string()) + " " + Quote(back.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(DataSetDump(back), d);
}
