// Maker notes: reading each layout of the device table, writing back in a form that reads into the
// same entries, damaged notes, relocation, and camera files whose notes exiftool must still read
// the same after we rewrite them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "imageio/imageio.h"
#include "imageio/metadata/makernote.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "imageio/metadata/tiffifd.h"
#include "imageio/tiff/tiffhandler.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

void P16(std::vector<uint8_t>& v, size_t at, uint16_t x, bool le) {
  if (v.size() < at + 2) v.resize(at + 2);
  v[at + (le ? 0 : 1)] = uint8_t(x);
  v[at + (le ? 1 : 0)] = uint8_t(x >> 8);
}
void P32(std::vector<uint8_t>& v, size_t at, uint32_t x, bool le) {
  if (v.size() < at + 4) v.resize(at + 4);
  for (int i = 0; i < 4; ++i) v[at + size_t(le ? i : 3 - i)] = uint8_t(x >> (8 * i));
}
uint32_t G32(const uint8_t* p, bool le) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[le ? i : 3 - i]) << (8 * i);
  return v;
}

enum class Base { Abs, Header, Segment };

struct Layout {
  const char* name;
  std::string signature;
  bool tiffHeader = false;  // 8-byte "II"/"MM" header after the signature
  bool ifdOffset = false;   // 32-bit little-endian IFD offset after the signature
  Base base = Base::Abs;
  bool le = true;           // byte order the entries are stored in
  bool exifLE = true;       // byte order of the EXIF block around the note
};

// A note at stream position P with three entries: a SHORT (inline), three LONGs and an 11-byte
// ASCII text (both out of line), offsets counted as the layout says.
std::vector<uint8_t> MakeNote(const Layout& L, int64_t P, int64_t exifSegmentPos) {
  std::vector<uint8_t> n(L.signature.begin(), L.signature.end());
  const size_t S = n.size();
  size_t ifd = S;
  if (L.tiffHeader) {
    n.push_back(L.le ? 'I' : 'M');
    n.push_back(L.le ? 'I' : 'M');
    P16(n, S + 2, 42, L.le);
    P32(n, S + 4, 8, L.le);
    ifd = S + 8;
  } else if (L.ifdOffset) {
    ifd = S + 4 + 6;  // a gap before the IFD
    P32(n, S, uint32_t(ifd), true);
    n.resize(ifd);
  }
  const size_t dataAt = ifd + 2 + 3 * 12 + 4;
  auto off = [&](size_t x) -> uint32_t {
    switch (L.base) {
      case Base::Abs: return uint32_t(P + int64_t(x));
      case Base::Header: return uint32_t(x - (L.tiffHeader ? S : 0));
      default: return uint32_t(int64_t(x) + exifSegmentPos);
    }
  };
  P16(n, ifd, 3, L.le);
  size_t e = ifd + 2;
  P16(n, e, 0x0001, L.le), P16(n, e + 2, 3, L.le), P32(n, e + 4, 1, L.le), P16(n, e + 8, 0x1234, L.le), P16(n, e + 10, 0, L.le);
  e += 12;
  P16(n, e, 0x0002, L.le), P16(n, e + 2, 4, L.le), P32(n, e + 4, 3, L.le), P32(n, e + 8, off(dataAt), L.le);
  e += 12;
  P16(n, e, 0x0003, L.le), P16(n, e + 2, 2, L.le), P32(n, e + 4, 11, L.le), P32(n, e + 8, off(dataAt + 12), L.le);
  P32(n, ifd + 2 + 36, 0, L.le);
  P32(n, dataAt, 100000, L.le), P32(n, dataAt + 4, 2, L.le), P32(n, dataAt + 8, 0xDEADBEEF, L.le);
  const char text[] = "camera 1.0";
  n.insert(n.end(), text, text + 11);
  return n;
}

void ExpectEntries(const TIETagsHandler& h, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(h.TagExists(1) && h.TagExists(2) && h.TagExists(3));
  EXPECT_EQ(h.GetInteger(1), 0x1234);
  EXPECT_EQ(h.GetIntegerArray(2), (std::vector<int64_t>{100000, 2, 0xDEADBEEF}));
  EXPECT_EQ(h.GetIntegerIndexed(2, 2), 0xDEADBEEF);
  EXPECT_EQ(h.TagLength(3), 11);
  EXPECT_EQ(h.GetString(3), "camera 1.0");
}

// Reads the note that sits at `at` in `bytes`.
void ReadNote(TIETagsHandler& h, const std::vector<uint8_t>& bytes, int64_t at, int64_t size, bool exifLE,
              int64_t exifSegmentPos) {
  TMemoryStream s(bytes);
  s.SetPosition(at);
  h.ReadFromStream(s, size, exifLE, exifSegmentPos);
}

const std::vector<Layout>& Layouts() {
  using namespace std::string_literals;
  static const std::vector<Layout> all = {
      {"no signature, EXIF little-endian", "", false, false, Base::Abs, true, true},
      {"no signature, EXIF big-endian", "", false, false, Base::Abs, false, false},
      {"SONY DSC", "SONY DSC \0\0\0"s, false, false, Base::Abs, true, true},
      {"Nikon type 3, II", "Nikon\0\x02\x10\0\0"s, true, false, Base::Header, true, false},
      {"Nikon type 3, MM", "Nikon\0\x02\x10\0\0"s, true, false, Base::Header, false, true},
      {"QVC (always big-endian)", "QVC\0\0\0"s, false, false, Base::Abs, false, true},
      {"Nikon type 1", "Nikon\0\x01\0"s, false, false, Base::Abs, false, false},
      {"Panasonic", "Panasonic\0\0\0"s, false, false, Base::Abs, true, true},
      {"FUJIFILM in a big-endian EXIF", "FUJIFILM"s, false, true, Base::Header, true, false},
      {"LEICA", "LEICA\0\0\0"s, false, false, Base::Header, true, true},
      {"OLYMP type 2", "OLYMP\0\x02\0"s, false, false, Base::Segment, false, false},
      {"JVC", "JVC "s, false, false, Base::Abs, true, true},
  };
  return all;
}

}  // namespace

TEST(MakerNote, EachLayoutReadsAndWritesBackTheSameEntries) {
  for (const Layout& L : Layouts()) {
    SCOPED_TRACE(L.name);
    // The note at position 100 of an EXIF-like stream whose EXIF segment starts at 100 too.
    const int64_t P = 100;
    std::vector<uint8_t> bytes(P, 0xAA);
    const std::vector<uint8_t> note = MakeNote(L, P, P);
    bytes.insert(bytes.end(), note.begin(), note.end());
    bytes.resize(bytes.size() + 20, 0xAA);  // data after the note

    TIETagsHandler h;
    ReadNote(h, bytes, P, int64_t(note.size()), L.exifLE, P);
    ASSERT_EQ(h.UnparsedDataLength(), int32_t(note.size()));
    EXPECT_EQ(std::memcmp(h.UnparsedData(), note.data(), note.size()), 0);
    EXPECT_EQ(h.EXIFMakerInfo().signature, L.signature);
    ExpectEntries(h, "read");

    // Written at an odd place of a little-endian EXIF stream, then read the way the EXIF reader
    // reads notes (the note's position as segment position).
    TMemoryStream out;
    out.SetSize(51);
    out.SetPosition(51);
    const int64_t n = h.WriteToStream(out, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(out.Position(), 51 + n);
    EXPECT_EQ(std::memcmp(out.Bytes().data() + 51, L.signature.data(), L.signature.size()), 0);
    TIETagsHandler back;
    ReadNote(back, out.Bytes(), 51, n, true, 51);
    ExpectEntries(back, "written back");
    EXPECT_EQ(back.DataBytes(), h.DataBytes());

    // A fixed byte order stays what it was.
    if (L.tiffHeader || L.signature.rfind("QVC", 0) == 0) {
      const size_t ifdAt = L.signature.size() + (L.tiffHeader ? 8 : 0);
      const uint8_t* w = out.Bytes().data() + 51 + ifdAt;
      EXPECT_EQ(L.le ? w[0] : w[1], 3);
      if (L.tiffHeader) {
        EXPECT_EQ(G32(out.Bytes().data() + 51 + L.signature.size() + 4, L.le), 8u);
      }
    }

    TIETagsHandler copy;
    copy.Assign(back);
    ExpectEntries(copy, "copied");
  }
}

TEST(MakerNote, DamagedNotesKeepOnlyTheirBytes) {
  auto countOnly = [](uint16_t count, size_t size) {
    std::vector<uint8_t> n(size, 0);
    P16(n, 0, count, true);
    return n;
  };
  std::vector<uint8_t> fujiFar = {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 0xF0, 0, 0, 0, 1, 0};
  std::vector<uint8_t> nikonCut = {'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0, 'I', 'I'};
  const struct {
    const char* what;
    std::vector<uint8_t> note;
  } cases[] = {
      {"257 entries", countOnly(257, 2 + 257 * 12 + 4)},
      {"no signature, count over 256", {'X', 'Y', 'Z', 'W', 0, 0, 0, 0}},
      {"shorter than its entries", countOnly(10, 100)},
      {"IFD offset past the note", fujiFar},
      {"header cut off", nikonCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TIETagsHandler h;
    h.Data().WriteBuffer("junk", 4);
    ReadNote(h, c.note, 0, int64_t(c.note.size()), true, 0);
    // No entries, but the note itself is not lost: it is written back as it was.
    EXPECT_EQ(h.UnparsedDataLength(), int32_t(c.note.size()));
    EXPECT_TRUE(h.DataBytes().empty());
    EXPECT_FALSE(h.TagExists(0));
  }
  // A size of 1 or less, or past the stream's end, reads nothing out of bounds.
  TIETagsHandler h;
  ReadNote(h, {1, 0}, 0, 1, true, 0);
  EXPECT_TRUE(h.IsEmpty());
  const std::vector<uint8_t> shortStream = countOnly(0, 6);
  ReadNote(h, shortStream, 4, 1000000, true, 0);
  EXPECT_EQ(h.UnparsedDataLength(), 2);
}

TEST(MakerNote, DataOutsideTheNoteKeepTagAndTypeOnly) {
  // Two out-of-line entries: one points before the note, one runs past its end; one inline.
  std::vector<uint8_t> n;
  P16(n, 0, 3, true);
  P16(n, 2, 7, true), P16(n, 4, 7, true), P32(n, 6, 8, true), P32(n, 10, 10, true);      // before (P=50)
  P16(n, 14, 8, true), P16(n, 16, 4, true), P32(n, 18, 4, true), P32(n, 22, 50 + 40, true);  // past the end
  P16(n, 26, 9, true), P16(n, 28, 1, true), P32(n, 30, 2, true), P32(n, 34, 0x0605, true);
  P32(n, 38, 0, true);
  n.resize(48);
  std::vector<uint8_t> bytes(50, 0);
  bytes.insert(bytes.end(), n.begin(), n.end());
  TIETagsHandler h;
  ReadNote(h, bytes, 50, int64_t(n.size()), true, 50);
  ASSERT_TRUE(h.TagExists(7) && h.TagExists(8));
  EXPECT_EQ(h.TagLength(7), 0);
  EXPECT_EQ(h.TagLength(8), 0);
  EXPECT_EQ(h.GetRawData(9), (std::vector<uint8_t>{5, 6}));
  // Type kept in the repacked entry.
  EXPECT_EQ(h.DataBytes()[2 + 2], 7);
  EXPECT_EQ(h.DataBytes()[2 + 12 + 2], 4);
}

TEST(MakerNote, TooLargeANoteIsNotWritten) {
  TIETagsHandler h;
  std::vector<uint8_t> d;
  P16(d, 0, 1, true);
  P16(d, 2, 0x10, true), P16(d, 4, TIFF_UNDEFINED, true), P32(d, 6, 65000, true), P32(d, 10, 14, true);
  d.resize(14 + 65000, 'x');
  h.Data().WriteBuffer(d.data(), int64_t(d.size()));
  h.Update();
  ASSERT_EQ(h.TagLength(0x10), 65000);
  TMemoryStream out;
  out.WriteBuffer("abcd", 4);
  EXPECT_EQ(h.WriteToStream(out, 0), 0);
  EXPECT_EQ(out.Position(), 4);
  EXPECT_EQ(out.Size(), 4);
  // Just below the limit it is written.
  d.resize(14 + 64900);
  P32(d, 6, 64900, true);
  h.Data().Clear();
  h.Data().WriteBuffer(d.data(), int64_t(d.size()));
  EXPECT_GT(h.WriteToStream(out, 0), 64900);
}

TEST(MakerNote, RepackedEntriesWithValuesMissingAreNotPointedAt) {
  // Filled by a caller, as the raw-file reader does: the second entry claims more than is held.
  std::vector<uint8_t> d;
  P16(d, 0, 2, true);
  P16(d, 2, 1, true), P16(d, 4, 2, true), P32(d, 6, 6, true), P32(d, 10, 26, true);
  P16(d, 14, 2, true), P16(d, 16, 4, true), P32(d, 18, 100, true), P32(d, 22, 26, true);
  const char t[] = "hello";
  d.insert(d.end(), t, t + 6);
  TIETagsHandler h;
  h.Data().WriteBuffer(d.data(), int64_t(d.size()));
  h.Update();
  EXPECT_EQ(h.GetString(1), "hello");
  TMemoryStream out;
  const int64_t n = h.WriteToStream(out, 0);
  ASSERT_GT(n, 0);
  TIETagsHandler back;
  ReadNote(back, out.Bytes(), 0, n, true, 0);
  EXPECT_EQ(back.GetString(1), "hello");
  EXPECT_TRUE(back.TagExists(2));
  EXPECT_EQ(back.TagLength(2), 0);
}

TEST(MakerNote, RelocatorMovesOnlyOffsetsThatCountFromOutside) {
  for (const Layout& L : Layouts()) {
    SCOPED_TRACE(L.name);
    std::vector<uint8_t> bytes(100, 0);
    const std::vector<uint8_t> note = MakeNote(L, 100, 100);
    bytes.insert(bytes.end(), note.begin(), note.end());
    TIETagsHandler h;
    ReadNote(h, bytes, 100, int64_t(note.size()), L.exifLE, 100);
    // Written with absolute offsets into a side stream at 10, which then moves 1000 bytes on.
    TMemoryStream side;
    side.SetSize(10);
    side.SetPosition(10);
    const int64_t n = h.WriteToStream(side, 0);
    ASSERT_GT(n, 0);
    TIETagsHandlerRelocator r(side, 10, 1000, true, n);
    ASSERT_TRUE(r.Relocate());
    std::vector<uint8_t> moved(1000, 0);
    moved.insert(moved.end(), side.Bytes().begin(), side.Bytes().end());
    TIETagsHandler back;
    ReadNote(back, moved, 1010, n, true, 1010);
    ExpectEntries(back, "after moving");
  }
  // A stream without a readable note is left alone.
  TMemoryStream junk(std::vector<uint8_t>{0xFF, 0xFF, 0, 0});
  EXPECT_FALSE(TIETagsHandlerRelocator(junk, 0, 8, true).Relocate());
  EXPECT_EQ(junk.Bytes(), (std::vector<uint8_t>{0xFF, 0xFF, 0, 0}));
}

// ---- camera files ----

namespace {

// The note of a JPEG's or TIFF's EXIF directory: the TIFF structure's bytes, the note's position
// in it, its size, the byte order, and Make/Model.
struct FoundNote {
  std::vector<uint8_t> tiff;
  int64_t at = -1, size = 0;
  bool le = true;
  std::string make, model;
};

FoundNote FindNote(const std::filesystem::path& f) {
  FoundNote r;
  std::vector<uint8_t> b = ReadFileBytes(f);
  size_t start = 0;
  if (b.size() > 2 && b[0] == 0xFF && b[1] == 0xD8) {
    size_t p = 2;
    for (;;) {
      if (p + 4 > b.size() || b[p] != 0xFF) return r;
      const uint8_t m = b[p + 1];
      const size_t len = size_t(b[p + 2]) << 8 | b[p + 3];
      if (m == 0xDA || len < 2) return r;
      if (m == 0xE1 && len > 8 && std::memcmp(&b[p + 4], "Exif\0\0", 6) == 0) {
        start = p + 10;
        b.resize(std::min(b.size(), p + 2 + len));
        break;
      }
      p += 2 + len;
    }
  }
  r.tiff.assign(b.begin() + long(start), b.end());
  TMemoryStream s(r.tiff);
  TIETIFFIFDReader ifd0;
  int count = 0;
  if (!ReadTiffIfd(s, count, 0, ifd0)) return r;
  r.le = ifd0.LittleEndian;
  r.make = ifd0.ReadString(271, true);
  r.model = ifd0.ReadString(272, true);
  const int64_t exifAt = ifd0.ReadInteger(34665, 0, 0);
  if (exifAt <= 0) return r;
  TIETIFFIFDReader exif;
  exif.Stream = &s;
  exif.LittleEndian = ifd0.LittleEndian;
  if (!exif.ReadIFD(0, count, exifAt)) return r;
  const int i = exif.FindTAG(37500);
  if (i < 0) return r;
  r.at = exif.GetDataPos(i);
  r.size = exif.GetDataLengthInBytes(i);
  if (r.at + r.size > int64_t(r.tiff.size())) r.at = -1;
  return r;
}

// A TIFF structure holding only Make, Model and an EXIF directory with the rewritten note.
std::vector<uint8_t> TiffWithNote(const FoundNote& f, const TIETagsHandler& h) {
  std::vector<uint8_t> t;
  const std::string make = f.make + '\0', model = f.model + '\0';
  t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  P16(t, 8, 3, true);
  const size_t strings = 8 + 2 + 36 + 4;
  const size_t modelAt = strings + make.size() + (make.size() & 1);
  const size_t exifAt = modelAt + model.size() + (model.size() & 1);
  P16(t, 10, 271, true), P16(t, 12, 2, true), P32(t, 14, uint32_t(make.size()), true), P32(t, 18, uint32_t(strings), true);
  P16(t, 22, 272, true), P16(t, 24, 2, true), P32(t, 26, uint32_t(model.size()), true), P32(t, 30, uint32_t(modelAt), true);
  P16(t, 34, 34665, true), P16(t, 36, 4, true), P32(t, 38, 1, true), P32(t, 42, uint32_t(exifAt), true);
  P32(t, 46, 0, true);
  t.resize(exifAt + 18, 0);
  std::memcpy(&t[strings], make.data(), make.size());
  std::memcpy(&t[modelAt], model.data(), model.size());
  const size_t noteAt = exifAt + 18;
  TMemoryStream s(t);
  s.SetPosition(int64_t(noteAt));
  const int64_t n = h.WriteToStream(s, 0);
  std::vector<uint8_t> out = s.Bytes();
  P16(out, exifAt, 1, true);
  P16(out, exifAt + 2, 37500, true), P16(out, exifAt + 4, 7, true), P32(out, exifAt + 6, uint32_t(n), true);
  P32(out, exifAt + 10, uint32_t(noteAt), true);
  return out;
}

std::set<std::string> MakerNoteTags(const std::filesystem::path& f) {
  const CommandResult r = Run("exiftool -a -G1 -s -n -MakerNotes:all " + Quote(f.string()) + " 2>/dev/null");
  std::set<std::string> lines;
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);) {
    // Where the note sits in the file is not part of its content. Sub-directories that a note
    // points at by an inline offset are not entries of the note and are not carried.
    if (l.rfind("[PreviewIFD]", 0) == 0 || l.find("Warning") != std::string::npos || l.find("Offset") != std::string::npos ||
        l.find("ImageStart") != std::string::npos)
      continue;
    lines.insert(l);
  }
  return lines;
}

}  // namespace

TEST(MakerNote, CameraNotesSurviveARewriteAsExiftoolReadsThem) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  int compared = 0;
  // Olympus notes of the E-1 keep sub-directories as blocks whose inner offsets count from the
  // EXIF header, so moving them cannot keep those values; they are left out here.
  const struct {
    const char* name;
    std::set<std::string> lost;  // values whose data lie outside the note in the camera's file
  } files[] = {
      {"exiftool-samples/NikonD2Hs.jpg", {}},
      {"exiftool-samples/FujiFilm.jpg", {}},
      {"exif-samples/Fujifilm_FinePix_E500.jpg", {}},
      {"exiftool-samples/Panasonic.jpg", {}},
      {"exiftool-samples/Canon.jpg", {}},
      {"exif-samples/Canon_PowerShot_S40.jpg", {}},
      {"exif-samples/Konica_Minolta_DiMAGE_Z3.jpg", {"FlashExposureComp"}},
      {"exiftool-samples/JVC.jpg", {}},
  };
  for (const auto& [name, lost] : files) {
    SCOPED_TRACE(name);
    const auto path = CorpusFile(name);
    if (!std::filesystem::exists(path)) continue;
    const FoundNote f = FindNote(path);
    ASSERT_GE(f.at, 0);
    TIETagsHandler h;
    ReadNote(h, f.tiff, f.at, f.size, f.le, f.at);
    ASSERT_FALSE(h.IsEmpty());
    ASSERT_GT(h.DataBytes().size(), 12u);
    const auto ours = dir / "note.tif";
    WriteFileBytes(ours, TiffWithNote(f, h));
    const std::set<std::string> want = MakerNoteTags(path), got = MakerNoteTags(ours);
    ASSERT_FALSE(want.empty());
    std::vector<std::string> missing;
    for (const std::string& l : want) {
      const size_t a = l.find(']') + 1, b = l.find(':');
      std::string tag = l.substr(a, b - a);
      tag.erase(0, tag.find_first_not_of(' '));
      tag.erase(tag.find_last_not_of(' ') + 1);
      if (!got.count(l) && !lost.count(tag)) missing.push_back(l);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << want.size() << " lost, first: " << missing.front();
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

namespace {

// A JPEG whose big-endian EXIF block carries a signature-led note in the EXIF block's byte order:
// entries (one text inline, one out of line) and an opaque block of 16-bit numbers, its offsets
// counting from the TIFF header.
std::vector<uint8_t> JpegWithBigEndianNote(const std::vector<uint8_t>& jpeg) {
  // Where the note sits in the TIFF structure below.
  const uint32_t base = 8 + 2 + 2 * 12 + 4 + 6 + 2 + 12 + 4;
  std::vector<uint8_t> note = {'R', 'i', 'c', 'o', 'h', 0, 0, 0};
  const size_t ifd = note.size();
  P16(note, ifd, 3, false);
  const size_t textAt = ifd + 2 + 3 * 12 + 4, blockAt = textAt + 8;
  P16(note, ifd + 2, 0x0001, false), P16(note, ifd + 4, 2, false), P32(note, ifd + 6, 4, false);
  std::memcpy(&note[ifd + 10], "Rdc", 4);
  P16(note, ifd + 14, 0x0002, false), P16(note, ifd + 16, 2, false), P32(note, ifd + 18, 8, false);
  P32(note, ifd + 22, uint32_t(base + textAt), false);
  P16(note, ifd + 26, 0x1001, false), P16(note, ifd + 28, 7, false), P32(note, ifd + 30, 16, false);
  P32(note, ifd + 34, uint32_t(base + blockAt), false);
  P32(note, ifd + 38, 0, false);
  note.resize(blockAt + 16, 0);
  std::memcpy(&note[textAt], "Rev1.00", 8);
  for (int i = 0; i < 8; ++i) P16(note, blockAt + 2 * size_t(i), uint16_t(2272 + i), false);

  // TIFF: IFD0 (Make, EXIF pointer), the EXIF directory (the note), then the values.
  std::vector<uint8_t> t = {'M', 'M', 0, 42, 0, 0, 0, 8};
  const size_t makeAt = 8 + 2 + 2 * 12 + 4, exifAt = makeAt + 6, noteAt = exifAt + 2 + 12 + 4;
  P16(t, 8, 2, false);
  P16(t, 10, 271, false), P16(t, 12, 2, false), P32(t, 14, 6, false), P32(t, 18, uint32_t(makeAt), false);
  P16(t, 22, 34665, false), P16(t, 24, 4, false), P32(t, 26, 1, false), P32(t, 30, uint32_t(exifAt), false);
  P32(t, 34, 0, false);
  t.resize(noteAt, 0);
  EXPECT_EQ(noteAt, base);
  std::memcpy(&t[makeAt], "RICOH", 6);
  P16(t, exifAt, 1, false);
  P16(t, exifAt + 2, 37500, false), P16(t, exifAt + 4, 7, false), P32(t, exifAt + 6, uint32_t(note.size()), false);
  P32(t, exifAt + 10, uint32_t(noteAt), false);
  t.insert(t.end(), note.begin(), note.end());

  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), t.begin(), t.end());
  app1[2] = uint8_t((app1.size() - 2) >> 8);
  app1[3] = uint8_t(app1.size() - 2);
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// A plain 16 x 16 JPEG that the cases put their EXIF blocks into.
void SaveBlankJpeg(const std::filesystem::path& f) {
  TImageIO io;
  io.IEBitmap()->Allocate(16, 16, ie24RGB);
  io.SaveToFile(f);
  ASSERT_FALSE(io.Aborting);
}

std::set<std::string> Warnings(const std::filesystem::path& f) {
  std::set<std::string> w;
  std::istringstream in(Run("exiftool -a -s -warning " + Quote(f.string()) + " 2>&1").output);
  for (std::string l; std::getline(in, l);) w.insert(l);
  return w;
}

}  // namespace

// A big-endian note carried into our little-endian EXIF block keeps its own byte order, opaque
// block included: exiftool reads the same values from the copy, with no new warning, and so do we.
TEST(MakerNote, BigEndianNoteKeepsItsByteOrderInALittleEndianBlock) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  const auto base = dir / "base.jpg";
  ASSERT_NO_FATAL_FAILURE(SaveBlankJpeg(base));
  const auto src = dir / "src.jpg";
  WriteFileBytes(src, JpegWithBigEndianNote(ReadFileBytes(base)));
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(src));
  EXPECT_EQ(io.Params().EXIF_MakerNote().GetString(2), "Rev1.00");
  const auto out = dir / "out.jpg";
  io.SaveToFile(out);
  ASSERT_FALSE(io.Aborting);

  const std::set<std::string> want = MakerNoteTags(src), got = MakerNoteTags(out);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got, want);
  const std::set<std::string> before = Warnings(src);
  for (const std::string& w : Warnings(out)) EXPECT_TRUE(before.count(w)) << "new: " << w;

  TImageIO back;
  ASSERT_TRUE(back.LoadFromFile(out));
  EXPECT_EQ(back.Params().EXIF_MakerNote().GetString(2), "Rev1.00");
  const auto block = back.Params().EXIF_MakerNote().GetRawData(0x1001);
  ASSERT_EQ(block.size(), 16u);
  EXPECT_EQ(block[0] << 8 | block[1], 2272);  // still big-endian, as the note's entries are
}

// A note whose stated length stops a few bytes short of its last value, and one whose offsets
// count from a point past its header: their values are kept, not emptied.
TEST(MakerNote, ValuesOfTheNoteSurviveShortLengthsAndInnerBases) {
  // Absolute offsets; the 12-byte value of tag 2 starts 8 bytes before the stated end.
  const int64_t P = 40;
  std::vector<uint8_t> note;
  P16(note, 0, 1, true);
  P16(note, 2, 2, true), P16(note, 4, 4, true), P32(note, 6, 3, true), P32(note, 10, uint32_t(P + 18), true);
  P32(note, 14, 0, true);
  P32(note, 18, 7, true), P32(note, 22, 8, true), P32(note, 26, 9, true);
  std::vector<uint8_t> file(size_t(P), 0);
  file.insert(file.end(), note.begin(), note.end());
  TIETagsHandler h;
  ReadNote(h, file, P, int64_t(note.size()) - 4, true, 0);
  EXPECT_EQ(h.GetIntegerArray(2), (std::vector<int64_t>{7, 8, 9}));
  TMemoryStream out;
  out.SetSize(10);
  out.SetPosition(10);
  ASSERT_EQ(h.WriteToStream(out, 0), int64_t(note.size()));
  TIETagsHandler back;
  ReadNote(back, out.Bytes(), 10, int64_t(note.size()), true, 0);
  EXPECT_EQ(back.GetIntegerArray(2), (std::vector<int64_t>{7, 8, 9}));

  // The same short note with offsets that count from the note itself, far into its file: the
  // bytes its last value needs are taken as well, and the note keeps its own values.
  std::vector<uint8_t> own = note;
  P32(own, 10, 18, true);
  std::vector<uint8_t> far(1000, 0);
  far.insert(far.end(), own.begin(), own.end());
  TIETagsHandler r;
  ReadNote(r, far, 1000, int64_t(own.size()) - 4, true, 0);
  EXPECT_EQ(r.GetIntegerArray(2), (std::vector<int64_t>{7, 8, 9}));
  TMemoryStream ownOut;
  ownOut.SetSize(10);
  ownOut.SetPosition(10);
  ASSERT_EQ(r.WriteToStream(ownOut, 0), int64_t(own.size()));
  EXPECT_EQ(std::vector<uint8_t>(ownOut.Bytes().begin() + 10, ownOut.Bytes().end()), own);

  // A signature-led note whose offsets count from 10 bytes before its start: neither the file nor
  // the note's start gives every value a place, one fixed point does; the note is carried as it
  // is, wherever it goes.
  std::vector<uint8_t> g = {'M', 'O', 'T', 0, 0, 0, 0, 0};
  P16(g, 8, 1, true);
  P16(g, 10, 2, true), P16(g, 12, 2, true), P32(g, 14, 8, true), P32(g, 18, uint32_t(24 + 10), true);
  P32(g, 22, 0, true);
  g.resize(32, 0);
  std::memcpy(&g[24], "motorol", 8);
  std::vector<uint8_t> f2(1000, 0);
  f2.insert(f2.end(), g.begin(), g.end());
  TIETagsHandler m;
  ReadNote(m, f2, 1000, int64_t(g.size()), true, 0);
  TMemoryStream o2;
  o2.SetSize(3);
  o2.SetPosition(3);
  ASSERT_EQ(m.WriteToStream(o2, 0), int64_t(g.size()));
  EXPECT_EQ(std::vector<uint8_t>(o2.Bytes().begin() + 3, o2.Bytes().end()), g);
}

namespace {

// A JPEG (the SOI and the rest of `jpeg`) with an EXIF block right after SOI: IFD0 with Make and
// the EXIF pointer, the EXIF directory with the maker note that `note` makes, given the note's TIFF
// offset and where the TIFF structure starts in the file.
std::vector<uint8_t> JpegWithNote(const std::vector<uint8_t>& jpeg, const std::string& make, bool le,
                                  const std::function<std::vector<uint8_t>(uint32_t, uint32_t)>& note) {
  const uint32_t tiffAt = 2 + 4 + 6;
  const size_t makeLen = make.size() + 1;
  const size_t makeAt = 8 + 2 + 2 * 12 + 4, exifAt = makeAt + ((makeLen + 1) & ~size_t(1)),
               noteAt = exifAt + 2 + 12 + 4;
  const std::vector<uint8_t> n = note(uint32_t(noteAt), tiffAt);
  std::vector<uint8_t> t = {uint8_t(le ? 'I' : 'M'), uint8_t(le ? 'I' : 'M')};
  P16(t, 2, 42, le), P32(t, 4, 8, le);
  P16(t, 8, 2, le);
  P16(t, 10, 271, le), P16(t, 12, 2, le), P32(t, 14, uint32_t(makeLen), le), P32(t, 18, uint32_t(makeAt), le);
  P16(t, 22, 34665, le), P16(t, 24, 4, le), P32(t, 26, 1, le), P32(t, 30, uint32_t(exifAt), le);
  P32(t, 34, 0, le);
  t.resize(noteAt, 0);
  std::memcpy(&t[makeAt], make.c_str(), makeLen);
  P16(t, exifAt, 1, le);
  P16(t, exifAt + 2, 37500, le), P16(t, exifAt + 4, 7, le), P32(t, exifAt + 6, uint32_t(n.size()), le);
  P32(t, exifAt + 10, uint32_t(noteAt), le);
  P32(t, exifAt + 14, 0, le);
  t.insert(t.end(), n.begin(), n.end());
  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t((t.size() + 8) >> 8), uint8_t(t.size() + 8),
                              'E', 'x', 'i', 'f', 0, 0};
  EXPECT_EQ(out.size(), tiffAt);
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// One 12-byte entry at `at`.
void Entry(std::vector<uint8_t>& v, size_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t value, bool le) {
  P16(v, at, tag, le), P16(v, at + 2, type, le), P32(v, at + 4, count, le), P32(v, at + 8, value, le);
}

// A phone's note: "MOT\0" and four bytes, then a directory of many entries whose offsets count
// from the note's own start; the texts fill the note from the directory's end to its end, and
// counted from the file they would lie inside the directory.
std::vector<uint8_t> MotorolaNote(uint32_t, uint32_t) {
  const std::vector<std::pair<uint16_t, std::string>> texts = {
      {0x5500, "LPH23.116-18"}, {0x5501, "ZY2238TJ4V"}, {0x6705, "03Jun2015"}};
  const size_t shorts = 60, count = shorts + texts.size(), ifd = 8;
  std::vector<uint8_t> n = {'M', 'O', 'T', 0, 0, 1, 0, 0};
  P16(n, ifd, uint16_t(count), true);
  size_t e = ifd + 2, value = ifd + 2 + 12 * count + 4;
  for (size_t i = 0; i < shorts; ++i, e += 12) Entry(n, e, uint16_t(0x6800 + i), 3, 1, uint32_t(i), true);
  for (const auto& [tag, text] : texts) {
    Entry(n, e, tag, 2, uint32_t(text.size() + 1), uint32_t(value), true);
    n.resize(value + text.size() + 1, 0);
    std::memcpy(&n[value], text.c_str(), text.size() + 1);
    value += text.size() + 1;
    e += 12;
  }
  P32(n, ifd + 2 + 12 * count, 0, true);
  return n;
}

// A Canon note (no signature, offsets from the TIFF header) whose original decision data lie in
// the note, at an offset that counts from the start of the file.
constexpr size_t kDecisionBytes = 64;
std::vector<uint8_t> CanonNote(uint32_t noteAt, uint32_t tiffAt) {
  const std::string type = "IMG:EOS 20D JPEG";
  const size_t ifd = 0, dir = 2 + 3 * 12 + 4, typeAt = dir, oddAt = typeAt + type.size() + 1;
  std::vector<uint8_t> n;
  P16(n, ifd, 3, true);
  Entry(n, 2, 0x0006, 2, uint32_t(type.size() + 1), noteAt + uint32_t(typeAt), true);
  Entry(n, 14, 0x0083, 4, 1, tiffAt + noteAt + uint32_t(oddAt), true);
  Entry(n, 26, 0x0095, 2, 4, 0x00464E4C, true);  // "LNF" inline
  P32(n, 38, 0, true);
  n.resize(oddAt + kDecisionBytes, 0);
  std::memcpy(&n[typeAt], type.c_str(), type.size() + 1);
  // Version 2: marker, version, a 20-byte digest, one record of 32 bytes.
  P32(n, oddAt, 0xFFFFFFFF, true), P32(n, oddAt + 4, 2, true);
  for (size_t i = 0; i < 20; ++i) n[oddAt + 8 + i] = uint8_t(0xA0 + i);
  P32(n, oddAt + 28, 1, true);
  for (size_t i = 0; i < 32; ++i) n[oddAt + 32 + i] = uint8_t(i * 7);
  return n;
}

// A Ricoh note (big-endian, offsets from the TIFF header) with the camera-info block: 20 bytes of
// text, then a big-endian directory whose two dates lie in the block.
std::vector<uint8_t> RicohNote(uint32_t noteAt, uint32_t) {
  const bool le = false;
  std::vector<uint8_t> n = {'R', 'i', 'c', 'o', 'h', 0, 0, 0};
  const size_t ifd = 8, blockAt = ifd + 2 + 2 * 12 + 4, inner = blockAt + 20, dates = inner + 2 + 2 * 12 + 4,
               blockLen = dates + 40 - blockAt;
  P16(n, ifd, 2, le);
  Entry(n, ifd + 2, 0x0001, 2, 4, 0x52646300, le);  // "Rdc"
  Entry(n, ifd + 14, 0x2001, 7, uint32_t(blockLen), noteAt + uint32_t(blockAt), le);
  P32(n, ifd + 26, 0, le);
  n.resize(blockAt + blockLen, 0);
  std::memcpy(&n[blockAt], "[Ricoh Camera Info]", 20);
  P16(n, inner, 2, le);
  Entry(n, inner + 2, 0x0004, 2, 20, noteAt + uint32_t(dates), le);
  Entry(n, inner + 14, 0x0005, 2, 20, noteAt + uint32_t(dates + 20), le);
  std::memcpy(&n[dates], "2009:03:11 10:11:12", 20);
  std::memcpy(&n[dates + 20], "2009:04:01 08:09:10", 20);
  return n;
}

std::string ExiftoolOut(const std::string& args, const std::filesystem::path& f) {
  return Run("exiftool " + args + " " + Quote(f.string()) + " 2>&1").output;
}

}  // namespace

// A decision-data offset that points past the note (the data lie elsewhere in the file): a note
// rewritten where it was keeps it, one that moves cannot take the data along and drops it.
TEST(MakerNote, DecisionDataOutsideTheNoteStayWhileTheNoteStays) {
  constexpr uint32_t kNoteAt = 100, kElsewhere = 5000;
  for (const int64_t offset : {int64_t(0), int64_t(1000)}) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> note = CanonNote(kNoteAt, 0);
    note.resize(42 + 17);  // the model text only: no decision data in the note
    P32(note, 14 + 8, kElsewhere, true);
    TMemoryStream s(note);
    ASSERT_TRUE(TIETagsHandlerRelocator(s, 0, offset, true, int64_t(note.size()), kNoteAt).Relocate());
    EXPECT_EQ(G32(s.Bytes().data() + 14 + 8, true), offset == 0 ? kElsewhere : 0u);
    EXPECT_EQ(G32(s.Bytes().data() + 2 + 8, true), kNoteAt + offset + 42);  // the model text moves
  }
}

// Notes whose offsets count from the note itself, from the start of the file, or from the TIFF
// header inside an opaque block of the note: exiftool reads the same tags from our JPEG and TIFF
// copies, with no new warning, and the decision data are found where the moved offset points.
TEST(MakerNote, OffsetsCountingFromTheNoteTheFileOrAnInnerBlockFollowTheirData) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  const auto base = dir / "base.jpg";
  ASSERT_NO_FATAL_FAILURE(SaveBlankJpeg(base));
  struct Case {
    const char* name;
    const char* make;
    bool le;
    std::vector<uint8_t> (*note)(uint32_t, uint32_t);
    std::vector<std::string> mustRead;  // tags exiftool must find in the source
  };
  const std::vector<Case> cases = {
      {"motorola", "motorola", true, MotorolaNote, {"BuildNumber", "SerialNumber", "ManufactureDate"}},
      {"canon", "Canon", true, CanonNote, {"CanonImageType"}},
      {"ricoh", "RICOH", false, RicohNote, {"ManufactureDate1", "ManufactureDate2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = dir / (std::string(c.name) + ".jpg");
    WriteFileBytes(src, JpegWithNote(ReadFileBytes(base), c.make, c.le, c.note));
    const std::set<std::string> want = MakerNoteTags(src);
    for (const std::string& t : c.mustRead)
      EXPECT_TRUE(std::any_of(want.begin(), want.end(),
                              [&](const std::string& l) { return l.find(" " + t + " ") != std::string::npos; }))
          << t << " not in the fixture";
    const std::set<std::string> before = Warnings(src);
    const std::string odd = ExiftoolOut("-b -OriginalDecisionData", src);
    if (std::string(c.name) == "canon") ASSERT_EQ(odd.size(), kDecisionBytes) << odd;
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(src));
    {
      // An EXIF edit of the file itself (the segment keeps its place after SOI).
      SCOPED_TRACE("EXIF edit");
      const auto edited = dir / (std::string(c.name) + "-edited.jpg");
      WriteFileBytes(edited, ReadFileBytes(src));
      ASSERT_TRUE(io.InjectJpegEXIF(edited));
      EXPECT_EQ(MakerNoteTags(edited), want);
      for (const std::string& w : Warnings(edited)) EXPECT_TRUE(before.count(w)) << "new: " << w;
      EXPECT_EQ(ExiftoolOut("-b -OriginalDecisionData", edited), odd);
    }
    for (const char* ext : {".jpg", ".tif"}) {
      SCOPED_TRACE(ext);
      const auto out = dir / (std::string(c.name) + "-out" + ext);
      io.SaveToFile(out);
      ASSERT_FALSE(io.Aborting);
      EXPECT_EQ(MakerNoteTags(out), want);
      for (const std::string& w : Warnings(out)) EXPECT_TRUE(before.count(w)) << "new: " << w;
      EXPECT_EQ(ExiftoolOut("-b -OriginalDecisionData", out), odd);
      // And again from our own copy (its offsets now count in its own file).
      TImageIO again;
      ASSERT_TRUE(again.LoadFromFile(out));
      const auto out2 = dir / (std::string(c.name) + "-again" + ext);
      again.SaveToFile(out2);
      EXPECT_EQ(MakerNoteTags(out2), want);
      EXPECT_EQ(ExiftoolOut("-b -OriginalDecisionData", out2), odd);
    }
  }
  // The decision data are found in JPEGs of every colour space (each has its own headers in front
  // of the EXIF segment), from a colour picture and from a grey one (written as one grey component
  // whatever colour space is asked).
  const auto greyBase = dir / "grey-base.jpg", grey = dir / "canon-grey.jpg";
  {
    TImageIO io;
    io.IEBitmap()->Allocate(16, 16, ie8g);
    io.Params().JPEG_ColorSpace = ioJPEG_GRAYLEV;
    io.SaveToFile(greyBase);
    ASSERT_FALSE(io.Aborting);
  }
  WriteFileBytes(grey, JpegWithNote(ReadFileBytes(greyBase), "Canon", true, CanonNote));
  for (const auto& src : {dir / "canon.jpg", grey})
    for (const TIOJPEGColorspace cs : {ioJPEG_RGB, ioJPEG_YCbCr, ioJPEG_GRAYLEV, ioJPEG_CMYK, ioJPEG_YCbCrK}) {
      SCOPED_TRACE(src.filename().string() + " " + std::to_string(int(cs)));
      TImageIO io;
      ASSERT_TRUE(io.LoadFromFile(src));
      io.Params().JPEG_ColorSpace = cs;
      const auto out = dir / "canon-cs.jpg";
      io.SaveToFile(out);
      ASSERT_FALSE(io.Aborting);
      EXPECT_EQ(ExiftoolOut("-b -OriginalDecisionData", out).size(), kDecisionBytes);
    }
  // Our reader takes the phone's texts from where the note's own offsets point.
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(dir / "motorola.jpg"));
  EXPECT_EQ(io.Params().EXIF_MakerNote().GetString(0x5500), "LPH23.116-18");
}

// EXIF written into an existing TIFF of either byte order: exiftool reads it back in the file's
// order, the maker notes (a camera's, and one whose decision-data offset counts from the file)
// read the same as in the source, with no new warning.
TEST(MakerNote, TiffExifEditsOfEitherByteOrderKeepTheNote) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  const auto camera = CorpusFile("exiftool-samples/Canon.jpg");
  if (!std::filesystem::exists(camera)) GTEST_SKIP() << "no corpus";
  TempDir dir;
  const auto base = dir / "base.jpg", canon = dir / "canon.jpg";
  ASSERT_NO_FATAL_FAILURE(SaveBlankJpeg(base));
  WriteFileBytes(canon, JpegWithNote(ReadFileBytes(base), "Canon", true, CanonNote));
  for (const auto& src : {camera, canon}) {
    const std::set<std::string> want = MakerNoteTags(src), before = Warnings(src);
    const std::string odd = ExiftoolOut("-b -OriginalDecisionData", src);
    ASSERT_FALSE(want.empty());
    for (const TIOByteOrder order : {ioLittleEndian, ioBigEndian}) {
      SCOPED_TRACE(src.filename().string() + (order == ioBigEndian ? " big-endian" : " little-endian"));
      // An 8 x 8 grey page, its header and directory in the order under test.
      const auto tif = dir / "page.tif";
      {
        const bool le = order == ioLittleEndian;
        std::vector<uint8_t> t = {uint8_t(le ? 'I' : 'M'), uint8_t(le ? 'I' : 'M')};
        P16(t, 2, 42, le), P32(t, 4, 8, le);
        const uint16_t tags[][3] = {{256, 3, 8}, {257, 3, 8}, {258, 3, 8}, {259, 3, 1},
                                    {262, 3, 1}, {273, 4, 0}, {277, 3, 1}, {278, 3, 8}, {279, 4, 64}};
        const size_t n = std::size(tags), pixels = 8 + 2 + 12 * n + 4;
        P16(t, 8, uint16_t(n), le);
        for (size_t i = 0; i < n; ++i) {
          const uint32_t v = tags[i][0] == 273 ? uint32_t(pixels) : tags[i][2];
          Entry(t, 10 + 12 * i, tags[i][0], tags[i][1], 1, tags[i][1] == 3 ? (le ? v : v << 16) : v, le);
        }
        P32(t, 10 + 12 * n, 0, le);
        t.resize(pixels + 64, 0x80);
        WriteFileBytes(tif, t);
      }
      TImageIO io;
      ASSERT_TRUE(io.LoadFromFile(src));
      io.Params().EXIF_Artist = "someone";
      ASSERT_TRUE(InjectTIFFEXIF(io, tif));
      EXPECT_NE(ExiftoolOut("-s -s -s -ExifByteOrder", tif).find(order == ioBigEndian ? "Big" : "Little"),
                std::string::npos);
      EXPECT_EQ(ExiftoolOut("-s -s -s -Artist", tif), "someone\n");
      EXPECT_EQ(MakerNoteTags(tif), want);
      for (const std::string& w : Warnings(tif))
        if (w.find("Missing required") == std::string::npos) EXPECT_TRUE(before.count(w)) << "new: " << w;
      EXPECT_EQ(ExiftoolOut("-b -OriginalDecisionData", tif), odd);
    }
  }
}
