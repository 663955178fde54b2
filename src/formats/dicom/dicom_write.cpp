#include "formats/dicom/dicom_write.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "formats/dicom/dicom_tags.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "imageio/format_module.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace {

constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";
constexpr const char* kJpegBaseline = "1.2.840.10008.1.2.4.50";
constexpr const char* kJpeg2000 = "1.2.840.10008.1.2.4.91";
constexpr const char* kRle = "1.2.840.10008.1.2.5";
constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
// Identifies files written by this code ((0002,0012) is mandatory in every file meta header).
constexpr const char* kImplementationClassUid = "2.25.79948080710903767767134954189167652550";

constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000, kSequenceDelimiter = 0xE0DD;
constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;

const char* const kUnsupportedSamples = "DICOM saving: unsupported SamplesPerPixel and/or BitsPerSample";
const char* const kUnsupportedFormat = "DICOM saving: unsupported pixel format";
const char* const kUnsupportedRange = "DICOM_Range = iedrSetBlackWhite not supported for saving";
const char* const kDifferentImages = "DICOM saving: different images";

std::string Trimmed(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\0' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Value representations with 2 reserved bytes and a 32-bit length in explicit VR.
bool HasLongLength(TIEDicomTagType t) {
  switch (t) {
    case dvOB: case dvOD: case dvOF: case dvOL: case dvOV: case dvOW: case dvSQ: case dvUC: case dvUN:
    case dvUR: case dvUT: case dvSV: case dvUV:
      return true;
    default:
      return false;
  }
}

// Bytes per number of a binary value (its unit of byte swapping); 1 for text and bytes.
int SwapUnit(TIEDicomTagType t) {
  switch (t) {
    case dvAT: case dvOW: case dvSS: case dvUS: return 2;
    case dvFL: case dvOF: case dvOL: case dvSL: case dvUL: return 4;
    case dvFD: case dvOD: case dvOV: case dvSV: case dvUV: return 8;
    default: return 1;
  }
}

}  // namespace

// A write-behind buffer over the caller's stream that keeps absolute positions and patches
// values written earlier. A short write sets the caller's Aborting and silences the rest.
class TDicomWriteBuffer : public TStream {
public:
  TDicomWriteBuffer(TStream& dst, bool& aborting) : dst_(dst), aborting_(aborting), base_(dst.Position()) {
    buf_.reserve(kSize);
  }
  ~TDicomWriteBuffer() override = default;

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* p, int64_t n) override {
    if (aborting_) return 0;
    if (n <= 0) return 0;
    if (int64_t(buf_.size()) + n > kSize) {
      Flush();
      if (n >= kSize) {
        if (!SafeStreamWrite(dst_, aborting_, p, n)) return 0;
        base_ += n;
        return n;
      }
    }
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    return n;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Only the position is asked for; moving it would break the buffering.
    if (origin == soCurrent && offset == 0) return Pos();
    aborting_ = true;
    return Pos();
  }
  int64_t Size() override { return Pos(); }

  int64_t Pos() const { return base_ + int64_t(buf_.size()); }
  void Put(const void* p, size_t n) { Write(p, int64_t(n)); }
  void Put16(uint16_t v, bool le) {
    uint8_t b[2];
    le ? StoreLE16(b, v) : StoreBE16(b, v);
    Put(b, 2);
  }
  void Put32(uint32_t v, bool le) {
    uint8_t b[4];
    le ? StoreLE32(b, v) : StoreBE32(b, v);
    Put(b, 4);
  }
  void Patch32(int64_t at, uint32_t v, bool le) {
    uint8_t b[4];
    le ? StoreLE32(b, v) : StoreBE32(b, v);
    if (aborting_) return;
    if (at >= base_) {
      std::memcpy(buf_.data() + (at - base_), b, 4);
      return;
    }
    Flush();
    if (aborting_) return;
    const int64_t end = dst_.Position();
    dst_.Seek(at, soBeginning);
    SafeStreamWrite(dst_, aborting_, b, 4);
    dst_.Seek(end, soBeginning);
  }
  void Flush() {
    if (!buf_.empty() && !aborting_) SafeStreamWrite(dst_, aborting_, buf_.data(), int64_t(buf_.size()));
    base_ += int64_t(buf_.size());
    buf_.clear();
  }

private:
  static constexpr int64_t kSize = 8192;
  TStream& dst_;
  bool& aborting_;
  int64_t base_;
  std::vector<uint8_t> buf_;
};

TIEDicomWriteContext::TIEDicomWriteContext(TProgressRec& progress) : Progress(progress) {}
TIEDicomWriteContext::~TIEDicomWriteContext() = default;

std::string NewDicomUid() {
  std::random_device rd;
  unsigned __int128 v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 32) | uint32_t(rd());
  // A UUID-derived number: version 4, variant 1 bits set as in a random UUID.
  v &= ~((unsigned __int128)0xF000 << 64);
  v |= (unsigned __int128)0x4000 << 64;
  v &= ~((unsigned __int128)0xC000000000000000ull);
  v |= (unsigned __int128)0x8000000000000000ull;
  std::string digits;
  do {
    digits.push_back(char('0' + int(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(digits.begin(), digits.end());
  return "2.25." + digits;
}

void DicomPackBitsRow(const uint8_t* Row, int Count, std::vector<uint8_t>& Out) {
  int i = 0, lit = -1;  // lit: start of the pending literal, or -1
  auto flushLiteral = [&] {
    for (; lit >= 0 && lit < i; lit += 128) {
      const int n = std::min(i - lit, 128);
      Out.push_back(uint8_t(n - 1));
      Out.insert(Out.end(), Row + lit, Row + lit + n);
    }
    lit = -1;
  };
  while (i < Count) {
    int run = 1;
    while (i + run < Count && run < 128 && Row[i + run] == Row[i]) ++run;
    if (run >= 3) {
      flushLiteral();
      Out.push_back(uint8_t(257 - run));  // 1 - run as a byte
      Out.push_back(Row[i]);
    } else if (lit < 0) {
      lit = i;  // runs of 1 or 2 bytes cost less inside a literal
    }
    i += run;
  }
  flushLiteral();
}

namespace {

using Ctx = TIEDicomWriteContext;

bool Aborted(const Ctx& c) { return c.Progress.Aborting; }

void Report(Ctx& c, int per) {
  c.Progress.ReportChanged(per, c.LProgress);
}

void PutTag(Ctx& c, uint16_t g, uint16_t e) {
  const bool le = g == 0x0002 || c.LittleEndian;
  c.Stream->Put16(g, le);
  c.Stream->Put16(e, le);
}

// Tag, VR and length of an element; returns the position of the length field.
int64_t PutHeader(Ctx& c, uint16_t g, uint16_t e, TIEDicomTagType vr, uint32_t len) {
  const bool le = g == 0x0002 || c.LittleEndian;
  PutTag(c, g, e);
  const uint16_t word = IEDicomTagTypeToWord(vr);
  uint8_t v[2];
  StoreLE16(v, word);
  c.Stream->Put(v, 2);
  if (HasLongLength(vr)) {
    c.Stream->Put16(0, true);
    const int64_t at = c.Stream->Pos();
    c.Stream->Put32(len, le);
    return at;
  }
  const int64_t at = c.Stream->Pos();
  c.Stream->Put16(uint16_t(len), le);
  return at;
}

// (0002,0000) holds the size of the meta group after it; patched once the group ends.
void CloseMetaGroup(Ctx& c) {
  if (c.GroupLengthPos < 0) return;
  const int64_t n = c.Stream->Pos() - (c.GroupLengthPos + 4);
  c.Stream->Patch32(c.GroupLengthPos, uint32_t(n), true);
  c.GroupLengthPos = -1;
}

void WriteList(Ctx& c, const TIEDicomTags& list, int from, int to, bool top);

void WriteElement(Ctx& c, const TIEDicomTag& t, bool top) {
  // Item and delimiter elements are structure, made here; group lengths of other groups would
  // be stale once anything changed, and are optional.
  if (t.Group == kItemGroup) return;
  if (t.Element == 0 && t.Group != 0x0002) return;
  if (top && t.Group != 0x0002) CloseMetaGroup(c);
  const bool le = t.Group == 0x0002 || c.LittleEndian;

  if (!t.Children.empty()) {
    // Sequences are written with defined lengths: every item and the sequence are patched.
    const int64_t seqLenAt = PutHeader(c, t.Group, t.Element, dvSQ, 0);
    const int64_t seqStart = c.Stream->Pos();
    for (const auto& item : t.Children) {
      PutTag(c, kItemGroup, kItem);
      const int64_t itemLenAt = c.Stream->Pos();
      c.Stream->Put32(0, le);
      WriteList(c, *item, 0, item->Count(), false);
      c.Stream->Patch32(itemLenAt, uint32_t(c.Stream->Pos() - itemLenAt - 4), le);
    }
    c.Stream->Patch32(seqLenAt, uint32_t(c.Stream->Pos() - seqStart), le);
    return;
  }

  TIEDicomTagType vr = t.DataType;
  // A type the dictionary leaves open: US for "US or SS" (the two share their encoding), UN for
  // elements of unknown type.
  if (vr == dvUSorSS) vr = c.SignedPixels ? dvSS : dvUS;
  if (vr == dvUnknown || int(vr) >= kIEDicomTagTypeCount) vr = dvUN;
  std::vector<uint8_t> value(t.Data.begin(), t.Data.begin() + t.DataLen());
  int unit = SwapUnit(vr);
  // The list's type comes from the dictionary, which a file may contradict (a private element
  // stored as SS where the dictionary says SL): bytes that do not fill whole numbers go out as
  // UN, unchanged, rather than as a malformed value.
  if (unit > 1 && value.size() % size_t(unit) != 0) {
    vr = dvUN;
    unit = 1;
  }
  if (value.size() % 2) value.push_back(IEDicomIsTextType(vr) && vr != dvUI ? ' ' : 0);
  if (!le && unit > 1)
    for (size_t i = 0; i + size_t(unit) <= value.size(); i += size_t(unit))
      std::reverse(value.begin() + ptrdiff_t(i), value.begin() + ptrdiff_t(i) + unit);
  // A value too long for a 16-bit length goes out as UN, which has a 32-bit one.
  if (!HasLongLength(vr) && value.size() > 0xFFFE) vr = dvUN;
  if (value.size() >= kUndefinedLength) {
    c.Progress.Aborting = true;
    return;
  }
  PutHeader(c, t.Group, t.Element, vr, uint32_t(value.size()));
  if (t.Group == 0x0002 && t.Element == 0x0000) c.GroupLengthPos = c.Stream->Pos();
  if (!value.empty()) c.Stream->Put(value.data(), value.size());
}

void WriteList(Ctx& c, const TIEDicomTags& list, int from, int to, bool top) {
  for (int i = from; i < to && !Aborted(c); ++i) WriteElement(c, *list.GetTag(i), top);
}

// ---- completing the tag list ----

enum TFrameKind { fkNative, fkJpeg, fkJpeg2000, fkRle };

TFrameKind KindOf(const std::string& ts) {
  if (ts == kJpegBaseline) return fkJpeg;
  if (ts == kJpeg2000) return fkJpeg2000;
  if (ts == kRle) return fkRle;
  return fkNative;
}

std::string NormalisedSyntax(const TIOParamsVals& Params) {
  const std::string ts = Trimmed(Params.DICOM_Tags().GetTagString(0x0002, 0x0010));
  for (const char* s : {kExplicitLE, kExplicitBE, kJpegBaseline, kJpeg2000, kRle})
    if (ts == s) return ts;
  return kExplicitLE;
}

// Every refusal happens here, before the stream or the tag list is touched.
void CheckAttributes(const TIOParamsVals& Params, TFrameKind kind) {
  const int spp = Params.SamplesPerPixel, bits = Params.BitsPerSample;
  const bool ok = (spp == 3 && bits == 8) || (spp == 1 && (bits == 1 || bits == 8 || bits == 16));
  if (!ok) throw EIEException(kUnsupportedSamples);
  if (Params.DICOM_Range != iedrAdjust) throw EIEException(kUnsupportedRange);
  // The encoders each take only some layouts: 1-bit data has no compressed form here, and
  // baseline JPEG holds 8-bit samples only.
  if (kind != fkNative && bits == 1) throw EIEException(kUnsupportedFormat);
  if (kind == fkJpeg && bits == 16) throw EIEException(kUnsupportedFormat);
}

// Elements that describe the stored values of the source (windows, rescale, lookup tables,
// pixel value ranges and padding) or the old pixel data: they would be wrong for what we write.
constexpr uint16_t kDropped[][2] = {
    {0x0028, 0x0106}, {0x0028, 0x0107}, {0x0028, 0x0108}, {0x0028, 0x0109}, {0x0028, 0x0120},
    {0x0028, 0x0121}, {0x0028, 0x1050}, {0x0028, 0x1051}, {0x0028, 0x1052}, {0x0028, 0x1053},
    {0x0028, 0x1101}, {0x0028, 0x1102}, {0x0028, 0x1103}, {0x0028, 0x1201}, {0x0028, 0x1202},
    {0x0028, 0x1203}, {0x0028, 0x3000}, {0x0028, 0x3010}, {0x7FE0, 0x0010}, {0xFFFE, 0xE000},
    {0xFFFE, 0xE00D}, {0xFFFE, 0xE0DD}};

constexpr uint16_t kEmptyWhenMissing[][2] = {
    {0x0008, 0x0020}, {0x0008, 0x0030}, {0x0008, 0x0050}, {0x0008, 0x0090}, {0x0010, 0x0010}, {0x0010, 0x0020},
    {0x0010, 0x0030}, {0x0010, 0x0040}, {0x0020, 0x0010}, {0x0020, 0x0011}, {0x0020, 0x0013}, {0x0020, 0x0020},
    {0x0020, 0x0060}};

// Elements that describe the source's stored values; kept when those values are written again.
bool DescribesStoredValues(uint16_t g, uint16_t e) {
  if (g != 0x0028) return false;
  return (e >= 0x0106 && e <= 0x0109) || e == 0x0120 || e == 0x0121 || (e >= 0x1050 && e <= 0x1053) ||
         e == 0x3000 || e == 0x3010;
}

// Elements that tell how to turn stored values into modality values or display values: with
// mapped values written, they would claim what the pixels no longer are.
constexpr uint16_t kValueMeaning[][2] = {{0x0028, 0x1054}, {0x0028, 0x1055}, {0x0028, 0x1056}, {0x2050, 0x0020}};

// Classes whose objects may hold several frames, other than the multi-frame secondary captures:
// ultrasound multi-frame, X-ray angiography and fluoroscopy, nuclear medicine, RT image,
// ophthalmic photography 8 and 16 bit.
constexpr const char* kMultiFrameClasses[] = {"1.2.840.10008.5.1.4.1.1.3.1", "1.2.840.10008.5.1.4.1.1.12.1",
                                              "1.2.840.10008.5.1.4.1.1.12.2", "1.2.840.10008.5.1.4.1.1.20",
                                              "1.2.840.10008.5.1.4.1.1.481.1", "1.2.840.10008.5.1.4.1.1.77.1.5.1",
                                              "1.2.840.10008.5.1.4.1.1.77.1.5.2"};

bool IsMultiFrameCaptureClass(const std::string& uid) {
  return uid.size() == std::strlen(kSecondaryCapture) + 2 && uid.rfind(kSecondaryCapture, 0) == 0 &&
         uid[uid.size() - 2] == '.' && uid.back() >= '1' && uid.back() <= '4';
}

// Multi-frame single bit, grayscale byte, grayscale word and true colour secondary capture.
std::string MultiFrameCaptureClass(int spp, int bits) {
  const char variant = spp == 3 ? '4' : bits == 1 ? '1' : bits == 16 ? '3' : '2';
  return std::string(kSecondaryCapture) + "." + variant;
}

// True for the classes of kMultiFrameClasses.
bool HoldsSeveralFrames(const std::string& uid) {
  for (const char* c : kMultiFrameClasses)
    if (uid == c) return true;
  return false;
}

// What the multi-frame secondary capture objects require beyond the single-frame one: the burned-in
// annotation flag, a frame increment pointer with its vector (the page numbers), and for grey
// images the identity rescale and presentation shape.
void CompleteMultiFrameCapture(TIEDicomTags& tags, int ImagesCount, int spp, int bits, const std::string& photometric) {
  if (Trimmed(tags.GetTagString(0x0028, 0x0301)).empty()) tags.SetTagString(0x0028, 0x0301, "NO");
  std::string pages;
  for (int i = 1; i <= ImagesCount && pages.size() <= 0xFFFE; ++i) pages += (i > 1 ? "\\" : "") + std::to_string(i);
  tags.DeleteTag(0x0028, 0x0009, true);
  if (pages.size() <= 0xFFFE) {
    tags.SetTagString(0x0018, 0x2001, pages);
    const uint8_t pointer[4] = {0x18, 0x00, 0x01, 0x20};  // (0018,2001) Page Number Vector
    tags.AddTag(0x0028, 0x0009, dvAT, pointer, 4);
  } else {
    // Too many pages for one vector: the frames are spaced by a frame time instead, and a vector
    // from an earlier save would no longer count the frames.
    tags.DeleteTag(0x0018, 0x2001, true);
    tags.SetTagString(0x0018, 0x1063, "0");
    const uint8_t pointer[4] = {0x18, 0x00, 0x63, 0x10};  // (0018,1063) Frame Time
    tags.AddTag(0x0028, 0x0009, dvAT, pointer, 4);
  }
  // True colour frames are declared colour-by-pixel: RLE keeps its segments per colour all the
  // same (its own layout), and this object takes no other value.
  if (spp == 3) tags.SetTagNumeric(0x0028, 0x0006, 0);
  if (spp == 1 && bits > 1 && photometric == "MONOCHROME2") {
    if (tags.IndexOf(0x0028, 0x1052) < 0) tags.SetTagString(0x0028, 0x1052, "0");
    if (tags.IndexOf(0x0028, 0x1053) < 0) tags.SetTagString(0x0028, 0x1053, "1");
    if (tags.IndexOf(0x0028, 0x1054) < 0) tags.SetTagString(0x0028, 0x1054, "US");
    if (tags.IndexOf(0x2050, 0x0020) < 0) tags.SetTagString(0x2050, 0x0020, "IDENTITY");
  }
}

void CompleteTags(TIOParamsVals& Params, int ImagesCount, const std::string& ts, const TDicomStoredFrame* stored) {
  TIEDicomTags& tags = Params.DICOM_Tags();
  const TFrameKind kind = KindOf(ts);
  tags.SetTagNumeric(0x0002, 0x0000, 0);
  const uint8_t version[2] = {0, 1};
  tags.SetTagByteBuffer(0x0002, 0x0001, version, 2);
  tags.SetTagString(0x0002, 0x0010, ts);

  // Once lossy-compressed, an image stays marked so, whatever it is stored as now.
  const bool lossy = kind == fkJpeg || kind == fkJpeg2000 || Trimmed(tags.GetTagString(0x0028, 0x2110)) == "01";
  tags.SetTagString(0x0028, 0x2110, lossy ? "01" : "00");

  const int spp = Params.SamplesPerPixel, bits = Params.BitsPerSample;
  tags.SetTagNumeric(0x0028, 0x0002, spp);
  std::string photometric = stored && stored->Monochrome1 ? "MONOCHROME1" : "MONOCHROME2";
  if (spp == 3) {
    // What the encoders store: JPEG converts RGB to YCbCr (subsampled), JPEG 2000 applies the
    // reversible colour transform.
    photometric = kind == fkJpeg ? "YBR_FULL_422" : kind == fkJpeg2000 ? "YBR_RCT" : "RGB";
    tags.SetTagNumeric(0x0028, 0x0006, kind == fkRle ? 1 : 0);
  } else {
    tags.DeleteTag(0x0028, 0x0006, true);  // only colour images have a planar configuration
  }
  tags.SetTagString(0x0028, 0x0004, photometric);
  const int bitsStored = stored ? std::min(stored->BitsStored, bits) : bits;
  tags.SetTagNumeric(0x0028, 0x0100, bits);
  tags.SetTagNumeric(0x0028, 0x0101, bitsStored);
  tags.SetTagNumeric(0x0028, 0x0102, bitsStored - 1);
  tags.SetTagString(0x0028, 0x0008, std::to_string(ImagesCount));
  tags.SetTagNumeric(0x0028, 0x0011, Params.Width);
  tags.SetTagNumeric(0x0028, 0x0010, Params.Height);
  tags.SetTagNumeric(0x0028, 0x0103, stored && stored->Signed ? 1 : 0);
  for (const auto& d : kDropped)
    if (!stored || !DescribesStoredValues(d[0], d[1])) tags.DeleteTag(d[0], d[1], true);
  if (!stored)
    for (const auto& d : kValueMeaning) tags.DeleteTag(d[0], d[1], true);

  // The identity every file needs: SOP class and instance, study and series, and the meta
  // header's copies of the first two.
  const std::string sopClass = Trimmed(tags.GetTagString(0x0008, 0x0016));
  std::string newClass;
  if (IsMultiFrameCaptureClass(sopClass) || (ImagesCount > 1 && !HoldsSeveralFrames(sopClass)))
    // Several frames: the single-frame classes cannot hold them, the multi-frame secondary
    // capture class of the frames' layout can (and only the class of that layout).
    newClass = MultiFrameCaptureClass(spp, bits);
  else if (sopClass.empty())
    newClass = kSecondaryCapture;
  if (!newClass.empty() && newClass != sopClass) {
    // Another class is another object: it gets an instance UID of its own.
    if (!sopClass.empty()) tags.DeleteTag(0x0008, 0x0018, true);
    // A secondary capture carries its modality and conversion type, and the patient, study and
    // series attributes that may be empty but must be there.
    tags.SetTagString(0x0008, 0x0016, newClass);
    if (tags.IndexOf(0x0008, 0x0060) < 0) tags.SetTagString(0x0008, 0x0060, "OT");
    if (tags.IndexOf(0x0008, 0x0064) < 0) tags.SetTagString(0x0008, 0x0064, "WSD");
    for (const auto& e : kEmptyWhenMissing)
      if (tags.IndexOf(e[0], e[1]) < 0)
        if (const DicomDictionaryEntry* d = LookupDicomTag(e[0], e[1]))
          tags.AddTag(e[0], e[1], d->DataType, nullptr, 0);
  }
  if (IsMultiFrameCaptureClass(Trimmed(tags.GetTagString(0x0008, 0x0016))))
    CompleteMultiFrameCapture(tags, ImagesCount, spp, bits, photometric);
  if (Trimmed(tags.GetTagString(0x0008, 0x0018)).empty()) tags.SetTagString(0x0008, 0x0018, NewDicomUid());
  if (Trimmed(tags.GetTagString(0x0020, 0x000D)).empty()) tags.SetTagString(0x0020, 0x000D, NewDicomUid());
  if (Trimmed(tags.GetTagString(0x0020, 0x000E)).empty()) tags.SetTagString(0x0020, 0x000E, NewDicomUid());
  tags.SetTagString(0x0002, 0x0002, Trimmed(tags.GetTagString(0x0008, 0x0016)));
  tags.SetTagString(0x0002, 0x0003, Trimmed(tags.GetTagString(0x0008, 0x0018)));
  tags.SetTagString(0x0002, 0x0012, kImplementationClassUid);
}

// ---- frames ----

void PixelHeader(Ctx& c) {
  const bool word = !c.IsCompressed && c.BitsPerSample == 16;
  c.ImageTagLengthPos = PutHeader(c, 0x7FE0, 0x0010, word ? dvOW : dvOB, c.IsCompressed ? kUndefinedLength : 0);
  if (!c.IsCompressed) return;
  PutTag(c, kItemGroup, kItem);
  c.Stream->Put32(uint32_t(4 * c.ImagesCount), c.LittleEndian);
  c.FrameIndexPos = c.Stream->Pos();
  for (int k = 0; k < c.ImagesCount; ++k) c.Stream->Put32(0, true);
  c.FirstImagePos = c.Stream->Pos();
}

void RowProgress(Ctx& c, int64_t done, int64_t total) { Report(c, int(done * 100 / std::max<int64_t>(total, 1))); }

void PutBit(Ctx& c, int bit) {
  c.PendingBits |= uint8_t(bit << c.PendingBitCount);
  if (++c.PendingBitCount == 8) {
    c.Stream->Put(&c.PendingBits, 1);
    c.PendingBits = 0;
    c.PendingBitCount = 0;
  }
}

void NativeFrame(Ctx& c, TIEBitmap& b) {
  const int W = b.Width(), H = b.Height();
  std::vector<uint8_t> row;
  for (int y = 0; y < H && !Aborted(c); ++y) {
    const uint8_t* src = b.ScanLine(y);
    switch (b.PixelFormat()) {
      case ie1g:
        // DICOM packs single bits from the least significant one, with no padding between rows.
        for (int x = 0; x < W; ++x) PutBit(c, (src[x >> 3] >> (7 - (x & 7))) & 1);
        break;
      case ie8g:
        c.Stream->Put(src, size_t(W));
        break;
      case ie16g:
        row.resize(size_t(W) * 2);
        for (int x = 0; x < W; ++x) {
          const uint16_t v = LoadLE16(src + 2 * x);
          c.LittleEndian ? StoreLE16(&row[size_t(2 * x)], v) : StoreBE16(&row[size_t(2 * x)], v);
        }
        c.Stream->Put(row.data(), row.size());
        break;
      default:  // ie24RGB
        row.resize(size_t(W) * 3);
        for (int x = 0; x < W; ++x) {
          row[size_t(3 * x)] = src[3 * x + 2];
          row[size_t(3 * x + 1)] = src[3 * x + 1];
          row[size_t(3 * x + 2)] = src[3 * x];
        }
        c.Stream->Put(row.data(), row.size());
        break;
    }
    RowProgress(c, y + 1, H);
  }
}

std::vector<uint8_t> RleFrame(Ctx& c, TIEBitmap& b) {
  const int W = b.Width(), H = b.Height();
  const TIEPixelFormat pf = b.PixelFormat();
  const int segments = pf == ie16g ? 2 : pf == ie24RGB ? 3 : 1;
  std::vector<uint8_t> out(64, 0);
  StoreLE32(out.data(), uint32_t(segments));
  std::vector<uint8_t> row(static_cast<size_t>(W));
  for (int s = 0; s < segments && !Aborted(c); ++s) {
    StoreLE32(out.data() + 4 + 4 * s, uint32_t(out.size()));
    for (int y = 0; y < H; ++y) {
      const uint8_t* src = b.ScanLine(y);
      const uint8_t* use = src;
      if (pf == ie16g) {
        // Segment 0 the high bytes, segment 1 the low bytes.
        for (int x = 0; x < W; ++x) row[size_t(x)] = src[2 * x + (s == 0 ? 1 : 0)];
        use = row.data();
      } else if (pf == ie24RGB) {
        for (int x = 0; x < W; ++x) row[size_t(x)] = src[3 * x + 2 - s];
        use = row.data();
      }
      DicomPackBitsRow(use, W, out);
      RowProgress(c, int64_t(s) * H + y + 1, int64_t(segments) * H);
    }
    // Segments have even lengths; the pad is PackBits' no-operation code.
    if (out.size() % 2) out.push_back(0x80);
  }
  return out;
}

std::vector<uint8_t> EncodedFrame(Ctx& c, TIEBitmap& frame, TFrameKind kind) {
  if (kind == fkRle) return RleFrame(c, frame);
  // DICOM frames have no alpha: the JPEG 2000 encoder given one would store a component that the
  // header's samples per pixel does not announce (the JPEG encoder never writes alpha).
  TIEBitmap opaque;
  const bool strip = kind != fkJpeg && frame.HasAlphaChannel();
  if (strip) {
    opaque.Assign(frame);
    opaque.RemoveAlphaChannel();
  }
  TIEBitmap& b = strip ? opaque : frame;
  TMemoryStream ms;
  TIOParamsVals p(nullptr);
  const TIEPixelFormat pf = b.PixelFormat();
  if (kind == fkJpeg) {
    p.JPEG_Quality = c.Params->DICOM_JPEGQuality;
    if (pf == ie8g) {
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 1;
      p.JPEG_ColorSpace = ioJPEG_GRAYLEV;
    }
    EncodeJpegStream(ms, b, p, c.Progress);
  } else {
    p.J2000_Rate = c.Params->DICOM_J2000Rate;
    if (pf == ie8g || pf == ie16g) {
      p.BitsPerSample = pf == ie8g ? 8 : 16;
      p.SamplesPerPixel = 1;
      p.J2000_ColorSpace = ioJ2000_GRAYLEV;
    }
    EncodeJpeg2000Stream(ms, b, p, 1, c.Progress);
  }
  if (ms.Size() == 0) c.Progress.Aborting = true;
  return std::move(ms.Bytes());
}

int BitsOf(TIEPixelFormat pf, int& samples) {
  samples = pf == ie24RGB ? 3 : 1;
  switch (pf) {
    case ie1g: return 1;
    case ie8g: case ie24RGB: return 8;
    case ie16g: return 16;
    default: return 0;
  }
}

}  // namespace

std::unique_ptr<TIEDicomWriteContext> BeginDicomWrite(TStream& Stream, TIOParamsVals& Params, int ImagesCount,
                                                      TProgressRec& Progress) {
  return BeginDicomWrite(Stream, Params, ImagesCount, Progress, nullptr);
}

std::unique_ptr<TIEDicomWriteContext> BeginDicomWrite(TStream& Stream, TIOParamsVals& Params, int ImagesCount,
                                                      TProgressRec& Progress, const TDicomStoredFrame* Stored) {
  const std::string ts = NormalisedSyntax(Params);
  const TFrameKind kind = KindOf(ts);
  CheckAttributes(Params, kind);
  // The offset table of a compressed file has a 32-bit length.
  const int maxImages = kind == fkNative ? INT32_MAX : int(UINT32_MAX / 8);
  if (ImagesCount < 1 || ImagesCount > maxImages || Params.Width < 1 || Params.Height < 1 || Progress.Aborting) {
    Progress.Aborting = true;
    return nullptr;
  }
  CompleteTags(Params, ImagesCount, ts, Stored);

  auto c = std::make_unique<TIEDicomWriteContext>(Progress);
  c->Params = &Params;
  c->ImagesCount = ImagesCount;
  c->TransferSyntax = ts;
  c->LittleEndian = ts != kExplicitBE;
  c->IsCompressed = kind != fkNative;
  c->Width = Params.Width;
  c->Height = Params.Height;
  c->BitsPerSample = Params.BitsPerSample;
  c->SamplesPerPixel = Params.SamplesPerPixel;
  c->SignedPixels = Stored && Stored->Signed;
  c->Stream = std::make_unique<TDicomWriteBuffer>(Stream, Progress.Aborting);

  const uint8_t preamble[132] = {};
  c->Stream->Put(preamble, 128);
  c->Stream->Put("DICM", 4);

  const TIEDicomTags& tags = Params.DICOM_Tags();
  int split = tags.Count();
  for (int i = 0; i < tags.Count(); ++i) {
    const TIEDicomTag& t = *tags.GetTag(i);
    if (t.Group > 0x7FE0 || (t.Group == 0x7FE0 && t.Element > 0x0010)) {
      split = i;
      break;
    }
  }
  c->TrailingFrom = split;
  WriteList(*c, tags, 0, split, true);
  CloseMetaGroup(*c);
  return c;
}

void WriteDicomImage(TIEDicomWriteContext* Context, TIEBitmap& Bitmap) {
  if (!Context) return;
  Ctx& c = *Context;
  if (c.AddedImages >= c.ImagesCount || Aborted(c)) return;
  int samples = 0;
  const int bits = BitsOf(Bitmap.PixelFormat(), samples);
  if (bits == 0) throw EIEException(kUnsupportedFormat);
  if (bits != c.BitsPerSample || samples != c.SamplesPerPixel || Bitmap.Width() != c.Width ||
      Bitmap.Height() != c.Height)
    throw EIEException(kDifferentImages);

  if (c.AddedImages == 0) PixelHeader(c);
  const TFrameKind kind = KindOf(c.TransferSyntax);
  if (kind == fkNative) {
    NativeFrame(c, Bitmap);
  } else {
    std::vector<uint8_t> data = EncodedFrame(c, Bitmap, kind);
    if (Aborted(c)) return;
    if (data.size() % 2) data.push_back(0);
    const int64_t offset = c.Stream->Pos() - c.FirstImagePos;
    if (offset > int64_t(UINT32_MAX) || data.size() >= kUndefinedLength) {
      c.Progress.Aborting = true;
      return;
    }
    c.Stream->Patch32(c.FrameIndexPos + 4 * int64_t(c.AddedImages), uint32_t(offset), c.LittleEndian);
    PutTag(c, kItemGroup, kItem);
    c.Stream->Put32(uint32_t(data.size()), c.LittleEndian);
    c.Stream->Put(data.data(), data.size());
  }
  if (!Aborted(c)) ++c.AddedImages;
}

void EndDicomWrite(std::unique_ptr<TIEDicomWriteContext> Context) {
  if (!Context) return;
  Ctx& c = *Context;
  if (c.AddedImages < c.ImagesCount) c.Progress.Aborting = true;
  if (Aborted(c)) return;
  if (c.IsCompressed) {
    PutTag(c, kItemGroup, kSequenceDelimiter);
    c.Stream->Put32(0, c.LittleEndian);
  } else {
    if (c.PendingBitCount > 0) {
      c.Stream->Put(&c.PendingBits, 1);
      c.PendingBitCount = 0;
    }
    int64_t n = c.Stream->Pos() - (c.ImageTagLengthPos + 4);
    if (n % 2) {
      c.Stream->Put("", 1);
      ++n;
    }
    if (n >= int64_t(kUndefinedLength)) {
      c.Progress.Aborting = true;
      return;
    }
    c.Stream->Patch32(c.ImageTagLengthPos, uint32_t(n), c.LittleEndian);
  }
  const TIEDicomTags& tags = c.Params->DICOM_Tags();
  WriteList(c, tags, c.TrailingFrom, tags.Count(), true);
  c.Stream->Flush();
}

// ---- the descriptor's members ----

namespace {

// The stored values the load kept, when Bitmap is still the image the load delivered.
const TDicomStoredFrame* MatchingStoredFrame(const TIOParamsVals& Params, const TIEBitmap& Bitmap) {
  const TDicomStoredFrame* s = Params.DICOM_Tags().StoredFrame.get();
  if (!s || s->Width != Bitmap.Width() || s->Height != Bitmap.Height() ||
      s->Values.size() != size_t(s->Width) * size_t(s->Height))
    return nullptr;
  uint64_t fp = 0;
  return DicomGreyFingerprint(Bitmap, s->DeliveredDepth, fp) && fp == s->Fingerprint ? s : nullptr;
}

// The stored values as a bitmap: 8 bits when they fit, else 16 (signed values sign-extended
// from their stored bits, as sources hold them).
void StoredBitmap(const TDicomStoredFrame& s, TIEBitmap& out) {
  const bool wide = s.BitsStored > 8;
  out.Allocate(s.Width, s.Height, wide ? ie16g : ie8g);
  const int sb = s.BitsStored;
  for (int y = 0; y < s.Height; ++y) {
    uint8_t* r = out.ScanLine(y);
    const uint16_t* v = s.Values.data() + size_t(y) * size_t(s.Width);
    for (int x = 0; x < s.Width; ++x) {
      uint32_t u = v[x];
      if (wide) {
        if (s.Signed && sb < 16 && ((u >> (sb - 1)) & 1)) u |= 0xFFFFu << sb;
        StoreLE16(r + 2 * x, uint16_t(u));
      } else {
        r[x] = uint8_t(u);
      }
    }
  }
}

// The record says the picture's source was grey: its samples per pixel, or the source's own
// elements when they are there.
bool SourceWasGrey(const TIOParamsVals& Params) {
  const TIEDicomTags& tags = Params.DICOM_Tags();
  if (tags.IndexOf(0x0028, 0x0002) >= 0) {
    const std::string pi = Trimmed(tags.GetTagString(0x0028, 0x0004));
    return tags.GetTagNumeric(0x0028, 0x0002, 0) == 1 && pi.rfind("MONOCHROME", 0) == 0;
  }
  return Params.SamplesPerPixel == 1;
}

}  // namespace

void WriteDicomStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap converted;
  TIEBitmap* frame = &Bitmap;
  const TDicomStoredFrame* stored = MatchingStoredFrame(Params, Bitmap);
  // Held while writing: the tag list's own reference goes when the list changes.
  const std::shared_ptr<const TDicomStoredFrame> hold = stored ? Params.DICOM_Tags().StoredFrame : nullptr;
  if (stored) {
    StoredBitmap(*stored, converted);
    frame = &converted;
  } else if (Bitmap.PixelFormat() == ie24RGB && SourceWasGrey(Params) && Bitmap.IsGrayScale()) {
    CopyAndConvertFormat(Bitmap, converted, ie8g);
    frame = &converted;
  }
  if (frame != &Bitmap) {
    Params.SamplesPerPixel = 1;
    Params.BitsPerSample = frame->PixelFormat() == ie16g ? 16 : 8;
  } else if (Bitmap.PixelFormat() == ie24RGB && Params.SamplesPerPixel == 1) {
    // A grey source whose picture has been coloured since.
    Params.SamplesPerPixel = 3;
    Params.BitsPerSample = 8;
  }
  auto c = BeginDicomWrite(Stream, Params, 1, Progress, stored);
  if (!c) return;
  try {
    WriteDicomImage(c.get(), *frame);
  } catch (...) {
    EndDicomWrite(std::move(c));
    throw;
  }
  EndDicomWrite(std::move(c));
}

namespace {

class TDicomDocumentWriter final : public TMIODocumentWriter {
public:
  void Begin(TStream& Stream, TIOParamsVals& FirstParams, int Count, TProgressRec& Progress) override {
    ctx_ = BeginDicomWrite(Stream, FirstParams, Count, Progress);
  }
  void Add(TStream&, TIEBitmap& Bitmap, TIOParamsVals&, int, TProgressRec&) override {
    WriteDicomImage(ctx_.get(), Bitmap);
  }
  void End(TStream&, TIOParamsVals&, TProgressRec&) override { EndDicomWrite(std::move(ctx_)); }

private:
  std::unique_ptr<TIEDicomWriteContext> ctx_;
};

}  // namespace

std::unique_ptr<TMIODocumentWriter> NewDicomDocumentWriter() { return std::make_unique<TDicomDocumentWriter>(); }
