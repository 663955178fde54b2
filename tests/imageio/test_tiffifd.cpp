// The TIFF tag engine: directories read from hand-made and libtiff-made files, compared with
// tiffdump; directories written by the writer, checked with tiffdump, tiffinfo and exiftool.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "imageio/metadata/tiffifd.h"
#include "platform/byteorder.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Builds TIFF bytes by hand in either byte order.
struct Bytes {
  // Set this before the first write. The helpers look at it on each call, so bytes already stored
  // keep the order they were written in.
  bool be = false;
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    if (be) {
      u8(uint8_t(v >> 8));
      u8(uint8_t(v));
    } else {
      u8(uint8_t(v));
      u8(uint8_t(v >> 8));
    }
  }
  // Splits the value into halves and lets u16 order the bytes within each half, so both levels
  // must follow the same flag. 0x01020304 becomes 01 02 03 04 when be is set and 04 03 02 01 when
  // it is not.
  void u32(uint32_t v) {
    if (be) {
      u16(uint16_t(v >> 16));
      u16(uint16_t(v));
    } else {
      u16(uint16_t(v));
      u16(uint16_t(v >> 16));
    }
  }
  void u64(uint64_t v) {
    if (be) {
      u32(uint32_t(v >> 32));
      u32(uint32_t(v));
    } else {
      u32(uint32_t(v));
      u32(uint32_t(v >> 32));
    }
  }
  // The order mark is two equal bytes, so it comes out the same in either order, while the 42 and
  // the offset after it depend on be. The offset counts from the first byte of this header.
  void header(uint32_t ifd) {
    u16(be ? 0x4D4D : 0x4949);
    u16(42);
    u32(ifd);
  }
  // Writes the 12 bytes of a classic entry with the last field as one 32-bit number. That suits an
  // offset. A big-endian SHORT stored this way would land in the last two bytes of the field
  // instead of the first two, which is why short inline values go through entryRaw.
  void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t pos) {
    u16(tag);
    u16(type);
    u32(count);
    u32(pos);
  }
  // An inline value field given as raw bytes in file order.
  void entryRaw(uint16_t tag, uint16_t type, uint32_t count, std::initializer_list<uint8_t> field) {
    u16(tag);
    u16(type);
    u32(count);
    std::vector<uint8_t> f(field);
    // Zero-fills the field to its fixed four bytes, so {7} is stored as 7 0 0 0 and the next entry
    // stays aligned to the 12-byte grid.
    f.resize(4);
    b.insert(b.end(), f.begin(), f.end());
  }
  size_t size() const { return b.size(); }
};

// A classic directory with one SHORT entry; `next` links it.
void SmallIfd(Bytes& t, uint16_t tag, uint32_t next) {
  // The directory takes 2 + 12 + 4 = 18 bytes, and callers compute links from that size:
  // directories placed one after another from offset 8 start at 8, 26 and 44.
  t.u16(1);
  t.entryRaw(tag, TIFF_SHORT, 1, {});
  t.u32(next);
}

// Holds the stream beside the reader because tests fetch values after the directory has been read,
// and the reader works through a pointer to its stream. The initial count of -1 and ok of false
// cannot be mistaken for a successful read.
struct Opened {
  TMemoryStream stream;
  TIETIFFIFDReader r;
  int count = -1;
  bool ok = false;
  Opened(std::vector<uint8_t> bytes, int index = 0) : stream(std::move(bytes)) { ok = ReadTiffIfd(stream, count, index, r); }
};

TEST(TiffIfd, TypeSizes) {
  // Indexed by type code. Codes 0 and 19 lie just outside the known range and must give size 0, as
  // must the negative code below.
  const int expect[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8, 0};
  for (int t = 0; t < 20; ++t) EXPECT_EQ(TiffTypeSize(t), expect[t]) << t;
  EXPECT_EQ(TiffTypeSize(-1), 0);
  // The low 16 bits of 0x10003 are 3, the code for SHORT, so a lookup that cut the argument to 16
  // bits would wrongly answer 2.
  EXPECT_EQ(TiffTypeSize(0x10003), 0);
}

TEST(TiffIfd, BigEndianValuesInlineAndOutOfLine) {
  Bytes t;
  t.be = true;
  t.header(8);
  // Header, entry count, seven entries and the next link add up to 8 + 2 + 84 + 4 = 98, the offset
  // of the first out-of-line value. The u32 calls after the link must stay in step with it: two
  // LONGs at 98, then rationals at 106, 114 and 122.
  const uint32_t data = 8 + 2 + 7 * 12 + 4;
  t.u16(7);
  // Inline values sit at the start of the field in both byte orders, so the big-endian SHORT 01 02
  // reads as 0x0102 = 258.
  t.entryRaw(256, TIFF_SHORT, 1, {0x01, 0x02});
  t.entry(273, TIFF_LONG, 2, data);
  t.entryRaw(274, TIFF_SHORT, 2, {0x00, 0x05, 0x00, 0x06});
  t.entry(282, TIFF_RATIONAL, 1, data + 8);
  t.entry(283, TIFF_SRATIONAL, 1, data + 16);
  t.entry(284, TIFF_RATIONAL, 1, data + 24);
  t.entryRaw(285, TIFF_ASCII, 4, {'a', 'b', 'c', 0});
  t.u32(0);
  t.u32(0x01020304);
  t.u32(0xA0B0C0D0);
  t.u32(3000000000u);  // unsigned numerator >= 2^31
  t.u32(1);
  // Stored as 0xFFFFFFFD. Only a signed reading gives -3 / 4 = -0.75.
  t.u32(uint32_t(-3));
  t.u32(4);
  // A rational with denominator zero: the expected result is the numerator itself, 72, and not an
  // infinity or the default.
  t.u32(72);
  t.u32(0);
  Opened o(t.b);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.count, 1);
  EXPECT_FALSE(o.r.LittleEndian);
  EXPECT_EQ(o.r.ReadInteger(256, 0, -1), 258);
  EXPECT_EQ(o.r.ReadInteger(273, 0, -1), 0x01020304);
  EXPECT_EQ(o.r.ReadInteger(273, 1, -1), 0xA0B0C0D0);  // zero-extended
  EXPECT_EQ(o.r.ReadInteger(273, 2, -1), 0);           // beyond the count: 0, not the default
  EXPECT_EQ(o.r.ReadInteger(999, 0, -7), -7);
  EXPECT_EQ(o.r.ReadInteger(274, 1, -1), 6);
  EXPECT_DOUBLE_EQ(o.r.ReadRational(282, 0, 0), 3000000000.0);
  EXPECT_DOUBLE_EQ(o.r.ReadRational(283, 0, 0), -0.75);
  EXPECT_DOUBLE_EQ(o.r.ReadRational(284, 0, 0), 72.0);
  EXPECT_DOUBLE_EQ(o.r.ReadRational(999, 0, 1.5), 1.5);
  EXPECT_EQ(o.r.ReadString(285, true), "abc");
  EXPECT_EQ(o.r.ReadString(285, false), std::string("abc\0", 4));
  std::vector<int64_t> a;
  EXPECT_EQ(o.r.ReadArrayIntegers(a, 273), 2);
  EXPECT_EQ(a, (std::vector<int64_t>{0x01020304, 0xA0B0C0D0}));
  // RATIONAL as one item: numerator low, denominator high.
  EXPECT_EQ(uint64_t(o.r.GetItem(o.r.FindTAG(282), 0)), 3000000000ull | (1ull << 32));
}

// A link that leads to a directory already visited, into the header or past the end finishes the
// chain without making the read fail. The count covers the whole chain whichever directory was
// asked for.
TEST(TiffIfd, ChainsEndAtLoopsAndDamagedLinks) {
  struct Case {
    const char* name;
    int ifds;         // directories laid out at 8, 26, 44
    uint32_t last;    // next link of the last directory
    int expectCount;
  };
  // With three directories, a last link of 26 leads back to the second one, so the walk has to
  // remember more than the first offset. The 4 in the header case is nonzero but lies inside the
  // eight header bytes.
  const Case cases[] = {
      {"self loop", 1, 8, 1},
      {"A->B->A", 2, 8, 2},
      {"A->B->C->B", 3, 26, 3},
      {"into the header", 2, 4, 2},
      {"past the end", 2, 100000, 2},
      {"end", 3, 0, 3},
  };
  for (const Case& c : cases) {
    Bytes t;
    t.header(8);
    // Each directory but the last links to the one behind it: the first gets 26, the second 44.
    // The tags 300, 301 and 302 let the test tell which directory was really loaded.
    for (int i = 0; i < c.ifds; ++i) SmallIfd(t, uint16_t(300 + i), i + 1 < c.ifds ? uint32_t(8 + 18 * (i + 1)) : c.last);
    for (int idx = 0; idx < c.ifds; ++idx) {
      Opened o(t.b, idx);
      ASSERT_TRUE(o.ok) << c.name << " " << idx;
      EXPECT_EQ(o.count, c.expectCount) << c.name;
      EXPECT_EQ(o.r.FindTAG(uint16_t(300 + idx)), 0) << c.name;
    }
    // One index past the last directory fails, yet the count is still reported, so a caller can
    // learn the number of directories from a failed read.
    Opened beyond(t.b, c.ifds);
    EXPECT_FALSE(beyond.ok) << c.name;
    EXPECT_EQ(beyond.count, c.expectCount) << c.name;
  }
}

TEST(TiffIfd, UntrustedCountsAndOffsets) {
  // An entry count far beyond the stream: the entries that are there are read, nothing more.
  Bytes t;
  t.header(8);
  // Claims 65535 entries where five follow. The stream ends at 8 + 2 + 5 * 12 = 70 bytes, so
  // NumTags must come from what fits.
  t.u16(0xFFFF);
  t.entryRaw(256, TIFF_SHORT, 1, {7});
  // The byte length is 0x40000000 * 4 = 2^32, which is 0 in 32 bits; the length has to be computed
  // in a wider type to be seen as too long.
  t.entry(273, TIFF_LONG, 0x40000000, 8);          // values far past the end
  t.entry(700, TIFF_BYTE, 100, 0xFFFFFFF0);        // offset past the end
  t.entry(33723, TIFF_UNDEFINED, 16, 8);           // fits: 16 bytes from offset 8
  // An unknown type has size 0, so its data length is 0 even with the largest count.
  t.entry(34665, 0x1234, 0xFFFFFFFF, 8);           // unknown type
  Opened o(t.b);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.count, 1);
  EXPECT_EQ(o.r.NumTags, 5);
  EXPECT_EQ(o.r.ReadInteger(256, 0, -1), 7);
  // Filled beforehand, so the test shows that a refused read empties the caller's array instead of
  // leaving old values in it. The raw buffer and the size of -1 below serve the same end.
  std::vector<int64_t> a{1, 2};
  EXPECT_EQ(o.r.ReadArrayIntegers(a, 273), 0);
  EXPECT_TRUE(a.empty());
  // Item 100 would lie at 8 + 100 * 4 = 408, beyond the 70 bytes. The tag exists, so the answer is
  // 0 and not the default of -1.
  EXPECT_EQ(o.r.ReadInteger(273, 100, -1), 0);  // that value is past the end
  std::vector<uint8_t> raw{1};
  o.r.ReadRawDataAsArrayOfByte(700, raw);
  EXPECT_TRUE(raw.empty());
  int64_t size = -1;
  EXPECT_TRUE(o.r.ReadRawData(700, size).empty());
  EXPECT_EQ(size, 0);
  EXPECT_EQ(o.r.ReadRawData(33723, size).size(), 16u);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(o.r.ReadString(273, false), "");
  EXPECT_EQ(o.r.ReadArrayIntegers(a, 34665), 0);
  EXPECT_EQ(o.r.GetDataLengthInBytes(o.r.FindTAG(34665)), 0);

  // BigTIFF with a 2^60 entry count.
  Bytes big;
  // The BigTIFF header is 16 bytes: order mark, version 43, offset size 8, a zero word and a
  // 64-bit directory offset.
  big.u16(0x4949);
  big.u16(43);
  big.u16(8);
  big.u16(0);
  big.u64(16);
  // At 20 bytes an entry, 2^60 entries overflow a 64-bit byte count, so multiplying first and
  // comparing with the stream size afterwards would not do. One entry is present.
  big.u64(1ull << 60);
  big.u16(256);
  big.u16(TIFF_LONG8);
  big.u64(1);
  big.u64(99);
  TMemoryStream s(big.b);
  bool le = false, isBig = false;
  int64_t off = 0;
  int osize = 0;
  ASSERT_TRUE(ReadTiffHeader(s, nullptr, le, off, osize, isBig));
  EXPECT_TRUE(le && isBig);
  EXPECT_EQ(osize, 8);
  // Set up by hand from what the header said, since ReadIFD gets only an offset. BigTIFF needs
  // both the flag and the 8-byte position size. LittleEndian is left alone, so the test relies on
  // little-endian being the default.
  TIETIFFIFDReader r;
  r.Stream = &s;
  r.IsBigTIFF = true;
  r.DataPosSize = 8;
  int count = 0;
  ASSERT_TRUE(r.ReadIFD(0, count, off));
  EXPECT_EQ(r.NumTags, 1);
  EXPECT_EQ(r.ReadInteger(256, 0, -1), 99);
}

// The stream stops at 8 + 2 + 12 = 22 bytes, where the next link would begin. The missing link
// counts as the end of the chain, not as a failed read.
TEST(TiffIfd, DirectoryEndingAtStreamEndIsCounted) {
  Bytes t;
  t.header(8);
  t.u16(1);
  t.entryRaw(256, TIFF_SHORT, 1, {9});  // no next-offset field
  Opened o(t.b);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.count, 1);
  EXPECT_EQ(o.r.ReadInteger(256, 0, 0), 9);
}

TEST(TiffIfd, HeaderProbe) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok, big, le;
    int64_t off;
  };
  // Gives the short headers room for a directory offset to point into. An 8-byte header with this
  // padding makes a 40-byte stream, so offset 8 is accepted and offset 40 is the first one
  // outside.
  std::vector<uint8_t> pad(32, 0);
  auto with = [&](std::vector<uint8_t> h) {
    h.insert(h.end(), pad.begin(), pad.end());
    return h;
  };
  // The rejected headers have a BigTIFF offset size of 4, a nonzero reserved word, a mixed order
  // mark, a directory offset of 0 or at the stream end, and a stream too short for a header. For
  // these only the return value is compared.
  const Case cases[] = {
      {with({'I', 'I', 42, 0, 8, 0, 0, 0}), true, false, true, 8},
      {with({'M', 'M', 0, 42, 0, 0, 0, 8}), true, false, false, 8},
      {with({'I', 'I', 0x52, 0x4F, 8, 0, 0, 0}), true, false, true, 8},  // other versions pass
      {with({'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}), true, true, true, 16},
      {with({'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}), true, true, false, 16},
      {with({'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}), false, true, true, 0},
      {with({'I', 'I', 43, 0, 8, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0}), false, true, true, 0},
      {with({'I', 'M', 42, 0, 8, 0, 0, 0}), false, false, true, 0},
      {with({'I', 'I', 42, 0, 0, 0, 0, 0}), false, false, true, 0},
      {with({'I', 'I', 42, 0, 40, 0, 0, 0}), false, false, true, 0},  // at the end
      {{'I', 'I', 42}, false, false, true, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    TMemoryStream s(cases[i].bytes);
    // Starts as the opposite of the expected order, so the check passes only if the function
    // really sets it.
    bool le = !cases[i].le, big = false;
    int64_t off = -1;
    int osize = 0;
    EXPECT_EQ(ReadTiffHeader(s, nullptr, le, off, osize, big), cases[i].ok) << i;
    if (cases[i].ok) {
      EXPECT_EQ(le, cases[i].le) << i;
      EXPECT_EQ(big, cases[i].big) << i;
      EXPECT_EQ(osize, cases[i].big ? 8 : 4) << i;
      EXPECT_EQ(off, cases[i].off) << i;
    }
  }
  // A header record read by the caller.
  TMemoryStream s(std::vector<uint8_t>(64));
  // The fields hold big-endian file bytes as a little-endian machine loads them: 00 2A becomes
  // 0x2A00 and 00 00 00 10 becomes 0x10000000. The function has to swap them to get 42 and 16. The
  // stream itself holds only zeros, so the answer can come only from this record.
  TTIFFHeader h{0x4D4D, 0x2A00, 0x10000000};
  bool le = true, big = true;
  int64_t off = 0;
  int osize = 0;
  EXPECT_TRUE(ReadTiffHeader(s, &h, le, off, osize, big));
  EXPECT_FALSE(le);
  EXPECT_FALSE(big);
  EXPECT_EQ(off, 16);
}

TEST(TiffIfd, EmbeddedTiffWalksItsChainRelativeToItsBase) {
  // A TIFF 5000 bytes into a larger file, two directories.
  Bytes t;
  // The filler is nonzero, so a directory looked up at absolute offset 8 or 26 would read as 0xEE
  // bytes and not as an empty directory.
  t.b.assign(5000, 0xEE);
  t.header(8);
  SmallIfd(t, 256, 26);
  SmallIfd(t, 257, 0);
  TMemoryStream s(t.b);
  // The header is read from the current position, so the stream has to be moved there first. The
  // links inside, 8 and 26, count from this point, and StreamBase tells the reader so.
  s.SetPosition(5000);
  bool le, big;
  int64_t off;
  int osize;
  ASSERT_TRUE(ReadTiffHeader(s, nullptr, le, off, osize, big));
  TIETIFFIFDReader r;
  r.Stream = &s;
  r.StreamBase = 5000;
  int count = 0;
  ASSERT_TRUE(r.ReadIFD(1, count, off));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(r.FindTAG(257), 0);
  TIETIFFIFDReader copy;
  copy.Assign(r);
  EXPECT_EQ(copy.FindTAG(257), 0);
  EXPECT_EQ(copy.StreamBase, 5000);
  // After Clear, index 0 no longer names an entry, and the accessors must answer 0 for it.
  r.Clear();
  EXPECT_EQ(r.FindTAG(257), -1);
  EXPECT_EQ(r.GetDataNum(0), 0);
  EXPECT_EQ(r.GetItem(0, 0), 0);
}

TEST(TiffIfd, WideStrings) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::u16string text;
  };
  // The text is little-endian UTF-16 in files of either byte order, which is why the same bytes
  // serve both passes of the inner loop. An odd last byte is half a character and is dropped, so
  // five bytes give two characters and one byte gives none.
  const Case cases[] = {
      {{'H', 0, 'i', 0, 0, 0}, u"Hi"},
      {{'H', 0, 'i', 0}, u"Hi"},  // no terminator: nothing lost
      {{'H', 0, 'i', 0, '!'}, u"Hi"},
      {{0xAC, 0x20, 0, 0, 0, 0}, u"\u20AC"},
      {{'H'}, u""},
  };
  for (const Case& c : cases) {
    for (bool be : {false, true}) {
      Bytes t;
      t.be = be;
      t.header(8);
      t.u16(1);
      // The value offset is 26, right behind the one-entry directory. For values of up to four
      // bytes it is overwritten below, as those must be inline.
      t.entry(0x9C9B, TIFF_BYTE, uint32_t(c.bytes.size()), 8 + 18);
      t.u32(0);
      t.b.insert(t.b.end(), c.bytes.begin(), c.bytes.end());
      t.b.resize(t.b.size() + 8);
      if (c.bytes.size() <= 4) {  // inline
        // The value field starts at 8 + 2 + 8 = 18, after the header, the entry count and the
        // entry's tag, type and count. With a single byte the rest of the field keeps bytes of the
        // old offset, so the reader must stop at the count.
        std::copy(c.bytes.begin(), c.bytes.end(), t.b.begin() + 8 + 2 + 8);
      }
      Opened o(t.b);
      ASSERT_TRUE(o.ok);
      EXPECT_EQ(o.r.ReadWideString(0x9C9B), c.text);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Peer checks

struct DumpEntry {
  int tag = 0, type = 0;
  int64_t count = 0;
  std::string values;
};
// One directory's entries in the order tiffdump printed them; the comparison pairs them with the
// reader's entries by index.
struct DumpDir {
  std::vector<DumpEntry> entries;
};

// One tiffdump line: "Name (tag) TYPE (type) count<values>".
bool ParseDumpEntry(const std::string& line, DumpEntry& e) {
  // For "ImageWidth (256) SHORT (3) 1<40>", a and b bracket the tag 256, c and d the type 3, and
  // the count 1 runs from d to the '<' at lt.
  size_t a = line.find(" (");
  if (a == std::string::npos) return false;
  size_t b = line.find(") ", a);
  size_t c = line.find(" (", b == std::string::npos ? a : b);
  if (b == std::string::npos || c == std::string::npos) return false;
  size_t d = line.find(") ", c);
  if (d == std::string::npos) return false;
  size_t lt = line.find('<', d);
  if (lt == std::string::npos || line.empty() || line.back() != '>') return false;
  // stoi and stoll throw on text without digits and on numbers out of range. Such a line is then
  // treated as no entry.
  try {
    // Known tags print as "Name (tag)", others as "tag (0xhex)".
    e.tag = std::isdigit(uint8_t(line[0])) ? std::stoi(line.substr(0, a)) : std::stoi(line.substr(a + 2, b - a - 2));
    e.type = std::stoi(line.substr(c + 2, d - c - 2));
    e.count = std::stoll(line.substr(d + 2, lt - d - 2));
  } catch (...) {
    return false;
  }
  // The length leaves out both brackets: in the 32-character example '<' is at 28, so 32 - 28 - 2
  // = 2 characters, "40", remain.
  e.values = line.substr(lt + 1, line.size() - lt - 2);
  return true;
}

// Entry lines before the first directory heading are ignored, and lines that do not parse are
// dropped without notice. Callers therefore have to compare the number of entries as well as their
// contents.
std::vector<DumpDir> ParseTiffdump(const std::string& out) {
  std::vector<DumpDir> dirs;
  std::istringstream in(out);
  std::string line;
  DumpEntry e;
  while (std::getline(in, line)) {
    if (line.rfind("Directory ", 0) == 0 && line.find(": offset") != std::string::npos)
      dirs.emplace_back();
    else if (!dirs.empty() && ParseDumpEntry(line, e))
      dirs.back().entries.push_back(e);
  }
  return dirs;
}

// Our values printed as tiffdump prints them (numbers only; text and undefined bytes are compared
// by count).
std::string OurValues(TIETIFFIFDReader& r, int i) {
  const int type = r.GetDataType(i);
  const int64_t n = r.GetDataNum(i);
  std::string s;
  char buf[64];
  for (int64_t k = 0; k < n; ++k) {
    // GetItem returns the item's bits in a 64-bit integer. Signed types are narrowed to their own
    // width below, so that the sign bit is taken from the right place.
    const uint64_t v = uint64_t(r.GetItem(i, k));
    switch (type) {
      case TIFF_RATIONAL:
      case TIFF_SRATIONAL: {
        const double num = type == TIFF_RATIONAL ? double(uint32_t(v)) : double(int32_t(uint32_t(v)));
        const double den = type == TIFF_RATIONAL ? double(uint32_t(v >> 32)) : double(int32_t(uint32_t(v >> 32)));
        // Prints nan for a zero denominator, unlike ReadRational, which is expected to return the
        // numerator in that case.
        std::snprintf(buf, sizeof buf, "%g", den == 0 ? NAN : num / den);
        break;
      }
      case TIFF_SSHORT:
        std::snprintf(buf, sizeof buf, "%d", int(int16_t(v)));
        break;
      case TIFF_SLONG:
        std::snprintf(buf, sizeof buf, "%d", int32_t(v));
        break;
      case TIFF_SBYTE:
        std::snprintf(buf, sizeof buf, "%d", int(int8_t(v)));
        break;
      case TIFF_SLONG8:
        std::snprintf(buf, sizeof buf, "%lld", (long long)int64_t(v));
        break;
      case TIFF_BYTE:
      case TIFF_UNDEFINED:
        // The # flag adds 0x to nonzero values only, so 5 prints as "0x5" and 0 as "00", padded to
        // two digits.
        std::snprintf(buf, sizeof buf, "%#02llx", (unsigned long long)v);
        break;
      case TIFF_FLOAT: {
        float f;
        const uint32_t u = uint32_t(v);
        // Copies the bit pattern; a cast would convert the integer's numeric value. Narrowing to
        // 32 bits first picks the low half whatever the host's byte order.
        std::memcpy(&f, &u, 4);
        std::snprintf(buf, sizeof buf, "%g", double(f));
        break;
      }
      case TIFF_DOUBLE: {
        double f;
        std::memcpy(&f, &v, 8);
        std::snprintf(buf, sizeof buf, "%g", f);
        break;
      }
      case TIFF_SHORT:
      case TIFF_LONG:
      case TIFF_IFD:
      case TIFF_LONG8:
      case TIFF_IFD8:
        std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)v);
        break;
      default:
        // An empty result tells the caller not to compare values. An entry with no items gives the
        // same result.
        return "";
    }
    if (k) s += ' ';
    s += buf;
  }
  return s;
}

// Every directory of the file, read with our reader, against tiffdump.
void CompareWithTiffdump(const std::filesystem::path& file) {
  SCOPED_TRACE(file.string());
  // Raises tiffdump's limit on the values printed per entry, as a shortened list would not match
  // ours. Its error output is merged in to show up in the failure message.
  const CommandResult d = testsupport::Run("tiffdump -m 1000000 " + Quote(file.string()) + " 2>&1");
  ASSERT_EQ(d.exitCode, 0) << d.output;
  const std::vector<DumpDir> dirs = ParseTiffdump(d.output);
  ASSERT_FALSE(dirs.empty());

  TIEWideFileStream s(file, fmOpenRead);
  bool le, big;
  int64_t off;
  int osize;
  ASSERT_TRUE(ReadTiffHeader(s, nullptr, le, off, osize, big));
  for (size_t di = 0; di < dirs.size(); ++di) {
    TIETIFFIFDReader r;
    r.Stream = &s;
    r.LittleEndian = le;
    r.IsBigTIFF = big;
    r.DataPosSize = osize;
    int count = 0;
    // The offset stays that of the first directory; the index makes the reader follow the links
    // from there each time, so each pass also walks the chain anew.
    ASSERT_TRUE(r.ReadIFD(int(di), count, off));
    EXPECT_EQ(count, int(dirs.size()));
    const auto& want = dirs[di].entries;
    // Has to be an ASSERT: the loop below indexes tiffdump's entries by our entry number and would
    // run past the end if ours were more.
    ASSERT_EQ(r.NumTags, int(want.size())) << "directory " << di;
    for (int i = 0; i < r.NumTags; ++i) {
      EXPECT_EQ(r.GetTagID(i), want[size_t(i)].tag);
      EXPECT_EQ(r.GetDataType(i), want[size_t(i)].type);
      EXPECT_EQ(r.GetDataNum(i), want[size_t(i)].count);
      const std::string ours = OurValues(r, i);
      if (!ours.empty()) {
        EXPECT_EQ(ours, want[size_t(i)].values) << "tag " << r.GetTagID(i);
      }
      if (want[size_t(i)].type == TIFF_ASCII) {
        // tiffdump prints the text up to its first zero.
        std::string text = r.ReadString(r.GetTagID(i), true);
        // ... escaping what is not printable.
        const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; });
        if (printable) {
          // Compares only as many characters as we read. Anything tiffdump prints after the text
          // is ignored, but a shorter text on its side fails.
          EXPECT_EQ(want[size_t(i)].values.substr(0, text.size()), text);
        }
      }
    }
    TIETIFFIFDReader beyond;
    beyond.Stream = &s;
    beyond.LittleEndian = le;
    beyond.IsBigTIFF = big;
    beyond.DataPosSize = osize;
    EXPECT_FALSE(beyond.ReadIFD(int(dirs.size()), count, off));
  }
}

TEST(TiffIfdPeers, LibtiffFilesInBothOrdersAndBigTiff) {
  if (!HaveTool("tiffcp") || !HaveTool("tiffdump") || !HaveTool("convert")) GTEST_SKIP() << "libtiff tools missing";
  TempDir dir;
  const std::string src = (dir / "src.tif").string();
  // Writes three images into one TIFF, which gives the copies a chain of several directories to
  // follow.
  ASSERT_EQ(testsupport::Run("convert rose: -resize 40x30 rose: netscape: " + Quote(src)).exitCode, 0);
  // For tiffcp, -B writes big-endian, -8 writes BigTIFF and -r 1 puts each row in its own strip,
  // which makes the strip offset and byte count arrays long enough to be stored out of line.
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"le.tif", ""}, {"be.tif", "-B"}, {"big.tif", "-8"}, {"bigbe.tif", "-8 -B"}, {"strips.tif", "-B -r 1"}};
  for (const auto& [name, flags] : variants) {
    const std::string out = (dir / name).string();
    ASSERT_EQ(testsupport::Run("tiffcp " + flags + " " + Quote(src) + " " + Quote(out)).exitCode, 0);
    CompareWithTiffdump(out);
  }
}

TEST(TiffIfdPeers, CorpusTiffs) {
  if (!HaveTool("tiffdump")) GTEST_SKIP() << "tiffdump missing";
  const auto files = CorpusFiles({".tif", ".tiff", ".btf"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  int compared = 0;
  for (const auto& f : files) {
    // Every file is walked without harm; clean ones must match tiffdump.
    TIEWideFileStream s(f, fmOpenRead);
    bool le, big;
    int64_t off;
    int osize;
    if (ReadTiffHeader(s, nullptr, le, off, osize, big)) {
      TIETIFFIFDReader r;
      r.Stream = &s;
      r.LittleEndian = le;
      r.IsBigTIFF = big;
      r.DataPosSize = osize;
      int count = 0;
      // Walks at most four directories and stops at the first that cannot be read. The results are
      // discarded: this pass only exercises the reader, also on files that are left out of the
      // comparison below.
      for (int i = 0; i < 4 && r.ReadIFD(i, count, off); ++i) {
        std::vector<int64_t> a;
        for (int k = 0; k < r.NumTags; ++k) {
          r.ReadArrayIntegers(a, r.GetTagID(k));
          (void)r.ReadString(r.GetTagID(k), true);
        }
      }
    }
    const CommandResult d = testsupport::Run("tiffdump -m 1000000 " + Quote(f.string()) + " 2>&1");
    // Leaving off the first letter matches both "Error" and "error", "Warning" and "warning". A
    // line that breaks right after '<' cannot be parsed as an entry, so the entry counts would
    // differ.
    if (d.exitCode != 0 || d.output.find("rror") != std::string::npos ||
        d.output.find("arning") != std::string::npos || d.output.find("<\n") != std::string::npos)
      continue;
    CompareWithTiffdump(f);
    ++compared;
  }
  // Keeps the test from passing when the filter above has rejected the whole corpus.
  EXPECT_GT(compared, 0);
}

// ---------------------------------------------------------------------------------------------
// Writer

// A 2 x 2 RGB TIFF whose directory comes from the writer.
std::vector<uint8_t> WriteSmallTiff(TIETIFFIFDWriter& w, bool& aborting) {
  TMemoryStream s;
  // The directory offset, bytes 4 to 7, stays zero until the directory's place is known and is
  // filled in at the end.
  const uint8_t head[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  s.WriteBuffer(head, 8);
  // Lands at offset 8 and is 12 bytes long, 2 x 2 pixels of three samples. The strip offset and
  // byte count entries repeat these numbers and must change with them.
  const uint8_t pixels[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  s.WriteBuffer(pixels, 12);
  s.WriteByte(0);  // an odd position: the next value block needs a pad byte

  const uint16_t bps[3] = {8, 8, 8};
  w.WriteMultiShort(s, 258, aborting, bps);
  w.WriteString(s, 305, aborting, "ab");  // inline, with its zero
  w.WriteString(s, 315, aborting, "abcd");
  w.WriteString(s, 270, aborting, "A small image made by the directory writer");
  const uint32_t stripOffsets[1] = {8};
  w.WriteMultiLongEx(s, 273, aborting, stripOffsets);
  w.WriteSingleShort(277, 3);
  w.WriteSingleShort(262, 2);
  w.WriteSingleShort(257, 2);
  w.WriteSingleShort(256, 2);
  w.WriteSingleShort(278, 2);
  w.WriteSingleLong(279, 12);
  w.WriteSingleRational(s, 282, 72.5, aborting);
  w.WriteSingleRational(s, 283, 72.5, aborting);
  // With a list given, a tag is written only if the list names it.
  const std::vector<int> listed = {296};
  w.WriteSingleShort(296, 2, &listed);
  w.WriteSingleShort(254, 0, &listed);  // not listed: skipped
  const uint16_t pages[2] = {0, 1};
  w.WriteMultiShort(s, 297, aborting, pages);
  const double wp[2] = {0.3127, 0.329};
  w.WriteMultiRational(s, 318, wp, aborting);
  w.WriteWideString(s, 0x9C9B, aborting, u"Title \u20AC");
  w.WriteWideString(s, 0x9C9C, aborting, u"x");
  const uint8_t xmp[] =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>"
      "<?xpacket end='w'?>";
  // The size leaves out the zero that ends the string literal, which is not part of the packet.
  w.WriteArrayOfByte(s, 700, aborting, std::span<const uint8_t>(xmp, sizeof xmp - 1), TIFF_BYTE);
  w.WriteArrayOfByte(s, 701, aborting, {}, TIFF_BYTE);  // nothing

  // The entries were added in mixed order, while TIFF wants them ascending by tag, so they must be
  // sorted before they are written out.
  w.ReorderTags();
  bool padErr = false;
  const int64_t ifd = PadStreamToEven(s, padErr);
  // Only the low byte of the count is filled in, enough for up to 255 entries.
  uint8_t n[2] = {uint8_t(w.Count()), 0};
  s.WriteBuffer(n, 2);
  // Copies each entry straight from memory. This depends on TTIFFTAG being laid out as the 12 file
  // bytes and on a little-endian host, to match the "II" header.
  for (const TTIFFTAG& e : w.Items) s.WriteBuffer(&e, 12);
  const uint8_t next[4] = {};
  s.WriteBuffer(next, 4);
  // Patches the two low bytes of the directory offset, so the directory has to start below 65536.
  s.Bytes()[4] = uint8_t(ifd);
  s.Bytes()[5] = uint8_t(ifd >> 8);
  return s.Bytes();
}

TEST(TiffIfdWriter, EntriesAndLayout) {
  TIETIFFIFDWriter w;
  bool aborting = false;
  const std::vector<uint8_t> file = WriteSmallTiff(w, aborting);
  EXPECT_FALSE(aborting);
  // Of the 21 calls two leave no entry: tag 254, which its list does not name, and tag 701, which
  // has no data.
  EXPECT_EQ(w.Count(), 19);
  // The strict comparison also rules out duplicate tags.
  for (int i = 1; i < w.Count(); ++i) EXPECT_LT(w.GetTag(i - 1).IdTag, w.GetTag(i).IdTag);
  std::map<int, TTIFFTAG> byTag;
  for (const TTIFFTAG& e : w.Items) byTag[e.IdTag] = e;
  EXPECT_EQ(byTag.count(254), 0u);
  // Out-of-line values start on even offsets.
  for (int tag : {258, 315, 270, 273, 282, 318, 0x9C9B, 700}) EXPECT_EQ(byTag[tag].DataPos % 2, 0u) << tag;
  EXPECT_EQ(byTag[258].DataNum, 3u);
  EXPECT_EQ(byTag[258].DataPos, 22u);  // 21 bytes written, one pad byte
  EXPECT_EQ(byTag[305].DataNum, 3u);
  // An inline string is packed low byte first: 'a' is 0x61 and 'b' is 0x62, which gives 0x6261
  // with a zero above.
  EXPECT_EQ(byTag[305].DataPos, 0x6261u);
  EXPECT_EQ(byTag[315].DataNum, 5u);
  EXPECT_EQ(byTag[273].DataNum, 1u);
  // Two SHORTs share the field, the first in the low half: 0 + (1 << 16) = 0x10000.
  EXPECT_EQ(byTag[297].DataPos, 0x10000u);
  EXPECT_EQ(byTag[0x9C9C].DataNum, 4u);
  EXPECT_EQ(byTag[0x9C9C].DataPos, uint32_t('x'));
  // Seven characters and a terminator at two bytes each make 16; the count is in bytes because the
  // type is BYTE.
  EXPECT_EQ(byTag[0x9C9B].DataNum, 16u);
  EXPECT_EQ(byTag[0x9C9B].DataType, TIFF_BYTE);

  // Our reader reads it back.
  Opened o(file);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.r.ReadString(270, true), "A small image made by the directory writer");
  EXPECT_EQ(o.r.ReadString(305, true), "ab");
  EXPECT_NEAR(o.r.ReadRational(282, 0, 0), 72.5, 1e-9);
  EXPECT_NEAR(o.r.ReadRational(318, 1, 0), 0.329, 1e-8);
  EXPECT_EQ(o.r.ReadWideString(0x9C9B), u"Title \u20AC");
  EXPECT_EQ(o.r.ReadWideString(0x9C9C), u"x");
  EXPECT_EQ(o.r.ReadInteger(297, 1, -1), 1);
}

TEST(TiffIfdWriter, MiniStrings) {
  TIETIFFIFDWriter w;
  w.WriteMiniString(1, "a");
  // Four characters fill the field, so no terminator is stored and the count is 4, whereas "a"
  // counts 2 with its zero.
  w.WriteMiniString(2, "abcd");
  // The explicit length keeps the two zero bytes, which would otherwise end the string.
  w.WriteMiniByteString(3, std::string("\x02\x02\x00\x00", 4));
  EXPECT_EQ(w.GetTag(0).DataNum, 2u);
  EXPECT_EQ(w.GetTag(0).DataPos, uint32_t('a'));
  EXPECT_EQ(w.GetTag(1).DataNum, 4u);
  EXPECT_EQ(w.GetTag(2).DataType, TIFF_BYTE);
  EXPECT_EQ(w.GetTag(2).DataNum, 4u);
  EXPECT_EQ(w.GetTag(2).DataPos, 0x0202u);
}

TEST(TiffIfdWriter, ShortWriteSetsAborting) {
  std::vector<uint8_t> buf(3);
  TIEMemStream s(buf.data(), 3);  // room for three bytes only
  TIETIFFIFDWriter w;
  bool aborting = false;
  const uint32_t v[2] = {1, 2};
  // Two LONGs need eight bytes out of line, more than the three the buffer can take.
  w.WriteMultiLongEx(s, 273, aborting, v);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(w.Count(), 1);  // the writer goes on
}

TEST(TiffIfdWriterPeers, LibtiffAndExiftoolReadOurDirectory) {
  if (!HaveTool("tiffinfo") || !HaveTool("tiffdump")) GTEST_SKIP() << "libtiff tools missing";
  TempDir dir;
  TIETIFFIFDWriter w;
  bool aborting = false;
  const std::string path = (dir / "ours.tif").string();
  WriteFileBytes(path, WriteSmallTiff(w, aborting));

  const CommandResult dump = testsupport::Run("tiffdump " + Quote(path) + " 2>&1");
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  const auto dirs = ParseTiffdump(dump.output);
  ASSERT_EQ(dirs.size(), 1u);
  ASSERT_EQ(dirs[0].entries.size(), w.Items.size());
  // Compares by position, so this also checks that the sorted order reached the file.
  for (size_t i = 0; i < w.Items.size(); ++i) EXPECT_EQ(dirs[0].entries[i].tag, w.Items[i].IdTag);

  // libtiff reads the whole image; the only complaints may be about the Windows XP tags, which it
  // does not know.
  const CommandResult info = testsupport::Run("tiffinfo -D " + Quote(path) + " 2>&1");
  EXPECT_EQ(info.exitCode, 0) << info.output;
  std::istringstream lines(info.output);
  std::string line;
  while (std::getline(lines, line)) {
    const bool complaint = line.find("arning") != std::string::npos || line.find("rror") != std::string::npos;
    if (complaint) {
      // The Windows XP tags 0x9C9B and 0x9C9C are 40091 and 40092 in decimal, so this prefix
      // covers both.
      EXPECT_NE(line.find("Unknown field with tag 4009"), std::string::npos) << line;
    }
  }
  EXPECT_NE(info.output.find("Software: ab"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Artist: abcd"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Resolution: 72.5, 72.5"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Bits/Sample: 8"), std::string::npos) << info.output;

  if (HaveTool("exiftool")) {
    const CommandResult val = testsupport::Run("exiftool -validate -warning -a " + Quote(path) + " 2>&1");
    EXPECT_NE(val.output.find("Validate                        : OK"), std::string::npos) << val.output;
    const CommandResult ex = testsupport::Run("exiftool -s -s -s -XPTitle -XPComment " + Quote(path) + " 2>&1");
    // With -s three times exiftool prints bare values, one to a line. The three escaped bytes are
    // U+20AC in UTF-8.
    EXPECT_EQ(ex.output, "Title \xE2\x82\xAC\nx\n");
  }
}

}  // namespace
