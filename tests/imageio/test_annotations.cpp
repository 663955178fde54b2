// Imaging annotation blocks (tag 32932): the layout written, marks of every kind surviving a
// write and a read, font heights brought to one creation scale, damaged blocks; packed DIBs; the
// vector-object block's buffer and stream forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imageio/metadata/annotations.h"
#include "imageio/metadata/tiffifd.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

namespace {

uint32_t LE32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}
void Add32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void AddNamed(std::vector<uint8_t>& v, uint32_t type, const char* name, const std::vector<uint8_t>& data,
              bool intSize32 = true) {
  Add32(v, type);
  Add32(v, 12);
  char n[8] = {};
  std::strncpy(n, name, 8);
  v.insert(v.end(), n, n + 8);
  Add32(v, uint32_t(data.size()));
  if (!intSize32) Add32(v, 0);
  v.insert(v.end(), data.begin(), data.end());
}

TIEImagingObject& AddMark(TIEImagingAnnot& a, uint32_t type, int seed) {
  TIEImagingObject& o = a.AddObject();
  for (size_t i = 0; i < o.attrib.size(); ++i) o.attrib[i] = uint8_t(i * 7 + seed);
  o.SetUType(type);
  o.SetInt(oian::lfHeight, -75);  // the common creation scale keeps it as it is
  return o;
}

struct ParsedBlock {
  uint32_t type;
  std::string name;               // named blocks
  std::vector<uint8_t> data;      // named data or the 164 attribute bytes
};

// Walks a block written with 32-bit integers.
std::vector<ParsedBlock> Parse(const std::vector<uint8_t>& b) {
  std::vector<ParsedBlock> out;
  size_t p = 8;
  while (p + 8 <= b.size()) {
    ParsedBlock k{LE32(b, p), "", {}};
    const uint32_t hs = LE32(b, p + 4);
    p += 8;
    if (k.type == 5) {
      EXPECT_EQ(hs, 164u);
      k.data.assign(b.begin() + long(p), b.begin() + long(p + 164));
      p += 164;
    } else {
      EXPECT_EQ(hs, 12u);
      k.name.assign(reinterpret_cast<const char*>(&b[p]), strnlen(reinterpret_cast<const char*>(&b[p]), 8));
      const uint32_t n = LE32(b, p + 8);
      p += 12;
      k.data.assign(b.begin() + long(p), b.begin() + long(p + n));
      p += n;
    }
    out.push_back(k);
  }
  EXPECT_EQ(p, b.size());
  return out;
}

std::vector<uint8_t> Z(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

}  // namespace

TEST(ImagingAnnot, FilledRectangleBlockLayout) {
  TIEImagingAnnot a;
  TIEImagingObject& o = AddMark(a, ieiaFilledRect, 3);
  const auto attrib = o.attrib;
  const std::vector<uint8_t> b = a.SaveToStandardBuffer();
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(LE32(b, 0), 0u);
  EXPECT_EQ(LE32(b, 4), 1u);
  const auto blocks = Parse(b);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0].type, 2u);
  EXPECT_EQ(blocks[0].name, "OiGroup");
  EXPECT_EQ(blocks[0].data, Z("0"));
  EXPECT_EQ(blocks[1].type, 2u);
  EXPECT_EQ(blocks[1].name, "OiIndex");
  EXPECT_EQ(blocks[1].data, Z("1"));
  EXPECT_EQ(blocks[2].type, 5u);
  EXPECT_TRUE(std::equal(attrib.begin(), attrib.end(), blocks[2].data.begin()));
  EXPECT_EQ(blocks[3].type, 6u);
  EXPECT_EQ(blocks[3].name, "OiGroup");
  EXPECT_EQ(blocks[3].data, Z("0"));
  EXPECT_EQ(blocks[4].type, 6u);
  EXPECT_EQ(blocks[4].name, "OiIndex");
  EXPECT_EQ(blocks[4].data, Z("0"));

  TIEImagingAnnot back;
  back.UserChanged = true;
  back.LoadFromStandardBuffer(b.data(), int64_t(b.size()));
  ASSERT_EQ(back.ObjectsCount(), 1);
  EXPECT_EQ(back.Objects(0)->uType(), 6u);
  EXPECT_EQ(back.Objects(0)->attrib, attrib);
  EXPECT_FALSE(back.UserChanged);
}

TEST(ImagingAnnot, EveryKindOfMarkSurvivesWriteAndRead) {
  TIEImagingAnnot a;
  AddMark(a, ieiaFreehandLine, 1).points = {{0, 0}, {5, 1}, {-3, 7}, {100000, -2}, {9, 9}};
  AddMark(a, ieiaStraightLine, 2).points = {{1, 2}, {30, 40}};
  AddMark(a, ieiaTypedText, 3).text = {'H', 'i', '\r', '\n', 0xE9};
  AddMark(a, ieiaAttachANote, 4);  // a note without text
  AddMark(a, ieiaHollowRect, 5);
  AddMark(a, 42, 6);               // unknown kinds keep their attributes
  TIEImagingObject& img = AddMark(a, ieiaImageEmbedded, 7);
  img.image = std::make_unique<TIEBitmap>(5, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) img.image->Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 40), uint8_t(y * 90), 7};
  TIEImagingObject& bw = AddMark(a, ieiaImageEmbedded, 8);
  bw.image = std::make_unique<TIEBitmap>(13, 2, ie1g);
  bw.image->SetPixels_ie1g(0, 0, true);
  bw.image->SetPixels_ie1g(12, 1, true);
  AddMark(a, ieiaImageEmbedded, 9);  // without image

  const std::vector<uint8_t> b = a.SaveToStandardBuffer();
  TIEImagingAnnot back;
  back.LoadFromStandardBuffer(b.data(), int64_t(b.size()));
  ASSERT_EQ(back.ObjectsCount(), a.ObjectsCount());
  for (int i = 0; i < a.ObjectsCount(); ++i) {
    SCOPED_TRACE(i);
    const TIEImagingObject& w = *a.Objects(i);
    const TIEImagingObject& r = *back.Objects(i);
    EXPECT_EQ(r.attrib, w.attrib);
    EXPECT_EQ(r.points, w.points);
    EXPECT_EQ(r.text, w.text);
    ASSERT_EQ(bool(r.image), bool(w.image));
    if (w.image) {
      EXPECT_EQ(r.image->PixelFormat(), w.image->PixelFormat());
      ASSERT_EQ(r.image->Width(), w.image->Width());
      ASSERT_EQ(r.image->Height(), w.image->Height());
      for (int y = 0; y < w.image->Height(); ++y)
        for (int x = 0; x < w.image->Width(); ++x) EXPECT_EQ(r.image->GetPixelRGB(x, y), w.image->GetPixelRGB(x, y));
    }
  }
  // Each mark's index is its position.
  const auto blocks = Parse(b);
  int lastIndex = -1;
  for (const auto& k : blocks) {
    if (k.type == 6 && k.name == "OiIndex") {
      EXPECT_EQ(std::string(k.data.begin(), k.data.end() - 1), std::to_string(++lastIndex));
    }
  }
  EXPECT_EQ(lastIndex, a.ObjectsCount() - 1);

  // Assign makes a deep copy.
  TIEImagingAnnot c;
  c.Assign(back);
  back.Objects(6)->image->Pixels_ie24RGB(0, 0) = TRGB{1, 1, 1};
  EXPECT_EQ(c.Objects(6)->image->GetPixelRGB(0, 0), (TRGB{0, 0, 7}));
}

TEST(ImagingAnnot, TextHeightsAreBroughtToOneCreationScale) {
  const struct {
    uint32_t scale;
    int32_t height, want;
  } cases[] = {{0, -75, -75}, {0, -80, -75}, {15000, -150, -75}, {7500, -120, -120}, {3750, -40, -75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << " " << c.height);
    TIEImagingObject o;
    o.SetUType(ieiaTypedText);
    o.SetInt(oian::lfHeight, c.height);
    std::vector<uint8_t> b;
    Add32(b, 0);
    Add32(b, 1);
    Add32(b, 5);
    Add32(b, 164);
    b.insert(b.end(), o.attrib.begin(), o.attrib.end());
    std::vector<uint8_t> t;
    Add32(t, 0), Add32(t, 1000), Add32(t, c.scale), Add32(t, 2);
    t.insert(t.end(), {'o', 'k', 0, 'x'});
    AddNamed(b, 6, "OiAnText", t);
    TIEImagingAnnot a;
    a.LoadFromStandardBuffer(b.data(), int64_t(b.size()));
    ASSERT_EQ(a.ObjectsCount(), 1);
    EXPECT_EQ(a.Objects(0)->GetInt(oian::lfHeight), c.want);
    EXPECT_EQ(a.Objects(0)->text, (std::vector<uint8_t>{'o', 'k'}));
  }
}

TEST(ImagingAnnot, EmptyListsAndBuffers) {
  TIEImagingAnnot a;
  EXPECT_TRUE(a.SaveToStandardBuffer().empty());
  AddMark(a, ieiaHollowRect, 0);
  a.LoadFromStandardBuffer(nullptr, 0);
  EXPECT_EQ(a.ObjectsCount(), 1);
  // A header with no marks gives an empty list.
  const uint8_t header[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  a.LoadFromStandardBuffer(header, 8);
  EXPECT_EQ(a.ObjectsCount(), 0);
}

TEST(ImagingAnnot, SixteenBitFlagBlocksAndDefaultBlocksAreRead) {
  // Integer-size flag 0: each named block carries 4 more bytes after its length. A default
  // points block applies to the line that follows.
  std::vector<uint8_t> b;
  Add32(b, 0);
  Add32(b, 0);
  std::vector<uint8_t> pts;
  Add32(pts, 2), Add32(pts, 2), Add32(pts, 3), Add32(pts, 4), Add32(pts, 5), Add32(pts, 6);
  AddNamed(b, 2, "OiAnoDat", pts, false);
  TIEImagingObject o;
  o.SetUType(ieiaStraightLine);
  Add32(b, 5), Add32(b, 164);
  b.insert(b.end(), o.attrib.begin(), o.attrib.end());
  AddNamed(b, 6, "OiFilNam", Z("some.tif"), false);
  Add32(b, 99), Add32(b, 0);  // a block kind that is skipped
  TIEImagingAnnot a;
  a.LoadFromStandardBuffer(b.data(), int64_t(b.size()));
  ASSERT_EQ(a.ObjectsCount(), 1);
  EXPECT_EQ(a.Objects(0)->points, (std::vector<TIEImagingObject::TPoint32>{{3, 4}, {5, 6}}));
}

TEST(ImagingAnnot, DamagedBlocksEndTheReadingSafely) {
  TIEImagingAnnot a;
  AddMark(a, ieiaFreehandLine, 1).points = {{1, 1}, {2, 2}, {3, 3}};
  AddMark(a, ieiaTypedText, 2).text = {'a', 'b'};
  TIEImagingObject& img = AddMark(a, ieiaImageEmbedded, 3);
  img.image = std::make_unique<TIEBitmap>(4, 4, ie24RGB);
  const std::vector<uint8_t> good = a.SaveToStandardBuffer();
  // Every truncation: no read past the end, and no more marks than were written.
  for (size_t n = 1; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    TIEImagingAnnot r;
    r.LoadFromStandardBuffer(cut.data(), int64_t(cut.size()));
    ASSERT_LE(r.ObjectsCount(), 3);
  }
  // A points block claiming more points than it holds keeps what is there.
  std::vector<uint8_t> b;
  Add32(b, 0), Add32(b, 1);
  TIEImagingObject o;
  o.SetUType(ieiaFreehandLine);
  Add32(b, 5), Add32(b, 164);
  b.insert(b.end(), o.attrib.begin(), o.attrib.end());
  std::vector<uint8_t> pts;
  Add32(pts, 0x7FFFFFFF), Add32(pts, 0x7FFFFFFF), Add32(pts, 8), Add32(pts, 9);
  AddNamed(b, 6, "OiAnoDat", pts);
  // A block whose length runs far past the buffer.
  Add32(b, 6), Add32(b, 12);
  b.insert(b.end(), {'O', 'i', 'D', 'I', 'B', 0, 0, 0});
  Add32(b, 0xFFFFFFF0);
  TIEImagingAnnot r;
  r.LoadFromStandardBuffer(b.data(), int64_t(b.size()));
  ASSERT_EQ(r.ObjectsCount(), 1);
  EXPECT_EQ(r.Objects(0)->points, (std::vector<TIEImagingObject::TPoint32>{{8, 9}}));
}

TEST(ImagingAnnot, PackedDibs) {
  // An 8-bit palette DIB, top-down, with two used colours.
  std::vector<uint8_t> d;
  Add32(d, 40), Add32(d, 3), Add32(d, uint32_t(-2));
  d.insert(d.end(), {1, 0, 8, 0});
  Add32(d, 0), Add32(d, 0), Add32(d, 0), Add32(d, 0), Add32(d, 2), Add32(d, 0);
  d.insert(d.end(), {10, 20, 30, 0, 40, 50, 60, 0});
  d.insert(d.end(), {0, 1, 0, 0, 1, 1, 0, 0});
  auto bmp = IEDIBToBitmap(d.data(), int64_t(d.size()));
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->PixelFormat(), ie24RGB);
  EXPECT_EQ(bmp->GetPixelRGB(1, 0), (TRGB{40, 50, 60}));
  EXPECT_EQ(bmp->GetPixelRGB(0, 1), (TRGB{40, 50, 60}));
  EXPECT_EQ(bmp->GetPixelRGB(2, 1), (TRGB{10, 20, 30}));
  // Short of its last pixel row, compressed, or absurdly large: refused before allocating.
  EXPECT_FALSE(IEDIBToBitmap(d.data(), int64_t(d.size()) - 1));
  auto rle = d;
  rle[16] = 1;
  EXPECT_FALSE(IEDIBToBitmap(rle.data(), int64_t(rle.size())));
  auto huge = d;
  huge[4] = huge[5] = huge[6] = 0xFF, huge[7] = 0x7F;
  EXPECT_FALSE(IEDIBToBitmap(huge.data(), int64_t(huge.size())));
  // What we write carries the resolution asked for.
  const std::vector<uint8_t> w = IEBitmapToDIB(*bmp, 200, 200);
  EXPECT_EQ(LE32(w, 24), 7874u);
}

TEST(ImageAnnot, BufferAndStreamForms) {
  EXPECT_FALSE(TIEImageAnnot::BufferContainsImageAnnot("BRIMOVAANNO", 11));
  EXPECT_TRUE(TIEImageAnnot::BufferContainsImageAnnot("BRIMOVAANNOT", 12));
  TIEImageAnnot a;
  a.LoadFromBuffer("NOTANANNOTATIONxx", 17);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(a.SaveToBuffer().empty());
  a.LoadFromBuffer("BRIMOVAANNOTxyz", 15);
  EXPECT_EQ(a.Data(), (std::vector<uint8_t>{'x', 'y', 'z'}));
  EXPECT_EQ(a.SaveToBuffer().size(), 15u);

  // An empty block is 4 zero bytes; whatever follows in the stream is the next field.
  TMemoryStream s;
  TIEImageAnnot().SaveToStream(s);
  a.SaveToStream(s);
  s.WriteBuffer("Z", 1);
  EXPECT_EQ(std::vector<uint8_t>(s.Bytes().begin(), s.Bytes().begin() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  s.SetPosition(0);
  TIEImageAnnot r;
  ASSERT_TRUE(r.LoadFromStream(s));
  EXPECT_TRUE(r.IsEmpty());
  ASSERT_TRUE(r.LoadFromStream(s));
  EXPECT_EQ(r.Data(), a.Data());
  char z = 0;
  s.ReadBuffer(&z, 1);
  EXPECT_EQ(z, 'Z');
}

TEST(ImageAnnot, TiffPageWithTheObjectsTag) {
  // A two-page TIFF at offset 5 of a stream; page 1 carries the tag with a signed block.
  const uint16_t tag = uint16_t(IEGlobalSettings().ObjectsTIFFTag);
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto add16 = [&](uint16_t v) { t.push_back(uint8_t(v)), t.push_back(uint8_t(v >> 8)); };
  add16(1);  // page 0 at 8: one entry, then the link to page 1 at 26
  add16(256), add16(3), Add32(t, 1), Add32(t, 4);
  Add32(t, 26);
  add16(1);  // page 1 at 26
  add16(tag), add16(1), Add32(t, 15), Add32(t, 44);
  Add32(t, 0);
  t.insert(t.end(), {'B', 'R', 'I', 'M', 'O', 'V', 'A', 'A', 'N', 'N', 'O', 'T', 1, 2, 3});
  std::vector<uint8_t> bytes = {9, 9, 9, 9, 9};
  bytes.insert(bytes.end(), t.begin(), t.end());
  TMemoryStream s(bytes);
  s.SetPosition(5);
  EXPECT_FALSE(TIEImageAnnot::TIFFContainsImageAnnot(s, 0));
  EXPECT_EQ(s.Position(), 5);
  EXPECT_TRUE(TIEImageAnnot::TIFFContainsImageAnnot(s, 1));
  EXPECT_EQ(s.Position(), 5);
  EXPECT_FALSE(TIEImageAnnot::TIFFContainsImageAnnot(s, 2));
  // The same through a file.
  testsupport::TempDir dir;
  testsupport::WriteFileBytes(dir / "a.tif", t);
  EXPECT_TRUE(TIEImageAnnot::TIFFContainsImageAnnot(dir / "a.tif", 1));
  // A wrong signature is not a block.
  t[44] = 'X';
  TMemoryStream s2(t);
  EXPECT_FALSE(TIEImageAnnot::TIFFContainsImageAnnot(s2, 1));
}
