// EXIF blocks we build, read by exiftool inside a JPEG made by ImageMagick: validation, values
// (signed rationals, GPS, UserComment), sizes that must fit one JPEG segment, the thumbnail.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/tiff/tiff_exif.h"
#include "imageio/tiff/tiff_exif_write.h"
#include "imageio/metadata/makernote.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/metadata/tiffifd.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "test_support.h"

using testsupport::Quote;
// Forwards to testsupport::Run, so r.output and r.exitCode below come from that helper; commands
// add 2>&1 themselves where error text should land in r.output.
inline testsupport::CommandResult Sh(const std::string& c) { return testsupport::Run(c); }

namespace {

// A JPEG from ImageMagick with our block as its first segment (its own APP segments dropped).
std::filesystem::path WrapInJpeg(const testsupport::TempDir& dir, const std::vector<uint8_t>& block,
                                 const std::string& name = "e.jpg") {
  const auto base = dir / "base.jpg";
  // The base image is made once per temporary directory, so a test that wraps several blocks runs
  // convert only the first time.
  if (!std::filesystem::exists(base)) {
    auto r = Sh("convert -size 16x12 gradient:red-blue -strip " + Quote(base.string()) + " 2>&1");
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void.
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  const std::vector<uint8_t> j = testsupport::ReadFileBytes(base);
  // SOI, the APP1 marker, then a big-endian length that counts its own two bytes but not the
  // marker. A block of 2000 bytes gives 2002, stored as 07 D2. The field has 16 bits, so the block
  // must be at most 65533 bytes long.
  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t((block.size() + 2) >> 8), uint8_t(block.size() + 2)};
  out.insert(out.end(), block.begin(), block.end());
  // Start just after the base file's SOI, since out already has its own, and step over APP0 to
  // APP15. Each step is two marker bytes plus the stored length: a segment of length 16 moves p
  // from 2 to 20. The first other marker ends the loop, and everything from there is copied
  // unchanged.
  size_t p = 2;
  while (p + 4 <= j.size() && j[p] == 0xFF && j[p + 1] >= 0xE0 && j[p + 1] <= 0xEF) p += 2 + size_t(j[p + 2] << 8 | j[p + 3]);
  out.insert(out.end(), j.begin() + long(p), j.end());
  const auto f = dir / name;
  testsupport::WriteFileBytes(f, out);
  return f;
}

// exiftool -n values of the named tags, one per tag ("" when missing).
std::map<std::string, std::string> ExifTool(const std::filesystem::path& f, const std::vector<std::string>& tags) {
  // The parser below depends on these switches: -G1 prints the bracketed group, -s prints tag
  // names instead of descriptions, -n gives plain numbers, and -a keeps tags of the same name from
  // several groups.
  std::string cmd = "exiftool -a -n -s -G1";
  for (const auto& t : tags) cmd += " -" + t;
  auto r = Sh(cmd + " " + Quote(f.string()) + " 2>&1");
  std::map<std::string, std::string> m;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // "[Group]  Name  : value"
    const size_t close = line.find(']');
    // The spaces around the colon matter: the first match is the separator, while the colons
    // inside a value such as 2015:03:11 12:34:56 do not match.
    const size_t colon = line.find(" : ");
    // Error text is merged into the output, so lines without both separators are skipped.
    if (close == std::string::npos || colon == std::string::npos) continue;
    std::string name = line.substr(close + 1, colon - close - 1);
    // exiftool pads names into columns, so blanks are cut from both ends to make the bare name
    // usable as key.
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    m.emplace(name, line.substr(colon + 3));  // the first group wins over composites
  }
  // A tag that was not printed has no entry here; the callers' operator[] then yields an empty
  // string, so their comparison fails instead of throwing.
  return m;
}

// exiftool's Validate line reads OK only when it found nothing to report. The first check
// separates a run that printed no verdict from one with a bad verdict, and both print the full
// output on failure.
void ExpectValid(const std::filesystem::path& f) {
  auto r = Sh("exiftool -validate -warning -a -G1 " + Quote(f.string()) + " 2>&1");
  EXPECT_NE(r.output.find("Validate"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(": OK"), std::string::npos) << r.output;
}

void FillCameraFields(TIOParamsVals& p) {
  p.EXIF_HasEXIFData = true;
  p.SetTIFF_Orientation(6);
  // Negative values here and on the next line can only survive in a signed rational.
  p.SetEXIF_ExposureBiasValue(-0.7);
  p.SetEXIF_BrightnessValue(-1.5);
  p.SetEXIF_ShutterSpeedValue(6.5);
  p.SetEXIF_ExposureTime(0.01);
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_ISOSpeedRatings(0, 200);
  p.EXIF_GPSVersionID = "2.2.0.0";
  // South is negative and east positive; the file stores the sign as a separate reference letter.
  p.SetEXIF_GPSLatitude(-10.5);
  p.SetEXIF_GPSLongitude(20.25);
  p.EXIF_UserComment = u"abc";
  p.EXIF_XPTitle = u"Title";
  p.EXIF_Artist = "A";
  p.EXIF_Make = "Maker";
  p.EXIF_DateTimeOriginal = "2015:03:11 12:34:56";
  // What the JPEG save fills from the image.
  p.SetEXIF_ColorSpace(1);
  // Same size as the 16x12 base image that WrapInJpeg puts around the block.
  p.SetEXIF_ExifImageWidth(16);
  p.SetEXIF_ExifImageHeight(12);
}

// The raw bytes of one tag of the EXIF IFD of a block without header.
std::vector<uint8_t> ExifTagBytes(const std::vector<uint8_t>& tiff, uint16_t tag, int* type = nullptr,
                                  int64_t* count = nullptr) {
  TMemoryStream ms(tiff);
  TIETIFFIFDReader ifd0;
  int n = 0;
  if (!ReadTiffIfd(ms, n, 0, ifd0)) return {};
  const int64_t exifPos = ifd0.ReadInteger(kTagExifIFD, 0, 0);
  TIETIFFIFDReader e;
  // This reader is pointed at a directory directly instead of going through ReadTiffIfd, so stream
  // and byte order are set by hand before ReadIFD.
  e.Stream = &ms;
  e.LittleEndian = true;
  if (!e.ReadIFD(0, n, exifPos)) return {};
  const int i = e.FindTAG(tag);
  if (i < 0) return {};
  if (type) *type = e.GetDataType(i);
  if (count) *count = e.GetDataNum(i);
  std::vector<uint8_t> raw;
  e.ReadRawDataAsArrayOfByte(tag, raw);
  return raw;
}

}  // namespace

TEST(ExifWrite, ExifToolValidatesAndReadsTheSameValues) {
  testsupport::TempDir dir;
  TIOParamsVals p;
  FillCameraFields(p);
  const auto block = SaveExifToBuffer(p, true);
  ASSERT_FALSE(block.empty());
  const auto f = WrapInJpeg(dir, block);
  ExpectValid(f);
  auto v = ExifTool(f, {"Orientation", "ExposureCompensation", "BrightnessValue", "ShutterSpeedValue", "ExposureTime",
                        "FNumber", "ISO", "GPSLatitude", "GPSLatitudeRef", "GPSLongitude", "GPSLongitudeRef",
                        "UserComment", "XPTitle", "Artist", "Make", "DateTimeOriginal", "ExifVersion",
                        "FlashpixVersion", "YCbCrPositioning"});
  EXPECT_EQ(v["Orientation"], "6");
  EXPECT_EQ(v["ExposureCompensation"], "-0.7");  // signed: stays negative
  EXPECT_EQ(v["BrightnessValue"], "-1.5");
  // The tag holds the exponent 6.5, but exiftool converts it to seconds: 2^-6.5 is about 0.011049.
  // Comparing six characters avoids depending on how many digits it prints.
  EXPECT_EQ(v["ShutterSpeedValue"].substr(0, 6), "0.0110");  // 2^-6.5 s
  EXPECT_EQ(v["ExposureTime"], "0.01");
  EXPECT_EQ(v["FNumber"], "2.8");
  EXPECT_EQ(v["ISO"], "200");
  // The GPS group holds the magnitude and a letter, so -10.5 reads as 10.5 with S. exiftool's
  // composite of the same name is signed, which is why ExifTool() must keep the first entry.
  EXPECT_EQ(v["GPSLatitude"], "10.5");
  EXPECT_EQ(v["GPSLatitudeRef"], "S");
  EXPECT_EQ(v["GPSLongitude"], "20.25");
  EXPECT_EQ(v["GPSLongitudeRef"], "E");
  EXPECT_EQ(v["UserComment"], "abc");
  EXPECT_EQ(v["XPTitle"], "Title");
  EXPECT_EQ(v["Artist"], "A");
  EXPECT_EQ(v["Make"], "Maker");
  EXPECT_EQ(v["DateTimeOriginal"], "2015:03:11 12:34:56");
  // FillCameraFields sets neither version, so this value and the next are the writer's defaults.
  EXPECT_EQ(v["ExifVersion"], "0230");
  EXPECT_EQ(v["FlashpixVersion"], "0100");
  EXPECT_EQ(v["YCbCrPositioning"], "1");  // absent: what our JPEGs are, never 65535
}

TEST(ExifWrite, GpsHoldsOnlyWhatIsSet) {
  testsupport::TempDir dir;
  TIOParamsVals p;
  FillCameraFields(p);
  const auto f = WrapInJpeg(dir, SaveExifToBuffer(p, true));
  auto r = Sh("exiftool -a -s -GPS:all " + Quote(f.string()));
  std::set<std::string> names;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) names.insert(line.substr(0, line.find(' ')));
  // The whole set is compared, so an unset GPS field written with a default value fails as well as
  // a missing one. Three fields were set; the two Ref tags follow from the signs.
  EXPECT_EQ(names, (std::set<std::string>{"GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "GPSLongitudeRef",
                                          "GPSLongitude"}))
      << r.output;

  // Without a GPS version there is no GPS directory at all.
  TIOParamsVals q;
  q.EXIF_HasEXIFData = true;
  q.SetEXIF_ColorSpace(1);
  q.SetEXIF_ExifImageWidth(16);
  q.SetEXIF_ExifImageHeight(12);
  const auto g = WrapInJpeg(dir, SaveExifToBuffer(q, true), "nogps.jpg");
  ExpectValid(g);
  EXPECT_EQ(Sh("exiftool -a -s -GPS:all " + Quote(g.string())).output, "");
}

TEST(ExifWrite, VersionsAndPositioningAreWellFormed) {
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_InteropIndex = "R98";
  p.SetEXIF_ColorSpace(1);
  p.SetEXIF_ExifImageWidth(16);
  p.SetEXIF_ExifImageHeight(12);
  // Without the header the buffer starts at the TIFF data, ready for ExifTagBytes.
  std::vector<uint8_t> tiff = SaveExifToBuffer(p, false);
  int type = 0;
  int64_t count = 0;
  EXPECT_EQ(ExifTagBytes(tiff, 36864, &type, &count), (std::vector<uint8_t>{'0', '2', '3', '0'}));
  EXPECT_EQ(type, TIFF_UNDEFINED);
  // Four characters and no terminator; an ASCII tag would count a fifth byte for the NUL.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(ExifTagBytes(tiff, 40960, &type, &count), (std::vector<uint8_t>{'0', '1', '0', '0'}));
  EXPECT_EQ(type, TIFF_UNDEFINED);
  // Tag 40965 points to the interoperability directory, wanted here because InteropIndex is set.
  // Its contents are checked through exiftool at the end.
  EXPECT_FALSE(ExifTagBytes(tiff, 40965).empty());

  TMemoryStream ms(tiff);
  TIETIFFIFDReader ifd0;
  int n = 0;
  ASSERT_TRUE(ReadTiffIfd(ms, n, 0, ifd0));
  // An unset positioning field leaves tag 531 out of the headerless block, whereas the first test
  // expects 1 from the block with header.
  EXPECT_LT(ifd0.FindTAG(531), 0);
  p.EXIF_YCbCrPositioning = 1;
  TMemoryStream ms2(SaveExifToBuffer(p, false));
  ASSERT_TRUE(ReadTiffIfd(ms2, n, 0, ifd0));
  EXPECT_EQ(ifd0.ReadInteger(531, 0, 0), 1);

  testsupport::TempDir dir;
  const auto f = WrapInJpeg(dir, SaveExifToBuffer(p, true));
  ExpectValid(f);
  auto v = ExifTool(f, {"InteropIndex", "InteropVersion"});
  EXPECT_EQ(v["InteropIndex"], "R98");
  EXPECT_EQ(v["InteropVersion"], "0100");
}

TEST(ExifWrite, UserCommentKeepsItsBytesOverSaves) {
  // The explicit length 8 keeps the trailing NULs, which a string built from the bare literal
  // would lose.
  const std::string unicode("UNICODE\0", 8), ascii("ASCII\0\0\0", 8), undefined(8, '\0');
  // Expected encodings: UNICODE is little-endian UTF-16 without terminator, so nine characters
  // take 18 bytes; an empty code falls back to UNICODE; ASCII "abc" takes four bytes with its
  // final zero; the all-NUL code stores nine characters as nine bytes.
  struct Case {
    std::string code;
    std::u16string text;
    std::vector<uint8_t> payload;  // bytes after the 8-byte code
  } cases[] = {
      {unicode, u"abc", {'a', 0, 'b', 0, 'c', 0}},
      {"", u"123456789", {'1', 0, '2', 0, '3', 0, '4', 0, '5', 0, '6', 0, '7', 0, '8', 0, '9', 0}},
      {ascii, u"abc", {'a', 'b', 'c', 0}},
      {undefined, u"204030201", {'2', '0', '4', '0', '3', '0', '2', '0', '1'}},
  };
  for (const Case& c : cases) {
    TIOParamsVals p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_UserCommentCode = c.code;
    p.EXIF_UserComment = c.text;
    std::vector<uint8_t> first = SaveExifToBuffer(p, true);
    // Drop the six header bytes so that offsets count from the TIFF start again.
    const std::vector<uint8_t> tiff(first.begin() + 6, first.end());
    std::vector<uint8_t> raw = ExifTagBytes(tiff, kTagUserComment);
    // Must stop the test here, as the iterators below step eight bytes into raw.
    ASSERT_GE(raw.size(), 8u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 8), c.code.empty() ? unicode : c.code);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 8, raw.end()), c.payload);

    // Read back and saved again: the same block, the same text.
    TIOParamsVals q;
    ASSERT_TRUE(LoadExifFromBuffer(first.data(), int64_t(first.size()), q));
    EXPECT_EQ(q.EXIF_UserComment, c.text);
    std::vector<uint8_t> second = SaveExifToBuffer(q, true);
    // The comparison includes the 8-byte code, so the code has to survive loading too, also when
    // the first save chose it by default.
    EXPECT_EQ(ExifTagBytes(std::vector<uint8_t>(second.begin() + 6, second.end()), kTagUserComment), raw);
  }
  // Nothing for an empty text or a code of another length.
  for (const auto& [code, text] : {std::pair<std::string, std::u16string>{unicode, u""}, {"ASCII", u"x"}}) {
    TIOParamsVals p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_UserCommentCode = code;
    p.EXIF_UserComment = text;
    const auto b = SaveExifToBuffer(p, false);
    // A written comment would hold at least its eight code bytes, so empty means the tag is
    // absent.
    EXPECT_TRUE(ExifTagBytes(b, kTagUserComment).empty());
  }
}

TEST(ExifWrite, SignedValuesReadBackThroughOurReader) {
  TIOParamsVals p;
  FillCameraFields(p);
  const auto block = SaveExifToBuffer(p, true);
  TIOParamsVals q;
  ASSERT_TRUE(LoadExifFromBuffer(block.data(), int64_t(block.size()), q));
  // Rationals come back as quotients and -0.7 has no exact double, hence the tolerance.
  EXPECT_NEAR(q.EXIF_ExposureBiasValue(), -0.7, 1e-9);
  EXPECT_NEAR(q.EXIF_BrightnessValue(), -1.5, 1e-9);
  // The stored latitude is positive, so the minus sign must be rebuilt from the S reference.
  EXPECT_NEAR(q.EXIF_GPSLatitude(), -10.5, 1e-9);
  EXPECT_NEAR(q.EXIF_GPSLongitude(), 20.25, 1e-9);
  EXPECT_EQ(q.EXIF_Artist, "A");
}

namespace {

// A stand-in datastream of a given size (only its markers matter to the block's layout).
size_t gFakeSize = 0;
// Writes SOI, SOS and EOI around 0x11 filler, which adds no further 0xFF marker bytes. The encoder
// signature has no room for a size, so it comes from gFakeSize, which must be at least 6 before a
// save or the indexing leaves the vector.
void FakeJpeg(TStream& s, TIEBitmap&, TIOParamsVals&, TProgressRec&) {
  std::vector<uint8_t> j(gFakeSize, 0x11);
  j[0] = 0xFF, j[1] = 0xD8, j[2] = 0xFF, j[3] = 0xDA, j[gFakeSize - 2] = 0xFF, j[gFakeSize - 1] = 0xD9;
  s.WriteBuffer(j.data(), int64_t(j.size()));
}

// The encoder is shared by the whole program, so the previous one is put back on scope exit, even
// when an ASSERT returns early. The initializer reads it before the constructor body replaces it.
struct EncoderScope {
  explicit EncoderScope(TTiffJpegEncoder e) : old(TiffJpegEncoder()) { SetTiffJpegEncoder(e); }
  ~EncoderScope() { SetTiffJpegEncoder(old); }
  TTiffJpegEncoder old;
};

// Number of directories in a block with header: 1 for tags alone, 2 with a thumbnail. The block
// must not be empty, because six bytes are skipped unconditionally.
int IfdCount(const std::vector<uint8_t>& block) {
  std::vector<uint8_t> tiff(block.begin() + 6, block.end());
  TMemoryStream ms(tiff);
  TIETIFFIFDReader r;
  int n = 0;
  ReadTiffIfd(ms, n, 0, r);
  return n;
}

}  // namespace

TEST(ExifWrite, ThumbnailIsAnOldStyleJpegInIfd1) {
  testsupport::TempDir dir;
  TIOParamsVals p;
  FillCameraFields(p);
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(16, 12, ie24RGB);
  p.EXIF_Bitmap->Fill(TRGB{0, 0, 255});
  const auto block = SaveExifToBuffer(p, true);
  EXPECT_EQ(IfdCount(block), 2);
  const auto f = WrapInJpeg(dir, block);
  ExpectValid(f);
  const auto t = dir / "t.jpg";
  // -b writes the raw thumbnail bytes, so identify decodes exactly what the block carries.
  ASSERT_EQ(Sh("exiftool -b -ThumbnailImage " + Quote(f.string()) + " > " + Quote(t.string())).exitCode, 0);
  auto r = Sh("identify -format '%m %w %h' " + Quote(t.string()));
  EXPECT_EQ(r.output, "JPEG 16 12");
}

TEST(ExifWrite, BlocksFitOneJpegSegment) {
  EncoderScope enc(FakeJpeg);
  TIOParamsVals p;
  FillCameraFields(p);
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(160, 120, ie24RGB);
  gFakeSize = 2000;
  auto small = SaveExifToBuffer(p, true);
  EXPECT_EQ(IfdCount(small), 2);
  // A thumbnail that would pass the segment limit is left out; the tags stay.
  gFakeSize = 70000;
  auto big = SaveExifToBuffer(p, true);
  // Needed before IfdCount, which cannot take an empty block.
  ASSERT_FALSE(big.empty());
  EXPECT_LE(int64_t(big.size()), kMaxJpegSegmentPayload);
  EXPECT_EQ(IfdCount(big), 1);
  // Without the header (no segment) nothing is dropped.
  EXPECT_GT(SaveExifToBuffer(p, false).size(), 70000u);
  // Tags alone too large for a segment: no block rather than a broken one.
  p.EXIF_XPComment = std::u16string(40000, u'x');
  // 40000 UTF-16 units are 80000 bytes, beyond a 16-bit segment length even after the thumbnail is
  // dropped.
  EXPECT_TRUE(SaveExifToBuffer(p, true).empty());
  EXPECT_FALSE(SaveExifToBuffer(p, false).empty());
}

TEST(ExifWrite, MakerNoteOffsetsPointAtItsValues) {
  TIOParamsVals p;
  p.EXIF_HasEXIFData = true;
  // With its 8-byte code this text takes 38 bytes, too many for a directory entry, so the note is
  // not the only value stored outside the directory.
  p.EXIF_UserComment = u"before the note";
  // A repacked note: one ASCII entry whose 10 bytes follow the directory.
  const uint8_t note[] = {1, 0, 1, 0, 2, 0, 10, 0, 0, 0, 14, 0, 0, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // In these 24 bytes the value offset is 14, counted from the note's start: 2 bytes of entry
  // count plus one 12-byte entry.
  p.EXIF_MakerNote().Data().WriteBuffer(note, sizeof(note));
  // Both the EXIF block and the tags-only block (where the note moves twice) must agree.
  for (const std::vector<uint8_t>& tiff : {SaveExifToBuffer(p, false), SaveTiffMetadataBlock(p)}) {
    int type = 0;
    int64_t count = 0;
    const std::vector<uint8_t> got = ExifTagBytes(tiff, kTagMakerNote, &type, &count);
    // 24 bytes become 28, which moves the digits from 14 to 18 within the note.
    ASSERT_EQ(got.size(), sizeof(note) + 4);  // the zero next-IFD offset follows the entries
    EXPECT_EQ(type, TIFF_UNDEFINED);
    // The offset field sits at byte 10, after the entry count (2), tag (2), type (2) and value
    // count (4). It now counts from the TIFF start: a note placed at 200 would need 218 here.
    const uint32_t off = uint32_t(got[10] | got[11] << 8 | got[12] << 16 | uint32_t(got[13]) << 24);
    ASSERT_LE(off + 10, tiff.size());
    EXPECT_EQ(std::string(tiff.begin() + off, tiff.begin() + off + 10), "0123456789");
  }
}
