// The JPEG marker list and the IPTC dataset list, with IPTC read from and written for exiftool.
#include <gtest/gtest.h>

#include <stdexcept>

#include "imageio/metadata/markers.h"
#include "imageio/metadata/tiffifd.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Checks the edges of the marker and dataset containers: index errors, size limits, ordering, and
// what survives damaged input. Small builders assemble segments and datasets byte by byte, so the
// parsers face layouts the library did not produce itself, and the writers are compared with
// literal bytes. The peer tests do the same with real files: a segment cut from a JPEG goes into
// the parser, and a saved buffer is spliced into a JPEG or a tiny TIFF for another reader. Each
// test builds its own lists, so they can run in any order.
std::string Payload(const TIEMarkerList& l, int i) {
  auto& ml = const_cast<TIEMarkerList&>(l);
  const uint8_t* p = ml.MarkerData(i);
  // The explicit length keeps zero bytes inside a payload, which the Exif and ICC cases below
  // depend on.
  return std::string(reinterpret_cast<const char*>(p), size_t(ml.MarkerLength(i)));
}

void Add(TIEMarkerList& l, uint8_t code, const std::string& s) { l.AddMarker(code, s.data(), int64_t(s.size())); }

// Builds chunk seq of a three-chunk ICC profile. The length 12 keeps the terminating zero of the
// signature; then come the sequence byte, the total 3 and a body naming the chunk, so Icc(2) is 12
// + 1 + 1 + 5 = 19 bytes.
std::string Icc(int seq) { return std::string("ICC_PROFILE\0", 12) + char(seq) + char(3) + "data" + char('0' + seq); }

TEST(MarkerList, EditsAndIndexErrors) {
  TIEMarkerList l;
  Add(l, 0xE1, "one");
  Add(l, 0xFE, "two");
  // Note the argument order: InsertMarker takes the data before the marker code, while SetMarker
  // and AddMarker take the code first. The list is now "zero", "one", "two".
  l.InsertMarker(0, "zero", 0xE0, 4);
  ASSERT_EQ(l.Count(), 3);
  EXPECT_EQ(l.MarkerType(0), 0xE0);
  EXPECT_EQ(Payload(l, 2), "two");
  EXPECT_EQ(l.IndexOf(0xFE), 2);
  EXPECT_EQ(l.IndexOf(0xE5), -1);
  l.SetMarker(1, 0xED, "new!", 4);
  EXPECT_EQ(l.MarkerType(1), 0xED);
  EXPECT_EQ(l.MarkerLength(1), 4);
  TMemoryStream& s = l.MarkerStream(1);
  s.Seek(0, soEnd);
  EXPECT_EQ(l.MarkerStream(1).Position(), 0);  // rewound on each access

  // This makes two 0xED entries, at indexes 1 and 3, so the deletion has to cope with matches that
  // are not adjacent. "zero" and "two" remain.
  Add(l, 0xED, "again");
  l.DeleteMarkerInstances(0xED);
  EXPECT_EQ(l.Count(), 2);
  l.DeleteMarker(0);
  EXPECT_EQ(Payload(l, 0), "two");

  // With one entry left, index 1 is already out of range for reading, and 3 lies beyond even the
  // append position for an insert.
  EXPECT_THROW(l.MarkerType(1), std::out_of_range);
  EXPECT_THROW(l.DeleteMarker(-1), std::out_of_range);
  EXPECT_THROW(l.SetMarker(5, 0xE0, "x", 1), std::out_of_range);
  EXPECT_THROW(l.InsertMarker(3, "x", 0xE0, 1), std::out_of_range);

  TIEMarkerList copy;
  copy.Assign(&l);
  // Assigning null leaves the copy as it was instead of emptying it, which the count of 1 below
  // confirms.
  copy.Assign(nullptr);
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(Payload(copy, 0), "two");
  // Clearing the source must not reach the copy: the two lists share no entries.
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(copy.Count(), 1);
}

// A JPEG segment's 16-bit length counts its own two bytes, so the largest payload is 65535 - 2 =
// 65533 bytes. The three calls that take data must agree on that limit.
TEST(MarkerList, PayloadsLongerThanASegmentAreRejected) {
  TIEMarkerList l;
  // The buffer is longer than every length tried, so a refusal comes from the limit check and not
  // from a lack of data.
  std::vector<uint8_t> big(70000, 7);
  l.AddMarker(0xE1, big.data(), kMaxMarkerPayload);
  EXPECT_EQ(l.MarkerLength(0), 65533);
  for (int64_t len : {int64_t(65534), int64_t(65535), int64_t(65536), int64_t(70000), int64_t(-1)}) {
    EXPECT_THROW(l.AddMarker(0xE1, big.data(), len), EIEException) << len;
    EXPECT_THROW(l.SetMarker(0, 0xE1, big.data(), len), EIEException) << len;
    EXPECT_THROW(l.InsertMarker(0, big.data(), 0xE1, len), EIEException) << len;
  }
  // Refused calls change nothing: no entry was added, and the failed SetMarker kept the old
  // payload.
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(l.MarkerLength(0), 65533);
}

// Entries are ordered by marker code, and equal codes keep their insertion order, with two
// exceptions. The Exif block moves ahead of the other 0xE1 entries, and ICC chunks are put in
// sequence order within the places ICC chunks already held. The 0xE2 entries arrive as 3, MPF, 1,
// 2, so MPF stays second and the result is 1, MPF, 2, 3.
TEST(MarkerList, SortIsStableAndOrdersIccChunksAndExif) {
  TIEMarkerList l;
  Add(l, 0xFE, "comment");
  Add(l, 0xED, "irb part 1");
  Add(l, 0xE2, Icc(3));
  Add(l, 0xE1, "http://ns.adobe.com/xap/1.0/");
  Add(l, 0xE2, "MPF");
  Add(l, 0xE2, Icc(1));
  Add(l, 0xED, "irb part 2");
  Add(l, 0xE1, "http://ns.adobe.com/xmp/extension/");
  Add(l, 0xE1, std::string("Exif\0\0II", 8));
  Add(l, 0xE0, "JFIF");
  Add(l, 0xE2, Icc(2));
  Add(l, 0xED, "irb part 3");
  l.Sort();
  const std::vector<std::pair<int, std::string>> want = {
      {0xE0, "JFIF"},
      {0xE1, std::string("Exif\0\0II", 8)},
      {0xE1, "http://ns.adobe.com/xap/1.0/"},
      {0xE1, "http://ns.adobe.com/xmp/extension/"},
      {0xE2, Icc(1)},
      {0xE2, "MPF"},
      {0xE2, Icc(2)},
      {0xE2, Icc(3)},
      {0xED, "irb part 1"},
      {0xED, "irb part 2"},
      {0xED, "irb part 3"},
      {0xFE, "comment"},
  };
  // The count is asserted first because the loop indexes the expected list by marker position.
  ASSERT_EQ(l.Count(), int(want.size()));
  for (int i = 0; i < l.Count(); ++i) {
    EXPECT_EQ(l.MarkerType(i), want[size_t(i)].first) << i;
    EXPECT_EQ(Payload(l, i), want[size_t(i)].second) << i;
  }
}

TEST(MarkerList, StreamForm) {
  TIEMarkerList l;
  Add(l, 0xE0, "JFIF");
  Add(l, 0xFE, "");
  Add(l, 0xED, std::string(1000, 'x'));
  TMemoryStream s;
  l.SaveToStream(s);
  // One leading byte and a four-byte count, then five bytes of code and length before each
  // payload: 1 + 4 + 15 + 4 + 0 + 1000 = 1024.
  EXPECT_EQ(s.Size(), 1 + 4 + 3 * 5 + 4 + 1000);
  EXPECT_EQ(s.Bytes()[1], 3);
  s.SetPosition(0);
  TIEMarkerList back;
  ASSERT_TRUE(back.LoadFromStream(s));
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.MarkerLength(1), 0);
  EXPECT_EQ(Payload(back, 2), std::string(1000, 'x'));

  // Truncated: the complete segments are kept, the rest is refused.
  std::vector<uint8_t> cut(s.Bytes().begin(), s.Bytes().end() - 1);
  // Dropping the last byte leaves the third segment one short of its 1000 bytes. The list still
  // holds three entries from the load above, so a count of 2 also shows that loading replaces the
  // old content.
  TMemoryStream c(cut);
  EXPECT_FALSE(back.LoadFromStream(c));
  EXPECT_EQ(back.Count(), 2);
  // A count far beyond the data and a segment length beyond a JPEG segment.
  TMemoryStream huge(std::vector<uint8_t>{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xE1, 0xFF, 0xFF, 0x01, 0x00});
  // After the leading zero the count is all ones, and the length FF FF 01 00, low byte first, is
  // 131071, above the 65533 allowed. Nothing is kept.
  EXPECT_FALSE(back.LoadFromStream(huge));
  EXPECT_EQ(back.Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// IPTC

TEST(IptcList, EditsAndUserChanged) {
  TIEIPTCInfoList l;
  EXPECT_FALSE(l.UserChanged);
  EXPECT_EQ(l.AddStringItem(2, 25, "a"), 0);
  EXPECT_TRUE(l.UserChanged);
  const uint8_t bin[3] = {0, 1, 2};
  EXPECT_EQ(l.AddBufferItem(2, 80, bin, 3), 1);
  // Inserting in front shifts the others, so the order is now 2:5, 2:25, 2:80.
  l.InsertStringItem(0, 2, 5, "title");
  EXPECT_EQ(l.IndexOf(2, 80), 2);
  EXPECT_EQ(l.IndexOf(2, 81), -1);
  // The data, length and text getters answer a bad index with null, zero or an empty string.
  // RecordNumber and the calls that edit an item throw instead, so callers cannot treat the whole
  // class alike.
  EXPECT_EQ(l.GetItemLength(2), 3);
  EXPECT_EQ(l.GetItemData(2)[2], 2);
  EXPECT_EQ(l.GetItemData(3), nullptr);
  EXPECT_EQ(l.GetItemLength(-1), 0);
  EXPECT_EQ(l.GetStrings(9), "");
  EXPECT_THROW(l.RecordNumber(3), std::out_of_range);
  EXPECT_THROW(l.SetStrings(3, "x"), std::out_of_range);
  EXPECT_THROW(l.DeleteItem(3), std::out_of_range);
  EXPECT_THROW(l.InsertStringItem(4, 2, 5, "x"), std::out_of_range);

  l.SetRecordNumber(0, 1);
  l.SetDataSet(0, 90);
  EXPECT_EQ(l.RecordNumber(0), 1);
  EXPECT_EQ(l.DataSet(0), 90);

  // Text: Windows-1252 when it fits, UTF-8 otherwise; read back as UTF-8 either way.
  l.SetStrings(1, "caf\xC3\xA9");
  // The five UTF-8 bytes become four because é fits in one Windows-1252 byte, 0xE9. The Japanese
  // character further down does not fit, so its three UTF-8 bytes are stored unchanged.
  EXPECT_EQ(l.GetItemLength(1), 4);
  EXPECT_EQ(l.GetItemData(1)[3], 0xE9);
  EXPECT_EQ(l.StringItem(1), "caf\xC3\xA9");
  l.SetStringItem(1, "\xE6\x97\xA5");
  EXPECT_EQ(l.GetItemLength(1), 3);
  EXPECT_EQ(l.GetStrings(1), "\xE6\x97\xA5");

  TIEIPTCInfoList copy;
  // Assign copies the UserChanged flag along with the datasets, and deleting from the source
  // afterwards leaves the copy at three.
  copy.Assign(&l);
  EXPECT_EQ(copy.Count(), 3);
  EXPECT_TRUE(copy.UserChanged);
  l.DeleteItem(0);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(copy.Count(), 3);

  // A load clears UserChanged, and the next edit sets it again, so the flag means "changed since
  // the last load".
  const std::vector<uint8_t> buf = copy.SaveToStandardBuffer(false);
  ASSERT_TRUE(copy.LoadFromStandardBuffer(buf.data(), int64_t(buf.size())));
  EXPECT_FALSE(copy.UserChanged);
  copy.SetDataSet(0, 1);
  EXPECT_TRUE(copy.UserChanged);
}

TEST(IptcList, StandardBufferLayout) {
  TIEIPTCInfoList only;
  EXPECT_TRUE(only.SaveToStandardBuffer(true).empty());
  // The literal begins with a zero byte, so the text arrives empty and the dataset is not written.
  // That leaves the bare head: 14 bytes of signature, 4 of 8BIM, 2 of id, 2 of empty name and 4 of
  // size make 26.
  only.AddStringItem(2, 0, "\x00\x04");
  std::vector<uint8_t> h = only.SaveToStandardBuffer(true);
  ASSERT_EQ(h.size(), 26u);
  // The octal escape takes exactly three digits, so \000 ends before the 8 of 8BIM.
  EXPECT_EQ(std::string(h.begin(), h.begin() + 20), std::string("Photoshop 3.0\0008BIM\x04\x04", 20));
  EXPECT_EQ(h[25], 0);
  std::vector<uint8_t> n = only.SaveToStandardBuffer(false);
  // Without the head the writer supplies a record version 2:0 holding 0, 2. Those 7 bytes are
  // padded to 8.
  EXPECT_EQ(n, (std::vector<uint8_t>{0x1C, 2, 0, 0, 2, 0, 2, 0}));
  // Records stay in ascending order: an envelope dataset (record 1) comes before the version
  // that opens record 2.
  TIEIPTCInfoList env;
  env.AddStringItem(1, 90, "G");
  env.AddStringItem(2, 25, "k");
  // The datasets take 6 + 7 + 6 = 19 bytes, and a closing zero makes the length even.
  EXPECT_EQ(env.SaveToStandardBuffer(false),
            (std::vector<uint8_t>{0x1C, 1, 90, 0, 1, 'G', 0x1C, 2, 0, 0, 2, 0, 2, 0x1C, 2, 25, 0, 1, 'k', 0}));

  TIEIPTCInfoList l;
  l.AddStringItem(2, 25, "abc");
  l.AddStringItem(2, 26, "");  // empty: not written
  // The temporary string lives until the end of the statement, so its pointer is valid for the
  // duration of the call.
  l.AddBufferItem(2, 202, std::string(32767, 's').data(), 32767);
  l.AddBufferItem(2, 203, std::string(32768, 'e').data(), 32768);
  h = l.SaveToStandardBuffer(true);
  const size_t datasets = 8 + 5 + 32767 + 9 + 32768;
  EXPECT_EQ(h.size(), 26 + datasets + 1);  // padded to even
  // The size field is big-endian and holds the unpadded length, 65557, although one more byte
  // follows in the buffer.
  EXPECT_EQ((size_t(h[22]) << 24 | size_t(h[23]) << 16 | size_t(h[24]) << 8 | h[25]), datasets);
  // The 32767-byte dataset keeps the short form, the 32768-byte one the extended form.
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 34, h.begin() + 39), (std::vector<uint8_t>{0x1C, 2, 202, 0x7F, 0xFF}));
  const size_t ext = 34 + 5 + 32767;
  // In the extended form 0x80 0x04 says that four length bytes follow, here 00 00 80 00 for 32768.
  // A plain two-byte length stops at 32767 because its top bit is the flag.
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + long(ext), h.begin() + long(ext) + 9),
            (std::vector<uint8_t>{0x1C, 2, 203, 0x80, 0x04, 0, 0, 0x80, 0}));

  for (bool header : {true, false}) {
    const std::vector<uint8_t> b = l.SaveToStandardBuffer(header);
    TIEIPTCInfoList back;
    ASSERT_TRUE(back.LoadFromStandardBuffer(b.data(), int64_t(b.size())));
    const int first = header ? 0 : 1;  // the headerless form carries the record version 2:0
    ASSERT_EQ(back.Count(), first + 3);
    EXPECT_EQ(back.GetStrings(first), "abc");
    EXPECT_EQ(back.GetItemLength(first + 1), 32767);
    EXPECT_EQ(back.GetItemLength(first + 2), 32768);
    EXPECT_EQ(back.DataSet(first + 2), 203);
    EXPECT_EQ(back.GetItemData(first + 2)[32767], 'e');
  }
}

// Builds one Photoshop image resource: signature, id, length-prefixed name, big-endian size and
// data. Name and data are each padded to an even offset, but the size counts the data without its
// padding. An empty name brings the block to 7 bytes, padded to 8; "IPTC" brings it to 11, padded
// to 12.
std::vector<uint8_t> Resource(uint16_t id, const std::string& name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> r = {'8', 'B', 'I', 'M', uint8_t(id >> 8), uint8_t(id)};
  r.push_back(uint8_t(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  if (r.size() & 1) r.push_back(0);
  const uint32_t n = uint32_t(data.size());
  for (int s = 24; s >= 0; s -= 8) r.push_back(uint8_t(n >> s));
  r.insert(r.end(), data.begin(), data.end());
  if (n & 1) r.push_back(0);
  return r;
}

// Writes the short form only, so len must stay at or below 32767; a larger value would set the top
// bit and read as an extended length.
std::vector<uint8_t> Dataset(int rec, int ds, size_t len, char fill) {
  std::vector<uint8_t> d = {0x1C, uint8_t(rec), uint8_t(ds), uint8_t(len >> 8), uint8_t(len)};
  d.insert(d.end(), len, uint8_t(fill));
  return d;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<uint8_t> kPs = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};

TEST(IptcList, ReadsTheResourceItNames) {
  // A block of 7230 bytes: its size field is 00 00 1C 3E, a tag-marker byte inside the size.
  const std::vector<uint8_t> iptc = Cat({Dataset(2, 120, 7200, 'c'), Dataset(2, 25, 20, 'k')});
  ASSERT_EQ(iptc.size(), 7230u);
  // The first resource is filled with tag-marker bytes and has another id, so the parser has to
  // step over it by its size instead of searching for 0x1C. The second has a name, so its padding
  // must be honoured too.
  const std::vector<uint8_t> buf =
      Cat({kPs, Resource(0x0425, "", std::vector<uint8_t>(16, 0x1C)), Resource(0x0404, "IPTC", iptc)});
  TIEIPTCInfoList l;
  ASSERT_TRUE(l.LoadFromStandardBuffer(buf.data(), int64_t(buf.size())));
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l.DataSet(0), 120);
  EXPECT_EQ(l.GetItemLength(0), 7200);
  EXPECT_EQ(l.GetStrings(1), std::string(20, 'k'));
}

TEST(IptcList, DamagedBuffersKeepWhatWasRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    bool ok;
    int count;
  };
  const std::vector<uint8_t> good = Dataset(2, 25, 3, 'a');
  // In these cases the load succeeds exactly when at least one dataset was read. A bad entry ends
  // the parse but keeps what came before it: "length past the end" claims 0x1000 bytes and has
  // one, so only the good dataset counts. The two-byte extended length 00 01 is valid and yields a
  // second dataset.
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"photoshop without IPTC resource", Cat({kPs, Resource(0x0425, "", {1, 2, 3})}), false, 0},
      {"resource size past the end", Cat({kPs, {'8', 'B', 'I', 'M', 4, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, good}), true, 1},
      {"length past the end", Cat({good, {0x1C, 2, 25, 0x10, 0x00, 'x'}}), true, 1},
      {"extended length cut short", Cat({good, {0x1C, 2, 25, 0x80, 0x04, 0x00}}), true, 1},
      {"extended length of 2^31", Cat({good, {0x1C, 2, 25, 0x80, 0x04, 0x80, 0, 0, 0, 'x'}}), true, 1},
      {"extended with 0 length bytes", Cat({good, {0x1C, 2, 25, 0x80, 0x00, 'x', 'y'}}), true, 1},
      {"two-byte extended length", Cat({good, {0x1C, 2, 25, 0x80, 0x02, 0x00, 0x01, 'z'}}), true, 2},
      {"leading junk and a run of markers", Cat({{0, 7, 0x1C, 0x1C}, Dataset(2, 25, 3, 'a')}), true, 1},
      {"junk after the datasets", Cat({good, {0, 0x1C, 2}}), true, 1},
      {"dataset head only", {0x1C, 2, 25, 0}, false, 0},
  };
  for (const Case& c : cases) {
    TIEIPTCInfoList l;
    // The stale item shows that a load drops old content and clears UserChanged even when it
    // fails.
    l.AddStringItem(2, 5, "old");
    EXPECT_EQ(l.LoadFromStandardBuffer(c.buf.data(), int64_t(c.buf.size())), c.ok) << c.name;
    EXPECT_EQ(l.Count(), c.count) << c.name;
    EXPECT_FALSE(l.UserChanged) << c.name;
  }
}

TEST(IptcList, StreamForm) {
  TIEIPTCInfoList l;
  l.AddStringItem(2, 25, "key");
  l.AddBufferItem(2, 26, nullptr, 0);
  TMemoryStream s;
  l.SaveToStream(s);
  // Two four-byte values, the second being the count, come first. Each dataset then has record,
  // dataset number and length as four-byte values before its data: 8 + 12 + 3 + 12 = 35.
  EXPECT_EQ(s.Size(), 8 + 12 + 3 + 12);
  s.SetPosition(0);
  TIEIPTCInfoList back;
  ASSERT_TRUE(back.LoadFromStream(s));
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.GetStrings(0), "key");
  EXPECT_EQ(back.GetItemLength(1), 0);

  // A length beyond the data and a negative length stop the load.
  for (uint8_t top : {uint8_t(0x00), uint8_t(0x80)}) {
    // Low byte first, the last four bytes read as 16777215 when top is 0x00 and as a negative
    // number when it is 0x80.
    TMemoryStream bad(std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 0xFF, 0xFF, 0xFF, top});
    EXPECT_FALSE(back.LoadFromStream(bad));
    EXPECT_EQ(back.Count(), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Peers

// The payloads of the APPn segments of a JPEG file with the given code.
std::vector<std::vector<uint8_t>> JpegSegments(const std::vector<uint8_t>& f, uint8_t code) {
  std::vector<std::vector<uint8_t>> out;
  // Starts after the two SOI bytes and stops at 0xDA, where the compressed scan begins and segment
  // lengths no longer lead from marker to marker.
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF && f[i + 1] != 0xDA) {
    const size_t len = size_t(f[i + 2]) << 8 | f[i + 3];
    // The length includes its own two bytes. A smaller value is malformed, and one that runs past
    // the end would make the copy below read outside the file.
    if (len < 2 || i + 2 + len > f.size()) break;
    if (f[i + 1] == code) out.emplace_back(f.begin() + long(i) + 4, f.begin() + long(i + 2 + len));
    i += 2 + len;
  }
  return out;
}

TEST(IptcPeers, ReadsWhatExiftoolWrote) {
  if (!HaveTool("exiftool") || !HaveTool("convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
  TempDir dir;
  const std::string jpg = (dir / "in.jpg").string();
  ASSERT_EQ(testsupport::Run("convert rose: " + Quote(jpg)).exitCode, 0);
  // 7200 is 0x1C20, so the dataset's own length field contains a tag-marker byte.
  const std::string caption(7200, 'c');
  const CommandResult r = testsupport::Run("exiftool -q -m -overwrite_original -IPTC:Keywords=a -IPTC:Keywords=b -IPTC:By-line=x "
                              "-IPTC:Caption-Abstract=" + caption + " " + Quote(jpg));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto app13 = JpegSegments(ReadFileBytes(jpg), 0xED);
  ASSERT_EQ(app13.size(), 1u);
  TIEIPTCInfoList l;
  ASSERT_TRUE(l.LoadFromStandardBuffer(app13[0].data(), int64_t(app13[0].size())));
  EXPECT_FALSE(l.UserChanged);
  // Keywords is a repeatable dataset, so the values are collected over the whole list and must
  // keep their order.
  std::vector<std::string> keywords;
  for (int i = 0; i < l.Count(); ++i)
    if (l.RecordNumber(i) == 2 && l.DataSet(i) == 25) keywords.push_back(l.GetStrings(i));
  EXPECT_EQ(keywords, (std::vector<std::string>{"a", "b"}));
  // If a dataset were missing, IndexOf would give -1 and GetStrings an empty string, so the test
  // would fail on the comparison and not by an exception.
  EXPECT_EQ(l.GetStrings(l.IndexOf(2, 80)), "x");
  EXPECT_EQ(l.GetStrings(l.IndexOf(2, 120)), caption);
}

// A JPEG made by ImageMagick with `payload` as an APP13 segment right after SOI.
std::vector<uint8_t> WithApp13(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  // The payload may be at most 65533 bytes for this to fit the two length bytes; the caller
  // asserts that before splicing.
  const size_t len = payload.size() + 2;
  out.insert(out.end(), {0xFF, 0xED, uint8_t(len >> 8), uint8_t(len)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(IptcPeers, ExiftoolReadsWhatWeWrite) {
  if (!HaveTool("exiftool") || !HaveTool("convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
  TempDir dir;
  const std::string src = (dir / "src.jpg").string();
  ASSERT_EQ(testsupport::Run("convert rose: " + Quote(src)).exitCode, 0);
  TIEIPTCInfoList l;
  // The length is given because the text starts with a zero byte, which would otherwise end it.
  l.AddStringItem(2, 0, std::string("\x00\x04", 2));
  l.AddStringItem(2, 25, "alpha");
  l.AddStringItem(2, 25, "beta");
  l.AddStringItem(2, 80, "Someone");
  l.AddBufferItem(2, 120, std::string(40000, 'w').data(), 40000);  // extended length
  l.AddStringItem(2, 5, "Title");
  // Stored as Windows-1252, so exiftool is told that charset below to turn the name back into
  // UTF-8.
  l.SetStrings(l.Count() - 1, "Caf\xC3\xA9");

  const std::string out = (dir / "ours.jpg").string();
  const std::vector<uint8_t> buf = l.SaveToStandardBuffer(true);
  ASSERT_LE(int64_t(buf.size()), kMaxMarkerPayload);
  WriteFileBytes(out, WithApp13(ReadFileBytes(src), buf));
  const CommandResult r = testsupport::Run("exiftool -m -s -s -s -charset iptc=cp1252 -Keywords -By-line -ObjectName -Caption-Abstract " +
                              Quote(out) + " 2>&1");
  EXPECT_EQ(r.output, "alpha, beta\nSomeone\nCaf\xC3\xA9\n" + std::string(40000, 'w') + "\n");
  const CommandResult v = testsupport::Run("exiftool -validate -warning -a " + Quote(out) + " 2>&1");
  // The one complaint allowed is the length of the deliberately long caption.
  EXPECT_NE(v.output.find("Caption-Abstract too long (40000 bytes"), std::string::npos) << v.output;
  EXPECT_NE(v.output.find("Validate                        : 1 Warning"), std::string::npos) << v.output;

  // Without the head, as TIFF tag 33723 (LONG, length / 4 rounded up).
  TIEIPTCInfoList small;
  small.AddStringItem(2, 25, "tiff keyword");
  const std::vector<uint8_t> raw = small.SaveToStandardBuffer(false);
  std::vector<uint8_t> padded = raw;
  // Seven bytes of version and 17 of keyword make 24, already a multiple of four, so DataNum
  // becomes 6 LONGs.
  padded.resize((raw.size() + 3) / 4 * 4);
  TMemoryStream t;
  const uint8_t head[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  t.WriteBuffer(head, 8);
  // The single grey pixel sits right after the 8-byte header, which is why the strip offset tag
  // 273 is written as 8.
  const uint8_t pixel[1] = {128};
  t.WriteBuffer(pixel, 1);
  TIETIFFIFDWriter w;
  bool aborting = false;
  w.WriteArrayOfByte(t, 33723, aborting, padded, TIFF_LONG);
  w.Items.back().DataNum = uint32_t(padded.size() / 4);
  for (uint16_t tag : {256, 257, 258, 262, 277, 278}) w.WriteSingleShort(tag, tag == 258 ? 8 : tag == 262 ? 1 : 1);
  w.WriteSingleLong(273, 8);
  w.WriteSingleLong(279, 1);
  // TIFF wants directory entries in ascending tag order, and 33723 was written first.
  w.ReorderTags();
  const int64_t ifd = PadStreamToEven(t, aborting);
  const uint8_t n[2] = {uint8_t(w.Count()), 0};
  t.WriteBuffer(n, 2);
  // Each entry goes out as its 12 bytes in memory, which matches the II header on a little-endian
  // machine.
  for (const TTIFFTAG& e : w.Items) t.WriteBuffer(&e, 12);
  const uint8_t next[4] = {};
  t.WriteBuffer(next, 4);
  // Patches only the low byte of the directory offset, which is enough while the directory starts
  // below 256; just a pixel and 24 bytes of IPTC come before it.
  t.Bytes()[4] = uint8_t(ifd);
  ASSERT_FALSE(aborting);
  const std::string tif = (dir / "ours.tif").string();
  WriteFileBytes(tif, t.Bytes());
  EXPECT_EQ(testsupport::Run("exiftool -s -s -s -IPTC:Keywords " + Quote(tif) + " 2>&1").output, "tiff keyword\n");
}

}  // namespace
