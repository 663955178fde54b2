// EXIF and IPTC injection into existing JPEG files: only the metadata changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "imageio/imageio.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "platform/streams.h"
#include "test_support.h"

namespace ts = testsupport;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Marker codes of the segments before the first SOS.
std::vector<int> HeaderCodes(const Bytes& b) {
  std::vector<int> codes;
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    int code = b[i + 1];
    codes.push_back(code);
    if (code == 0xDA) break;
    i += 2 + (size_t(b[i + 2]) << 8 | b[i + 3]);
  }
  return codes;
}

// Everything from the first SOS on: the compressed image data and what follows it.
Bytes FromSos(const Bytes& b) {
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF && b[i + 1] != 0xDA) i += 2 + (size_t(b[i + 2]) << 8 | b[i + 3]);
  return i < b.size() ? Bytes(b.begin() + long(i), b.end()) : Bytes();
}

Bytes Segment(uint8_t code, const Bytes& payload) {
  Bytes s = {0xFF, code, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// Inserts segments right after SOI (at = 2) or after the first segment (at = -1).
Bytes InsertAfter(const Bytes& jpg, int at, const Bytes& seg) {
  size_t pos = 2;
  if (at < 0) pos = 4 + (size_t(jpg[4]) << 8 | jpg[5]);
  Bytes out(jpg.begin(), jpg.begin() + long(pos));
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), jpg.begin() + long(pos), jpg.end());
  return out;
}

Bytes PhotoshopResource(uint16_t id, const Bytes& data) {
  Bytes r = {'8', 'B', 'I', 'M', uint8_t(id >> 8), uint8_t(id), 0, 0};
  uint32_t n = uint32_t(data.size());
  r.insert(r.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  r.insert(r.end(), data.begin(), data.end());
  if (n & 1) r.push_back(0);
  return r;
}

Bytes Irb(std::initializer_list<Bytes> resources) {
  Bytes p = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
  for (const Bytes& r : resources) p.insert(p.end(), r.begin(), r.end());
  return p;
}

Bytes IptcCaption(const std::string& text) {
  Bytes d = {0x1C, 2, 120, uint8_t(text.size() >> 8), uint8_t(text.size())};
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

Bytes Cjpeg(ts::TempDir& tmp, const std::string& opts) {
  fs::path ppm = tmp / "src.ppm";
  ts::Run("convert -size 64x48 gradient:red-blue " + ts::Quote(ppm.string()));
  fs::path jpg = tmp / "c.jpg";
  auto r = ts::Run("cjpeg " + opts + " -outfile " + ts::Quote(jpg.string()) + " " + ts::Quote(ppm.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return ts::ReadFileBytes(jpg);
}

bool InjectIptc(const Bytes& in, Bytes& out, const TIEIPTCInfoList& list) {
  TIEMemStream src(in.data(), int64_t(in.size()));
  TMemoryStream dst;
  bool ab = false;
  TProgressRec pr(ab);
  bool ok = InjectIptcIntoJpeg(src, dst, list, pr);
  out = dst.Bytes();
  return ok;
}

std::string Exiftool(const Bytes& b, const std::string& args) {
  ts::TempDir tmp;
  ts::WriteFileBytes(tmp / "x.jpg", b);
  return ts::Run("exiftool -s -s -s " + args + " " + ts::Quote((tmp / "x.jpg").string()) + " 2>/dev/null").output;
}

bool HaveTools() { return ts::HaveTool("cjpeg") && ts::HaveTool("exiftool") && ts::HaveTool("convert"); }

// The IPTC segment lands after the leading APP0..APP12 run, before DQT; the image data and
// the trailing bytes are untouched, and exiftool reads the new caption.
TEST(JpegInjectIptc, PlacesSegmentAndKeepsImageData) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  Bytes jfif = Cjpeg(tmp, "-quality 80");
  Bytes withApp2 = InsertAfter(InsertAfter(jfif, -1, Segment(0xE2, {'x', 'y'})), -1, Segment(0xE1, {'a', 'b'}));
  Bytes rgb = Cjpeg(tmp, "-rgb");  // no JFIF, an Adobe APP14
  Bytes app0app14 = InsertAfter(rgb, 2, Segment(0xE0, {'J', 'F', 'X', 'X', 0}));
  Bytes trailing = jfif;
  trailing.insert(trailing.end(), {'T', 'R', 'A', 'I', 'L'});
  struct Case {
    const char* name;
    Bytes in;
    std::vector<int> codes;
  } cases[] = {
      {"jfif", jfif, {0xE0, 0xED, 0xDB}},
      {"app0 app1 app2", withApp2, {0xE0, 0xE1, 0xE2, 0xED, 0xDB}},
      {"app0 app14", app0app14, {0xE0, 0xED, 0xEE, 0xDB}},
      {"trailing data", trailing, {0xE0, 0xED, 0xDB}},
  };
  TIEIPTCInfoList list;
  list.AddStringItem(2, 120, "New caption");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_TRUE(InjectIptc(c.in, out, list));
    auto codes = HeaderCodes(out);
    ASSERT_GE(codes.size(), c.codes.size());
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + long(c.codes.size())), c.codes);
    EXPECT_TRUE(FromSos(out) == FromSos(c.in));
    EXPECT_NE(Exiftool(out, "-IPTC:Caption-Abstract").find("New caption"), std::string::npos);
  }
}

// Replacing the IPTC of an APP13 keeps the other Photoshop resources (here the resolution
// information); an empty list removes only the IPTC resource, and a segment left with nothing
// goes away.
TEST(JpegInjectIptc, KeepsOtherPhotoshopResources) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  Bytes jfif = Cjpeg(tmp, "-quality 80");
  Bytes resolution = PhotoshopResource(0x03ED, {0x00, 0x48, 0, 0, 0, 1, 0, 1, 0x00, 0x48, 0, 0, 0, 1, 0, 1});
  Bytes in = InsertAfter(jfif, -1, Segment(0xED, Irb({resolution, PhotoshopResource(0x0404, IptcCaption("Old"))})));
  ASSERT_NE(Exiftool(in, "-IPTC:Caption-Abstract").find("Old"), std::string::npos);

  TIEIPTCInfoList list;
  list.AddStringItem(2, 120, "Fresh");
  Bytes out;
  ASSERT_TRUE(InjectIptc(in, out, list));
  std::string tags = Exiftool(out, "-IPTC:Caption-Abstract -Photoshop:XResolution");
  EXPECT_NE(tags.find("Fresh"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("Old"), std::string::npos) << tags;
  EXPECT_NE(tags.find("72"), std::string::npos) << tags;
  EXPECT_NE(std::search(out.begin(), out.end(), resolution.begin(), resolution.end()), out.end());
  EXPECT_TRUE(FromSos(out) == FromSos(in));

  TIEIPTCInfoList none;
  ASSERT_TRUE(InjectIptc(in, out, none));
  tags = Exiftool(out, "-IPTC:all -Photoshop:XResolution");
  EXPECT_EQ(tags.find("Old"), std::string::npos) << tags;
  EXPECT_NE(tags.find("72"), std::string::npos) << tags;

  Bytes onlyIptc = InsertAfter(jfif, -1, Segment(0xED, Irb({PhotoshopResource(0x0404, IptcCaption("Old"))})));
  ASSERT_TRUE(InjectIptc(onlyIptc, out, none));
  EXPECT_TRUE(out == jfif);
}

// Damaged or unfit input fails the copy: fill bytes, impossible segment lengths, an empty
// input, and a block that one segment cannot hold.
TEST(JpegInjectIptc, RefusesWhatItCannotCopy) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  Bytes jfif = Cjpeg(tmp, "-quality 80");
  Bytes fill = jfif;
  fill.insert(fill.begin() + 2, 0xFF);  // FF FF E0 ...
  Bytes len0 = InsertAfter(jfif, 2, {0xFF, 0xE5, 0x00, 0x00});
  Bytes len1 = InsertAfter(jfif, 2, {0xFF, 0xE5, 0x00, 0x01});
  Bytes pastEnd = {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 'J', 'F'};
  TIEIPTCInfoList small;
  small.AddStringItem(2, 120, "x");
  TIEIPTCInfoList huge;
  huge.AddStringItem(2, 120, std::string(70000, 'h'));
  struct Case {
    const char* name;
    Bytes in;
    const TIEIPTCInfoList* list;
  } cases[] = {{"fill bytes", fill, &small},  {"length 0", len0, &small},       {"length 1", len1, &small},
               {"past end", pastEnd, &small}, {"empty input", Bytes(), &small}, {"block too large", jfif, &huge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_FALSE(InjectIptc(c.in, out, *c.list));
  }
}

// The file form rewrites the file whole on success (mode kept, no stray files) and leaves it
// byte for byte as it was on failure.
TEST(JpegInjectIptc, FileForm) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  Bytes jfif = Cjpeg(tmp, "-quality 80");
  fs::remove(tmp / "c.jpg");
  fs::remove(tmp / "src.ppm");
  fs::path f = tmp / "photo.jpg";
  ts::WriteFileBytes(f, jfif);
  ::chmod(f.c_str(), 0640);

  TImageIO io;
  io.Params().IPTC_Info().AddStringItem(2, 120, "Filed");
  int finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  EXPECT_TRUE(io.InjectJpegIPTC(f));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(finished, 1);
  Bytes now = ts::ReadFileBytes(f);
  EXPECT_TRUE(FromSos(now) == FromSos(jfif));
  EXPECT_NE(Exiftool(now, "-IPTC:Caption-Abstract").find("Filed"), std::string::npos);
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms(0640));

  Bytes bad = jfif;
  bad.insert(bad.begin() + 2, 0xFF);
  ts::WriteFileBytes(f, bad);
  EXPECT_FALSE(io.InjectJpegIPTC(f));
  EXPECT_TRUE(io.Aborting);
  EXPECT_TRUE(ts::ReadFileBytes(f) == bad);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  EXPECT_THROW(io.InjectJpegIPTC(tmp / "missing.jpg"), EStreamError);
  EXPECT_EQ(finished, 3);
}

// Stream form of the EXIF copy; the block follows APP0 (or replaces the camera's APP1), later
// EXIF segments go, and without EXIF data the old blocks are removed.
TEST(JpegInjectExif, PlacementAndRemoval) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  Bytes jfif = Cjpeg(tmp, "-quality 80");
  Bytes exifPayload = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes camera = InsertAfter(jfif, -1, Segment(0xE1, exifPayload));
  camera = InsertAfter(camera, -1, Segment(0xE2, {'z'}));
  // A second EXIF segment later in the header.
  Bytes twice = InsertAfter(camera, -1, Segment(0xE1, exifPayload));

  TImageIO io;
  TIOParamsVals& p = io.Params();
  p.EXIF_HasEXIFData = false;
  for (const Bytes* in : {&camera, &twice}) {
    TIEMemStream src(in->data(), int64_t(in->size()));
    TMemoryStream dst;
    ASSERT_TRUE(io.InjectJpegEXIFStream(src, dst));
    EXPECT_EQ(HeaderCodes(dst.Bytes())[0], 0xE0);
    EXPECT_EQ(HeaderCodes(dst.Bytes())[1], 0xE2);  // both EXIF segments gone, nothing else
    EXPECT_TRUE(FromSos(dst.Bytes()) == FromSos(*in));
  }
  // A file that opens with neither APP0 nor APP1 can still lose or take its EXIF block.
  Bytes rgb = Cjpeg(tmp, "-rgb");
  TIEMemStream src(rgb.data(), int64_t(rgb.size()));
  TMemoryStream dst;
  EXPECT_TRUE(io.InjectJpegEXIFStream(src, dst));
  EXPECT_TRUE(dst.Bytes() == rgb);

  // With EXIF data: written where it belongs when an EXIF writer is built in, refused otherwise
  // (the old block must not be lost).
  p.EXIF_HasEXIFData = true;
  p.EXIF_XPAuthor = u"Notes here";
  p.MarkExifTag(40093);
  bool canWrite = !BuildJpegExifBlock(p).empty();
  for (const Bytes* in : {&jfif, &camera}) {
    TIEMemStream s(in->data(), int64_t(in->size()));
    TMemoryStream d;
    bool ok = io.InjectJpegEXIFStream(s, d);
    EXPECT_EQ(ok, canWrite);
    if (!canWrite) continue;
    auto codes = HeaderCodes(d.Bytes());
    EXPECT_EQ(codes[0], 0xE0);
    EXPECT_EQ(codes[1], 0xE1);
    EXPECT_TRUE(FromSos(d.Bytes()) == FromSos(*in));
    EXPECT_NE(Exiftool(d.Bytes(), "-XPAuthor").find("Notes here"), std::string::npos);
  }
}

// The viewer's notes: the EXIF file form on a camera file keeps the image data and the other
// EXIF fields that were read, and adds the note.
TEST(JpegInjectExif, FileFormKeepsCameraFields) {
  fs::path cam = ts::CorpusFile("exif-samples/Canon_40D.jpg");
  if (!HaveTools() || !fs::exists(cam)) GTEST_SKIP();
  ts::TempDir tmp;
  fs::path f = tmp / "cam.jpg";
  fs::copy_file(cam, f);
  fs::permissions(f, fs::perms::owner_write, fs::perm_options::add);  // the corpus is read-only
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFileJpeg(f));
  io.Params().EXIF_XPAuthor = u"My note";
  io.Params().MarkExifTag(40093);
  ASSERT_TRUE(io.InjectJpegEXIF(f));
  Bytes before = ts::ReadFileBytes(cam), after = ts::ReadFileBytes(f);
  EXPECT_TRUE(FromSos(after) == FromSos(before));
  std::string tags = Exiftool(after, "-XPAuthor -Model -DateTimeOriginal");
  EXPECT_NE(tags.find("My note"), std::string::npos) << tags;
  EXPECT_EQ(tags.substr(tags.find('\n') + 1), Exiftool(before, "-Model -DateTimeOriginal"));
}

// The save path treats APP13 the same way: a changed IPTC list replaces only the IPTC resource,
// and the resolution resource follows the record's resolution.
TEST(JpegSaveMarkers, KeepsPhotoshopResourcesAndUpdatesResolution) {
  if (!HaveTools()) GTEST_SKIP();
  ts::TempDir tmp;
  Bytes jfif = Cjpeg(tmp, "-quality 80");
  Bytes resolution = PhotoshopResource(0x03ED, {0x00, 0x48, 0, 0, 0, 1, 0, 1, 0x00, 0x48, 0, 0, 0, 1, 0, 1});
  Bytes caption = PhotoshopResource(0x0425, Bytes(16, 0xAB));  // another resource that must survive
  Bytes in = InsertAfter(jfif, -1, Segment(0xED, Irb({resolution, PhotoshopResource(0x0404, IptcCaption("Old")), caption})));
  fs::path f = tmp / "ps.jpg";
  ts::WriteFileBytes(f, in);
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFileJpeg(f));
  EXPECT_EQ(io.Params().ReadIPTCField(2, 120), "Old");
  io.Params().WriteIPTCField(2, 120, "Changed");
  io.Params().SetDpi(150);
  fs::path out = tmp / "saved.jpg";
  io.SaveToFileJpeg(out);
  ASSERT_FALSE(io.Aborting);
  Bytes saved = ts::ReadFileBytes(out);
  std::string tags = Exiftool(saved, "-IPTC:Caption-Abstract -Photoshop:XResolution");
  EXPECT_NE(tags.find("Changed"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("Old"), std::string::npos) << tags;
  EXPECT_NE(tags.find("150"), std::string::npos) << tags;
  EXPECT_NE(std::search(saved.begin(), saved.end(), caption.begin(), caption.end()), saved.end());
}

}  // namespace
