// DICOM reader: data set layouts, frame location, value mapping and colour on small hand-made
// files; damaged input; PackBits segments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/dicom/dicom.h"
#include "formats/dicom/dicom_read.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/failure.h"
#include "platform/streams.h"

namespace {

// A DICOM file put together element by element. Group 0002 is always explicit little-endian;
// the rest follows the chosen encoding.
struct TDcm {
  // Both flags are looked up at each write, so a test can switch them midway, as the sequence test
  // does to put implicit elements inside an explicit file.
  bool bigEndian = false;
  bool implicit = false;
  // Bytes are only appended and no length is patched in later, so each length has to be right, or
  // wrong on purpose, when its header is written.
  std::vector<uint8_t> b;

  // The byte order is an argument instead of being taken from bigEndian, because group 0002 stays
  // little-endian in a big-endian file.
  void U16(uint16_t v, bool be) {
    if (be) b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    else b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
  // The halves are ordered as well as the bytes within them: 0x01020304 becomes 01 02 03 04 in
  // big-endian and 04 03 02 01 in little-endian.
  void U32(uint32_t v, bool be) {
    if (be) { U16(uint16_t(v >> 16), true); U16(uint16_t(v), true); }
    else { U16(uint16_t(v), false); U16(uint16_t(v >> 16), false); }
  }
  // True for the VRs whose explicit header carries a 32-bit length. A VR missing from this list
  // would get the short header, and everything after it would be misread.
  static bool Long(const std::string& vr) {
    for (const char* l : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN", "UR", "UT", "UV"})
      if (vr == l) return true;
    return false;
  }
  // Writes tag, VR and length but no value. The length is not checked against what follows, which
  // lets tests announce 0xFFFFFFFF for an undefined length or claim more bytes than they supply.
  void Header(uint16_t g, uint16_t e, const std::string& vr, uint32_t len) {
    const bool meta = g == 0x0002;
    const bool be = bigEndian && !meta;
    U16(g, be);
    U16(e, be);
    // The implicit form has no VR: four bytes of tag and a 32-bit length, even for VRs that are
    // short in the explicit form.
    if (implicit && !meta) {
      U32(len, be);
      return;
    }
    b.insert(b.end(), vr.begin(), vr.end());
    if (Long(vr)) {
      // Two reserved bytes come before the 32-bit length, making this header 12 bytes long instead
      // of 8.
      U16(0, be);
      U32(len, be);
    } else {
      // Only the low 16 bits are kept, so a value under a short VR must stay below 65536 bytes.
      U16(uint16_t(len), be);
    }
  }
  // The value goes out exactly as given, with no swapping. Multi-byte samples for a big-endian
  // file have to go through Words instead.
  void Raw(uint16_t g, uint16_t e, const std::string& vr, const std::vector<uint8_t>& v) {
    Header(g, e, vr, uint32_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
  }
  void Text(uint16_t g, uint16_t e, const std::string& vr, std::string s) {
    // DICOM values have even length: UI is padded with a NUL, other text with a space. "after"
    // therefore takes six bytes, and the space is still there when the tag is read back.
    if (s.size() % 2) s += vr == "UI" ? '\0' : ' ';
    Raw(g, e, vr, std::vector<uint8_t>(s.begin(), s.end()));
  }
  void US(uint16_t g, uint16_t e, uint16_t v) {
    Header(g, e, "US", 2);
    U16(v, bigEndian && g != 0x0002);
  }
  // The length is in bytes, twice the number of words. Passing "US" as the VR writes a
  // multi-valued element such as a palette descriptor. Unlike US, this makes no exception for
  // group 0002.
  void Words(uint16_t g, uint16_t e, const std::vector<uint16_t>& v, const std::string& vr = "OW") {
    Header(g, e, vr, uint32_t(v.size() * 2));
    for (uint16_t w : v) U16(w, bigEndian);
  }
  // Item and delimiter tags have no VR in any encoding, so they bypass Header and always take a
  // 32-bit length.
  void Item(uint32_t len) {
    U16(0xFFFE, bigEndian);
    U16(0xE000, bigEndian);
    U32(len, bigEndian);
  }
  // 0xE00D closes an item of undefined length and 0xE0DD closes a sequence or encapsulated pixel
  // data. The length of a delimiter is zero.
  void Delimiter(uint16_t e) {
    U16(0xFFFE, bigEndian);
    U16(e, bigEndian);
    U32(0, bigEndian);
  }

  // Preamble, "DICM" and the transfer syntax.
  static TDcm WithMeta(const std::string& ts) {
    TDcm d;
    d.b.assign(128, 0);
    d.b.insert(d.b.end(), {'D', 'I', 'C', 'M'});
    // This is the only element of group 0002. No group length is written, so the end of the group
    // shows only by the group number of the next element.
    d.Text(0x0002, 0x0010, "UI", ts);
    // Any other transfer syntax, compressed and deflated ones included, leaves both flags off and
    // so gets an explicit little-endian data set.
    d.bigEndian = ts == "1.2.840.10008.1.2.2";
    d.implicit = ts == "1.2.840.10008.1.2";
    return d;
  }
  // Bits Stored is set equal to Bits Allocated, and no planar configuration is written; a test
  // that needs other values adds the element afterwards.
  void Image(int w, int h, int spp, int bits, const std::string& photometric, int frames = 1, int pixelRep = 0) {
    US(0x0028, 0x0002, uint16_t(spp));
    Text(0x0028, 0x0004, "CS", photometric);
    // A single-frame file leaves the frame count out, so those tests also cover a reader that has
    // to assume one frame.
    if (frames != 1) Text(0x0028, 0x0008, "IS", std::to_string(frames));
    US(0x0028, 0x0010, uint16_t(h));
    US(0x0028, 0x0011, uint16_t(w));
    US(0x0028, 0x0100, uint16_t(bits));
    US(0x0028, 0x0101, uint16_t(bits));
    US(0x0028, 0x0103, uint16_t(pixelRep));
  }
};

// What one decode leaves behind. Tests look at aborting before the bitmap, since the pixels mean
// something only when it is false.
struct TLoad {
  bool aborting = false;
  TIEBitmap bmp;
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>();
};

// Decodes one frame, counted from 0, out of memory. The default range stretches the samples to
// full scale; tests that compare stored values pass iedrSetBlackWhite.
TLoad Load(const std::vector<uint8_t>& bytes, int index = 0, TIEDicomRange range = iedrAdjust, bool preview = false) {
  TLoad l;
  l.params->SetImageIndex(index);
  l.params->DICOM_Range = range;
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  // The progress record is built on the flag inside the result, which is how a failure in the
  // decoder reaches the caller.
  TProgressRec pr(l.aborting);
  DecodeDicomStream(s, *l.params, l.bmp, preview, pr);
  return l;
}

// Rows are read through ScanLine, as 16-bit words for ie16g and as bytes otherwise, so this must
// not be given a colour bitmap.
std::vector<int> Grey(const TIEBitmap& b) {
  std::vector<int> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x)
      v.push_back(b.PixelFormat() == ie16g ? reinterpret_cast<const uint16_t*>(b.ScanLine(y))[x] : b.ScanLine(y)[x]);
  return v;
}

// R, G, B of every pixel.
std::vector<int> Rgb(const TIEBitmap& b) {
  std::vector<int> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      // The bitmap keeps its 24-bit pixels as B, G, R, hence the reversed indexes below. The step
      // of 3 fits ie24RGB only.
      const uint8_t* p = b.ScanLine(y) + 3 * x;
      v.insert(v.end(), {p[2], p[1], p[0]});
    }
  return v;
}

// An RLE frame of one 8-bit segment holding the bytes literally.
std::vector<uint8_t> RleFrame(const std::vector<uint8_t>& pixels) {
  // The RLE header is 64 bytes of little-endian 32-bit numbers: the segment count, then up to 15
  // offsets. One segment starting at 64, right behind the header, needs only the low bytes set.
  std::vector<uint8_t> f(64, 0);
  f[0] = 1;
  f[4] = 64;
  for (size_t i = 0; i < pixels.size(); i += 128) {
    const size_t n = std::min<size_t>(128, pixels.size() - i);
    // A PackBits count byte of n - 1 announces n literal bytes, so one run holds at most 128. Four
    // pixels become 3 and the four bytes.
    f.push_back(uint8_t(n - 1));
    f.insert(f.end(), pixels.begin() + long(i), pixels.begin() + long(i + n));
  }
  // Fragments must have even length: four pixels give 64 + 1 + 4 = 69 bytes, padded to 70.
  if (f.size() % 2) f.push_back(0);
  return f;
}

// Pixel data of undefined length: the offset table, then the fragments.
void Encapsulated(TDcm& d, const std::vector<uint32_t>& table, const std::vector<std::vector<uint8_t>>& fragments) {
  d.Header(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
  // The offset table item is written even when the table is empty, with length 0; without it the
  // first fragment would be taken for the table.
  d.Item(uint32_t(table.size() * 4));
  for (uint32_t o : table) d.U32(o, d.bigEndian);
  for (const auto& f : fragments) {
    d.Item(uint32_t(f.size()));
    d.b.insert(d.b.end(), f.begin(), f.end());
  }
  d.Delimiter(0xE0DD);
}

}  // namespace

TEST(DicomReadLayout, EveryEncodingGivesTheSameSamplesAndTags) {
  // Values such as 300 (0x012C) have two different bytes, so a swap in the wrong byte order cannot
  // go unnoticed.
  const std::vector<uint16_t> px = {0, 1, 300, 4095, 1000, 77};
  struct Case {
    const char* name;
    bool meta;
    const char* ts;
  } cases[] = {{"implicit without preamble", false, ""},
               {"implicit with meta", true, "1.2.840.10008.1.2"},
               {"explicit little-endian", true, "1.2.840.10008.1.2.1"},
               {"explicit big-endian", true, "1.2.840.10008.1.2.2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without meta starts straight at the first element, with no preamble and no "DICM",
    // so the reader has to recognise the encoding from the elements themselves.
    TDcm d = c.meta ? TDcm::WithMeta(c.ts) : TDcm{false, true, {}};
    d.Text(0x0008, 0x0060, "CS", "MR");
    d.Image(3, 2, 1, 16, "MONOCHROME2");
    d.Words(0x7FE0, 0x0010, px);
    const TLoad l = Load(d.b, 0, iedrSetBlackWhite);
    ASSERT_FALSE(l.aborting);
    ASSERT_EQ(l.bmp.PixelFormat(), ie16g);
    EXPECT_EQ(Grey(l.bmp), std::vector<int>(px.begin(), px.end()));
    const TIEDicomTags& t = l.params->DICOM_Tags();
    // Binary values sit in the list little-endian, whatever the file's order.
    EXPECT_EQ(t.GetTagNumeric(0x0028, 0x0011, -1), 3);
    EXPECT_EQ(t.GetTagString(0x0008, 0x0060), "MR");
    EXPECT_EQ(t.IndexOf(0x7FE0, 0x0010), -1);  // the image itself is not a tag
    EXPECT_EQ(l.params->Width, 3);
    EXPECT_EQ(l.params->BitsPerSample, 16);
    EXPECT_EQ(l.params->ImageCount(), 1);
  }
}

TEST(DicomReadLayout, SequencesItemsAndLongLengthVRs) {
  TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
  // A sequence of undefined length with three items of defined length.
  d.Header(0x0008, 0x1140, "SQ", 0xFFFFFFFF);
  for (int i = 0; i < 3; ++i) {
    // Each item holds one element: 8 bytes of explicit header and "1.2" padded to 4 bytes. Its
    // length closes it, so no item delimiter follows.
    d.Item(8 + 4);
    d.Text(0x0008, 0x1150, "UI", "1.2");
  }
  d.Delimiter(0xE0DD);
  // UR, UC and OL have 32-bit lengths: read with 16-bit ones the rest would derail.
  d.Text(0x0008, 0x0120, "UR", "http://example.org/x");
  d.Text(0x0008, 0x0119, "UC", "long code value");
  d.Raw(0x0066, 0x0040, "OL", {1, 0, 0, 0});
  // An unknown element as UN of undefined length holds an implicit little-endian sequence.
  d.Header(0x0009, 0x1010, "UN", 0xFFFFFFFF);
  d.Item(0xFFFFFFFF);
  // Only the nested element turns implicit. The flag goes back before the next explicit element,
  // which checks that the reader returns to the outer encoding too.
  d.implicit = true;
  d.Text(0x0010, 0x0010, "PN", "Nested");
  d.implicit = false;
  d.Delimiter(0xE00D);
  d.Delimiter(0xE0DD);
  d.Text(0x0010, 0x0020, "LO", "after");
  d.Image(2, 1, 1, 8, "MONOCHROME2");
  d.Raw(0x7FE0, 0x0010, "OB", {5, 9});
  const TLoad l = Load(d.b);
  ASSERT_FALSE(l.aborting);
  const TIEDicomTags& t = l.params->DICOM_Tags();
  const TIEDicomTagsList* items = t.GetTagChildren(0x0008, 0x1140);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 3u);
  // The NUL that pads a UI value is not part of the expected text, whereas the space padding of UC
  // and LO below is.
  EXPECT_EQ((*items)[2]->GetTagString(0x0008, 0x1150), "1.2");
  EXPECT_EQ(t.GetTagString(0x0008, 0x0120), "http://example.org/x");
  EXPECT_EQ(t.GetTagString(0x0008, 0x0119), "long code value ");
  const TIEDicomTagsList* un = t.GetTagChildren(0x0009, 0x1010);
  ASSERT_NE(un, nullptr);
  ASSERT_EQ(un->size(), 1u);
  EXPECT_EQ((*un)[0]->GetTagString(0x0010, 0x0010), "Nested");
  EXPECT_EQ(t.GetTagString(0x0010, 0x0020), "after ");
  // The default range stretches the two samples, so 5 and 9 become the ends 0 and 255.
  EXPECT_EQ(Grey(l.bmp), (std::vector<int>{0, 255}));
}

TEST(DicomReadLayout, DeflatedDataSetIsInflated) {
  // The data set after group 0002 is raw deflate; build it with zlib through a plain file.
  TDcm body{false, false, {}};
  body.Image(2, 2, 1, 8, "MONOCHROME2");
  body.Raw(0x7FE0, 0x0010, "OB", {10, 20, 30, 40});
  TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1.99");
  std::vector<uint8_t> packed(body.b.size() + 64);
  // Stored (uncompressed) deflate blocks: header byte 1 (final, stored), LEN, NLEN, data.
  packed.assign({1, uint8_t(body.b.size()), uint8_t(body.b.size() >> 8), uint8_t(~body.b.size()),
                 uint8_t(~(body.b.size() >> 8))});
  packed.insert(packed.end(), body.b.begin(), body.b.end());
  // Group 0002 stays uncompressed; the deflate stream begins directly behind it.
  d.b.insert(d.b.end(), packed.begin(), packed.end());
  const TLoad l = Load(d.b, 0, iedrSetBlackWhite);
  ASSERT_FALSE(l.aborting);
  EXPECT_EQ(Grey(l.bmp), (std::vector<int>{10, 20, 30, 40}));
}

TEST(DicomReadFrames, NativeFramesAndIndexLimit) {
  TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
  d.Image(2, 2, 1, 8, "MONOCHROME2", 3);
  d.Raw(0x7FE0, 0x0010, "OB", {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24});
  // Frames are 4 bytes each, so index 2 starts at byte 8 and takes 21 to 24.
  TLoad l = Load(d.b, 2, iedrSetBlackWhite);
  ASSERT_FALSE(l.aborting);
  EXPECT_EQ(Grey(l.bmp), (std::vector<int>{21, 22, 23, 24}));
  // A frame past the last one is a failure, not the last frame.
  l = Load(d.b, 3, iedrSetBlackWhite);
  EXPECT_TRUE(l.aborting);
  // The frame count is filled in even when the requested frame does not exist, so a caller can
  // learn the valid range from the failed load.
  EXPECT_EQ(l.params->ImageCount(), 3);
  l = Load(d.b, 9, iedrSetBlackWhite);
  EXPECT_TRUE(l.aborting);
  TIEMemStream s(d.b.data(), int64_t(d.b.size()));
  // Counting starts at the stream's current position, not at its beginning, and from inside the
  // preamble nothing parses.
  s.SetPosition(5);
  EXPECT_EQ(GetDicomImageCount(s), 0);  // not a data set from there
  s.SetPosition(0);
  EXPECT_EQ(GetDicomImageCount(s), 3);
  EXPECT_EQ(s.Position(), 0);
}

TEST(DicomReadFrames, EncapsulatedFramesByTableByCountAndSplitFragments) {
  const std::vector<uint8_t> f0 = {1, 2, 3, 4}, f1 = {50, 60, 70, 80};
  const auto r0 = RleFrame(f0), r1 = RleFrame(f1);
  {
    SCOPED_TRACE("empty offset table: one fragment per frame");
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.5");
    d.Image(2, 2, 1, 8, "MONOCHROME2", 2);
    Encapsulated(d, {}, {r0, r1});
    const TLoad l = Load(d.b, 1, iedrSetBlackWhite);
    ASSERT_FALSE(l.aborting);
    EXPECT_EQ(Grey(l.bmp), (std::vector<int>{50, 60, 70, 80}));
  }
  {
    SCOPED_TRACE("a frame in two fragments, found through the offset table");
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.5");
    d.Image(2, 2, 1, 8, "MONOCHROME2", 2);
    // The cut at byte 40 falls inside the 64-byte RLE header, so the fragments have to be joined
    // before even the segment offsets can be read.
    const std::vector<uint8_t> a(r1.begin(), r1.begin() + 40), b(r1.begin() + 40, r1.end());
    // Offsets count from the item tag of the first fragment. Frame 1 starts after that item's
    // 8-byte header and the 70 bytes of r0, at 78.
    Encapsulated(d, {0, uint32_t(8 + r0.size())}, {r0, a, b});
    TLoad l = Load(d.b, 1, iedrSetBlackWhite);
    ASSERT_FALSE(l.aborting);
    EXPECT_EQ(Grey(l.bmp), (std::vector<int>{50, 60, 70, 80}));
    l = Load(d.b, 0, iedrSetBlackWhite);
    EXPECT_EQ(Grey(l.bmp), (std::vector<int>{1, 2, 3, 4}));
  }
  {
    SCOPED_TRACE("an offset that names no fragment");
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.5");
    d.Image(2, 2, 1, 8, "MONOCHROME2", 2);
    // The fragments start at offsets 0 and 78, so 6 points into the middle of the first one.
    Encapsulated(d, {0, 6}, {r0, r1});
    EXPECT_TRUE(Load(d.b, 1).aborting);
  }
}

TEST(DicomReadMapping, AdjustRescalesWindowsAndStretches) {
  struct Case {
    const char* name;
    std::vector<uint16_t> px;
    // A null intercept, centre or width means the element is left out of the file. Rescale Slope
    // is never written.
    const char* intercept;
    const char* centre;
    const char* width;
    const char* photometric;
    // Expected 16-bit output. In the MONOCHROME1 case 10 lies halfway between 0 and 20: 32767.5 is
    // cut to 32767, and inverting gives 65535 - 32767 = 32768. Equal samples leave no range to
    // stretch, so 7 stays 7.
    std::vector<int> want;
  } cases[] = {
      // A bright sample before a negative one: the offset must not grow under the extremes.
      {"negative rescaled values", {130, 0}, "-100", nullptr, nullptr, "MONOCHROME2", {65535, 0}},
      {"first of several window values", {0, 100, 200}, nullptr, "100\\900", "101\\5", "MONOCHROME2",
       {0, 33095, 65535}},  // ((100 - 99.5) / 100 + 0.5) x 65535
      {"one-value window is a threshold", {99, 100, 101}, nullptr, "100", "1", "MONOCHROME2", {0, 65535, 65535}},
      {"one value everywhere stays", {7, 7}, nullptr, nullptr, nullptr, "MONOCHROME2", {7, 7}},
      {"MONOCHROME1 comes out inverted", {0, 10, 20}, nullptr, nullptr, nullptr, "MONOCHROME1", {65535, 32768, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
    d.Image(int(c.px.size()), 1, 1, 16, c.photometric);
    if (c.centre) d.Text(0x0028, 0x1050, "DS", c.centre);
    if (c.width) d.Text(0x0028, 0x1051, "DS", c.width);
    if (c.intercept) d.Text(0x0028, 0x1052, "DS", c.intercept);
    d.Words(0x7FE0, 0x0010, c.px);
    const TLoad l = Load(d.b);
    ASSERT_FALSE(l.aborting);
    EXPECT_EQ(Grey(l.bmp), c.want);
  }
}

TEST(DicomReadMapping, BlackWhiteKeepsSignedValuesAndSetsTheDisplayRange) {
  TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
  d.Image(3, 1, 1, 16, "MONOCHROME2", 1, 1);
  // If the second value won, the signed offset would be 2048 instead of 32768 and the samples
  // below would differ.
  d.US(0x0028, 0x0101, 12);  // a second Bits Stored: the first one counts
  d.Text(0x0028, 0x1050, "DS", "40");
  d.Text(0x0028, 0x1051, "DS", "400");
  d.Text(0x0028, 0x1052, "DS", "-1024");
  // -5, 0 and 100 as signed 16-bit words, with junk above bit 15 impossible; overlay bits none.
  d.Words(0x7FE0, 0x0010, {uint16_t(-5), 0, 100});
  const TLoad l = Load(d.b, 0, iedrSetBlackWhite);
  ASSERT_FALSE(l.aborting);
  // Signed samples are moved up by half the 16-bit range, so -5 becomes 32768 - 5 = 32763. The
  // intercept is not applied to them.
  EXPECT_EQ(Grey(l.bmp), (std::vector<int>{32763, 32768, 32868}));
  // The intercept is taken out of the window instead: 32768 - (-1024) = 33792. Centre 40 and width
  // 400 then give black at 33632 and white at 34032.
  EXPECT_DOUBLE_EQ(l.params->DICOM_WindowCenterOffset, 32768 + 1024);
  EXPECT_DOUBLE_EQ(l.bmp.BlackValue, 40 + 32768 + 1024 - 200);
  EXPECT_DOUBLE_EQ(l.bmp.WhiteValue, 40 + 32768 + 1024 + 200);
}

TEST(DicomReadColour, PaletteRgbAndPlanes) {
  {
    SCOPED_TRACE("8-bit palette through the descriptor's first value, clamped");
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
    d.Image(4, 1, 1, 8, "PALETTE COLOR");
    // Each descriptor holds the number of entries, the first pixel value mapped and the bits per
    // entry: 2 entries, starting at value 10, 8 bits.
    for (uint16_t e : {0x1101, 0x1102, 0x1103}) d.Words(0x0028, e, {2, 10, 8}, "US");
    d.Words(0x0028, 0x1201, {0x0011, 0x0022});
    d.Words(0x0028, 0x1202, {0x0033, 0x0044});
    d.Words(0x0028, 0x1203, {0x0055, 0x0066});
    // Values 10 and 11 pick entries 0 and 1; 0 lies below the first mapped value and takes entry
    // 0, and 200 lies past the last and takes entry 1.
    d.Raw(0x7FE0, 0x0010, "OB", {10, 11, 0, 200});
    const TLoad l = Load(d.b);
    ASSERT_FALSE(l.aborting);
    ASSERT_EQ(l.bmp.PixelFormat(), ie24RGB);
    EXPECT_EQ(Rgb(l.bmp), (std::vector<int>{0x11, 0x33, 0x55, 0x22, 0x44, 0x66, 0x11, 0x33, 0x55, 0x22, 0x44, 0x66}));
  }
  {
    SCOPED_TRACE("16-bit entries: divided by 257 for 8-bit indexes, whole for 16-bit ones");
    for (int bits : {8, 16}) {
      TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
      d.Image(2, 1, 1, bits, "PALETTE COLOR");
      for (uint16_t e : {0x1101, 0x1102, 0x1103}) d.Words(0x0028, e, {2, 0, 16}, "US");
      for (uint16_t e : {0x1201, 0x1202, 0x1203}) d.Words(0x0028, e, {0xFFFF, 0x8000});
      if (bits == 8) d.Raw(0x7FE0, 0x0010, "OB", {1, 0});
      else d.Words(0x7FE0, 0x0010, {1, 0});
      const TLoad l = Load(d.b);
      ASSERT_FALSE(l.aborting);
      if (bits == 8) {
        ASSERT_EQ(l.bmp.PixelFormat(), ie24RGB);
        // 0x8000 / 257 is 127.5 and comes out as 127, while 0xFFFF / 257 is exactly 255. Pixel 1
        // comes first, so the darker entry does too.
        EXPECT_EQ(Rgb(l.bmp), (std::vector<int>{127, 127, 127, 255, 255, 255}));
      } else {
        ASSERT_EQ(l.bmp.PixelFormat(), ie48RGB);
        const auto* p = reinterpret_cast<const uint16_t*>(l.bmp.ScanLine(0));
        EXPECT_EQ(std::vector<int>(p, p + 6), (std::vector<int>{0x8000, 0x8000, 0x8000, 0xFFFF, 0xFFFF, 0xFFFF}));
      }
    }
  }
  for (int planar : {0, 1}) {
    SCOPED_TRACE(planar ? "planes" : "interleaved");
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
    d.Image(2, 1, 3, 8, "RGB");
    d.US(0x0028, 0x0006, uint16_t(planar));
    // Both layouts describe the pixels (1, 2, 3) and (4, 5, 6); by planes, the two reds come
    // first, then the greens, then the blues.
    d.Raw(0x7FE0, 0x0010, "OB", planar ? std::vector<uint8_t>{1, 4, 2, 5, 3, 6} : std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
    const TLoad l = Load(d.b);
    ASSERT_FALSE(l.aborting);
    ASSERT_EQ(l.bmp.PixelFormat(), ie24RGB);
    EXPECT_EQ(Rgb(l.bmp), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  }
}

TEST(DicomReadDamage, FailsCleanlyAndNeverGuessesRawPixels) {
  auto grey = [](const std::string& ts, int bits, std::vector<uint8_t> px) {
    TDcm d = TDcm::WithMeta(ts);
    d.Image(2, 2, 1, bits, "MONOCHROME2");
    d.Raw(0x7FE0, 0x0010, "OB", px);
    return d.b;
  };
  const std::vector<uint8_t> four = {1, 2, 3, 4};
  std::vector<uint8_t> pastEnd = grey("1.2.840.10008.1.2.1", 8, four);
  // One of the four pixel bytes is left. Three missing bytes are too many, whereas the single
  // missing byte at the end of this test is accepted.
  pastEnd.resize(pastEnd.size() - 3);  // the pixel data's length now runs past the end
  std::vector<uint8_t> valuePastEnd;
  {
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
    d.Header(0x0010, 0x0010, "PN", 40);
    d.b.insert(d.b.end(), {'A', 'B'});
    valuePastEnd = d.b;
  }
  std::vector<uint8_t> badRle;
  {
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.5");
    d.Image(2, 2, 1, 8, "MONOCHROME2");
    auto f = RleFrame(four);
    f[0] = 16;  // more segments than the header can hold
    Encapsulated(d, {}, {f});
    badRle = d.b;
  }
  std::vector<uint8_t> rleBackwards;
  {
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.5");
    d.Image(2, 2, 3, 8, "RGB");
    auto f = RleFrame(four);
    // Three 8-bit samples need three segments, so the count is right and only the order of the
    // offsets, 64, 70, 66, is wrong.
    f[0] = 3;
    f[8] = 70;
    f[12] = 66;  // segment 2 before segment 1
    Encapsulated(d, {}, {f});
    rleBackwards = d.b;
  }
  std::vector<uint8_t> noRows;
  {
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
    d.Image(2, 0, 1, 8, "MONOCHROME2");
    d.Raw(0x7FE0, 0x0010, "OB", four);
    noRows = d.b;
  }
  std::vector<uint8_t> deep;
  {
    TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
    // Each round opens a sequence and an item of undefined length, and nothing closes them,
    // leaving the data 200 levels deep where it ends.
    for (int i = 0; i < 200; ++i) {
      d.Header(0x0008, 0x1140, "SQ", 0xFFFFFFFF);
      d.Item(0xFFFFFFFF);
    }
    deep = d.b;
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"JPEG-LS is not decoded", grey("1.2.840.10008.1.2.4.80", 8, four)},
      {"unknown transfer syntax", grey("1.2.3.4", 8, four)},
      {"32-bit samples", grey("1.2.840.10008.1.2.1", 32, std::vector<uint8_t>(16, 1))},
      {"1-bit samples", grey("1.2.840.10008.1.2.1", 1, {0xFF, 0})},
      {"pixel data short by more than two bytes", pastEnd},
      {"a value past the end", valuePastEnd},
      {"RLE segment count above 15", badRle},
      {"RLE offsets out of order", rleBackwards},
      {"no rows", noRows},
      {"sequences nested without end", deep},
      {"no pixel data", TDcm::WithMeta("1.2.840.10008.1.2.1").b},
      {"empty stream", {}},
      {"zeros", std::vector<uint8_t>(300, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TLoad l = Load(c.bytes);
    EXPECT_TRUE(l.aborting);
  }
  // Missing only the pad byte: the rest of the frame reads as zero.
  std::vector<uint8_t> lastByte = grey("1.2.840.10008.1.2.1", 8, four);
  lastByte.pop_back();
  const TLoad l = Load(lastByte, 0, iedrSetBlackWhite);
  ASSERT_FALSE(l.aborting);
  EXPECT_EQ(Grey(l.bmp), (std::vector<int>{1, 2, 3, 0}));
}

TEST(DicomReadRle, PackBitsSegments) {
  struct Case {
    std::vector<uint8_t> in;
    // Both the room in the output and the number of bytes wanted; a longer run is cut here, as 4
    // copies of 5 are cut to 3.
    size_t expected;
    std::vector<uint8_t> out;
  } cases[] = {
      {{2, 7, 8, 9}, 3, {7, 8, 9}},
      {{uint8_t(-3), 5}, 3, {5, 5, 5}},         // a run of 4, clipped at what is expected
      {{0x80, 0, 1}, 1, {1}},                   // -128 is skipped
      {{4, 1, 2}, 5, {1, 2}},                   // a literal cut by the segment's end
      {{uint8_t(-1)}, 2, {}},                   // a run without its byte
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.expected, 0xEE);
    const size_t n = DecodeDicomRleSegment(c.in.data(), c.in.size(), out.data(), c.expected);
    // Trimming to the returned count checks that count too: if it were too high, 0xEE filler would
    // remain and the comparison would fail.
    out.resize(n);
    EXPECT_EQ(out, c.out);
  }
}

TEST(DicomReadDetect, ContentTestKeepsThePosition) {
  TDcm d = TDcm::WithMeta("1.2.840.10008.1.2.1");
  TIEMemStream s(d.b.data(), int64_t(d.b.size()));
  EXPECT_TRUE(IsDicomStream(s));
  EXPECT_EQ(s.Position(), 0);
  // 100 bytes cannot hold the 128-byte preamble and "DICM", so the test must cope with a short
  // read and still restore the position.
  const std::vector<uint8_t> shortOne(100, 0);
  TIEMemStream t(shortOne.data(), 100);
  EXPECT_FALSE(IsDicomStream(t));
  EXPECT_EQ(t.Position(), 0);
}

TEST(DicomReadFrames, LayoutsNotReadAreNamedInTheReason) {
  // 32-bit native samples, JPEG-LS pixel data and no pixel data: refused, and the reason says why.
  TDcm wide = TDcm::WithMeta("1.2.840.10008.1.2.1");
  wide.Image(2, 1, 1, 32, "MONOCHROME2");
  // Two pixels of 4 bytes fill the frame exactly, so the sample size is the only ground for
  // refusal.
  wide.Raw(0x7FE0, 0x0010, "OB", std::vector<uint8_t>(8, 1));
  TDcm ls = TDcm::WithMeta("1.2.840.10008.1.2.4.80");
  ls.Image(2, 1, 1, 8, "MONOCHROME2");
  Encapsulated(ls, {}, {{0xFF, 0xD8, 0xFF, 0xF7, 0, 0}});
  // A sound data set without pixels (a plan, a report) is not damaged either.
  TDcm plan = TDcm::WithMeta("1.2.840.10008.1.2.1");
  const struct {
    // Only a reference is kept, so the data sets above have to outlive this table.
    const TDcm& d;
    const char* said;
  } cases[] = {{wide, "not supported: DICOM pixels of 1 sample of 32 bits"},
               {ls, "not supported: DICOM transfer syntax JPEG-LS, 1.2.840.10008.1.2.4.80"},
               {plan, "no such image: the file holds DICOM elements and no pixel data"}};
  for (const auto& c : cases) {
    // The failure record lives outside the load, so it is emptied first; otherwise the text
    // checked below could come from an earlier case.
    IEClearFailure();
    const TLoad l = Load(c.d.b);
    EXPECT_TRUE(l.aborting);
    EXPECT_EQ(IETakeFailure().Text(), c.said);
  }
}
