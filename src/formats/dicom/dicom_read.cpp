// DICOM reading, first half: the preamble, the data elements (into DICOM_Tags) and the image
// attributes of group 0028. The frame decoders are in dicom_read_frame.cpp.
#include "formats/dicom/dicom_read.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "formats/dicom/dicom.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFF;
constexpr int kMaxDepth = 32;

const char* const kImplicitLE = "1.2.840.10008.1.2";
const char* const kBigEndian = "1.2.840.10008.1.2.2";
const char* const kDeflated = "1.2.840.10008.1.2.1.99";

// Damaged structure: caught by ReadTags, which then sets Aborting.
struct TDicomDamage : std::runtime_error {
  TDicomDamage() : std::runtime_error("damaged DICOM data set") {}
};

// Explicit VRs whose length is 2 reserved bytes and a 32-bit length.
bool HasLongLength(TIEDicomTagType t) {
  switch (t) {
    case dvOB: case dvOD: case dvOF: case dvOL: case dvOV: case dvOW: case dvSQ: case dvUC: case dvUN:
    case dvUR: case dvUT: case dvUV:
      return true;
    default:
      return false;
  }
}

// Bytes of one binary value of the type (0 for text and byte strings).
int ValueWidth(TIEDicomTagType t) {
  switch (t) {
    case dvUS: case dvSS: case dvOW: case dvUSorSS: return 2;
    case dvUL: case dvSL: case dvFL: case dvOF: case dvOL: case dvAT: return 4;
    case dvFD: case dvOD: case dvSV: case dvUV: case dvOV: return 8;
    default: return 0;
  }
}

std::string TrimText(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (uint8_t(s[b]) <= ' ')) ++b;
  while (e > b && (uint8_t(s[e - 1]) <= ' ')) --e;
  return s.substr(b, e - b);
}

// The first value of a decimal string ("\" separates values; "," may stand for the point).
double FirstDecimal(const std::string& text, double unset) {
  std::string s = TrimText(text.substr(0, text.find('\\')));
  std::replace(s.begin(), s.end(), ',', '.');
  if (s.empty()) return unset;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || !std::isfinite(v)) return unset;
  return v;
}

// The number value: the first binary value of the element (stored little-endian in the list).
int64_t NumberValue(const TIEDicomTag* t) {
  if (!t || t->DataLen() <= 0) return 0;
  const uint8_t* p = t->DataPtr();
  const int n = t->DataLen();
  switch (t->DataType) {
    case dvUS: case dvUSorSS: return n >= 2 ? LoadLE16(p) : 0;
    case dvSS: return n >= 2 ? int16_t(LoadLE16(p)) : 0;
    case dvUL: return n >= 4 ? LoadLE32(p) : 0;
    case dvSL: return n >= 4 ? int32_t(LoadLE32(p)) : 0;
    case dvFL: {
      if (n < 4) return 0;
      float f;
      std::memcpy(&f, p, 4);
      return std::isfinite(f) && std::fabs(f) < 2e9 ? int64_t(f) : 0;
    }
    case dvFD: return 0;
    default: return p[0];
  }
}

}  // namespace

// ---- the element parser ----

struct TDicomElementReader {
  TDicomReadContext& C;
  bool TsKnown = false;   // (0002,0010) met: it decides implicit/explicit, not the VR bytes
  bool ImplicitTs = false;
  bool Stop = false;      // the top-level pixel data was met
  std::vector<uint8_t> value{};  // the element being read (kept to save an allocation per element)

  TStream& S() { return *C.Stream; }
  int64_t Pos() { return S().Position(); }

  void Need(int64_t bytes) {
    if (bytes < 0 || Pos() + bytes > C.StreamSize) throw TDicomDamage();
  }
  void Read(void* p, int64_t n) {
    Need(n);
    S().ReadBuffer(p, n);
  }
  uint16_t U16(bool le) {
    uint8_t b[2];
    Read(b, 2);
    return LoadOrdered16(b, !le);
  }
  uint32_t U32(bool le) {
    uint8_t b[4];
    Read(b, 4);
    return LoadOrdered32(b, !le);
  }

  // The tag at the position, in the data set's byte order (group 0002 always little-endian).
  void ReadTag(uint16_t& g, uint16_t& e, bool& le) {
    uint8_t b[4];
    Read(b, 4);
    g = LoadLE16(b);
    le = g == 0x0002 || C.LittleEndian;
    if (!le) g = LoadBE16(b);
    e = LoadOrdered16(b + 2, !le);
  }

  void SetTransferSyntax(const TIEDicomTag& t) {
    // NUL padding goes with the blanks.
    C.TransferSyntax = t.DataLen() > 0 ? TrimText(std::string(reinterpret_cast<const char*>(t.DataPtr()), size_t(t.DataLen()))) : "";
    if (C.TransferSyntax.empty()) return;
    TsKnown = true;
    ImplicitTs = C.TransferSyntax == kImplicitLE;
    C.LittleEndian = C.TransferSyntax != kBigEndian;
  }

  // Skips the items of an undefined-length value up to and with its sequence delimiter.
  void SkipEncapsulated(int64_t end) {
    while (Pos() + 8 <= end) {
      uint16_t g, e;
      bool le;
      ReadTag(g, e, le);
      const uint32_t len = U32(le);
      if (g != 0xFFFE) throw TDicomDamage();
      if (e == 0xE0DD) return;
      if (len == kUndefined) throw TDicomDamage();
      Need(len);
      S().Seek(len, soCurrent);
    }
    throw TDicomDamage();
  }

  // Elements into List until End, an item delimiter (consumed) or a sequence delimiter (left
  // for the sequence). Top: the data set itself.
  void ReadList(TIEDicomTags& List, int64_t End, int Depth, bool Top, bool ForceImplicit) {
    if (Depth > kMaxDepth) throw TDicomDamage();
    while (!Stop && Pos() + 8 <= End) {
      const int64_t start = Pos();
      uint16_t g, e;
      bool le;
      ReadTag(g, e, le);
      if (Top && g != 0x0002 && TsKnown && C.TransferSyntax == kDeflated && !C.fInflated) {
        S().SetPosition(start);
        if (!C.InflateRest()) throw TDicomDamage();
        End = C.StreamSize;
        continue;
      }
      if (g == 0xFFFE) {
        const uint32_t len = U32(le);
        // A stray delimiter in the data set itself is skipped; inside an item it ends the item.
        if ((e == 0xE00D || e == 0xE0DD) && Top) continue;
        if (e == 0xE00D) return;
        if (e == 0xE0DD) {
          S().SetPosition(start);
          return;
        }
        // A stray item outside a sequence: skip it.
        if (len == kUndefined) throw TDicomDamage();
        Need(len);
        S().Seek(len, soCurrent);
        continue;
      }
      ReadElement(List, g, e, le, End, Depth, Top, ForceImplicit);
    }
  }

  // A private element's type: the VR its file states; without one, what its own creator's
  // block defines (the creator element precedes it in the same list), else UN. The main
  // dictionary's private entries belong to one vendor and must not type another's elements.
  static TIEDicomTagType PrivateType(const TIEDicomTags& List, uint16_t g, uint16_t e, TIEDicomTagType fileVr) {
    if (fileVr != dvUnknown) return fileVr;
    if (e == 0x0000) return dvUL;
    if (IsDicomPrivateCreator(g, e)) return dvLO;
    if (const uint16_t ce = DicomPrivateCreatorElement(g, e))
      if (const TIEDicomTag* creator = List.GetTag(g, ce); creator && creator->DataLen() > 0)
        if (const DicomPrivateDictionaryEntry* d = LookupDicomPrivateTag(
                reinterpret_cast<const char*>(creator->DataPtr()), size_t(creator->DataLen()), g, e))
          return d->DataType == dvUSorSS || d->DataType == dvUnknown ? dvUN : d->DataType;
    return dvUN;
  }

  void ReadElement(TIEDicomTags& List, uint16_t g, uint16_t e, bool le, int64_t End, int Depth, bool Top,
                   bool ForceImplicit) {
    uint8_t h[4];
    Read(h, 4);
    const char vr[3] = {char(h[0]), char(h[1]), 0};
    TIEDicomTagType fileVr = IEDicomTagTypeFromText(vr);
    bool explicitVr;
    if (g == 0x0002 && C.HasMeta) explicitVr = true;
    else if (ForceImplicit) explicitVr = false;
    else if (TsKnown && g != 0x0002) explicitVr = !ImplicitTs;
    else explicitVr = fileVr != dvUnknown;
    if (fileVr == dvUnknown) explicitVr = false;  // not a VR: the bytes start a 32-bit length
    uint32_t len;
    if (!explicitVr) {
      len = LoadOrdered32(h, !le);
      fileVr = dvUnknown;
    } else if (HasLongLength(fileVr)) {
      len = U32(le);
    } else {
      len = LoadOrdered16(h + 2, !le);
    }

    TIEDicomTagType type;
    if (IsDicomPrivateGroup(g)) {
      type = PrivateType(List, g, e, explicitVr ? fileVr : dvUnknown);
    } else {
      const DicomDictionaryEntry* d = LookupDicomTag(g, e);
      type = d ? d->DataType : dvUSorSS;
      if (explicitVr && (type == dvUSorSS || (type == dvSQ && fileVr != dvSQ))) type = fileVr;
    }
    const int64_t valueStart = Pos();

    if (g == 0x7FE0 && e == 0x0010 && Top) {
      uint8_t peek[4] = {0, 0, 0, 0};
      const bool have = valueStart + 4 <= C.StreamSize && len != kUndefined && len >= 4;
      if (have) {
        S().ReadBuffer(peek, 4);
        S().SetPosition(valueStart);
      }
      const bool jpeg = have && ((peek[0] == 0xFF && peek[1] == 0xD8 && peek[2] == 0xFF && peek[3] == 0xE0) ||
                                 (peek[0] == 0xD8 && peek[1] == 0xFF && peek[2] == 0xE0 && peek[3] == 0xFF));
      if (jpeg) {
        if (C.ThumbPos < 0) C.ThumbPos = valueStart;
      } else {
        C.ImagePos = valueStart;
        C.ImageLength = len;
        C.ImageVr = explicitVr ? fileVr : dvOW;
        Stop = true;
        return;
      }
    }

    const bool undefinedUn = len == kUndefined && (!explicitVr || fileVr == dvUN || fileVr == dvSQ) &&
                             !(g == 0x7FE0 && e == 0x0010);
    const bool sequence = (explicitVr ? fileVr == dvSQ : type == dvSQ) || undefinedUn;
    if (sequence) {
      ReadSequence(List, g, e, len, End, Depth, ForceImplicit || (explicitVr && fileVr == dvUN));
      return;
    }
    if (len == kUndefined) {
      // Encapsulated data inside a sequence (an icon's pixel data): kept without its value.
      SkipEncapsulated(End);
      List.AddTag(g, e, type, nullptr, 0);
      return;
    }
    if (valueStart + int64_t(len) > End) throw TDicomDamage();
    value.resize(len);
    if (len) S().ReadBuffer(value.data(), len);
    // The list holds binary values little-endian, whatever the file's order.
    const int w = ValueWidth(type);
    if (!le && len) {
      if (w == 2) SwapBytes16Array(value.data(), len / 2);
      else if (w == 4 && type != dvAT) SwapBytes32Array(value.data(), len / 4);
      else if (w == 4) SwapBytes16Array(value.data(), len / 2);
      else if (w == 8)
        for (size_t i = 0; i + 8 <= value.size(); i += 8) std::reverse(value.begin() + long(i), value.begin() + long(i + 8));
    }
    const int idx = List.AddTag(g, e, type, value.data(), int32_t(len));
    if (g == 0x0002 && e == 0x0010) SetTransferSyntax(*List.GetTag(idx));
  }

  void ReadSequence(TIEDicomTags& List, uint16_t g, uint16_t e, uint32_t len, int64_t End, int Depth,
                    bool ChildImplicit) {
    const int64_t seqEnd = len == kUndefined ? End : Pos() + int64_t(len);
    if (seqEnd > End) throw TDicomDamage();
    TIEDicomTagsList items;
    while (Pos() + 8 <= seqEnd) {
      const int64_t at = Pos();
      uint16_t ig, ie;
      bool le;
      ReadTag(ig, ie, le);
      const uint32_t ilen = U32(le);
      if (ig == 0xFFFE && ie == 0xE0DD) break;
      if (ig != 0xFFFE || ie != 0xE000) {
        // Anything else ends the sequence.
        S().SetPosition(at);
        break;
      }
      if (ilen == 0) continue;
      const int64_t itemEnd = ilen == kUndefined ? seqEnd : Pos() + int64_t(ilen);
      if (itemEnd > seqEnd) throw TDicomDamage();
      auto child = std::make_unique<TIEDicomTags>();
      ReadList(*child, itemEnd, Depth + 1, false, ChildImplicit);
      if (ilen != kUndefined) S().SetPosition(itemEnd);
      items.push_back(std::move(child));
    }
    if (len != kUndefined) S().SetPosition(seqEnd);
    List.AddTag(g, e, dvSQ, nullptr, 0, std::move(items));
  }
};

// ---- palette tables ----

uint16_t TDicomLut::At(int32_t index) const {
  if (Entries.empty()) return 0;
  const int64_t i = std::clamp<int64_t>(int64_t(index) - FirstMapped, 0, int64_t(Entries.size()) - 1);
  return Entries[size_t(i)];
}
uint8_t TDicomLut::At8(int32_t index) const {
  const uint16_t v = At(index);
  return Bits <= 8 ? uint8_t(v) : uint8_t(v / 257);
}
uint16_t TDicomLut::At16(int32_t index) const {
  const uint16_t v = At(index);
  return Bits <= 8 ? uint16_t(v * 257) : v;
}

namespace {

// A table from its descriptor (entries, first mapped value, bits) and its data.
TDicomLut MakeLut(const TIEDicomTags& Tags, uint16_t Descriptor, uint16_t Data) {
  TDicomLut lut;
  const TIEDicomTag* d = Tags.GetTag(0x0028, Descriptor);
  const TIEDicomTag* t = Tags.GetTag(0x0028, Data);
  if (!d || !t || d->DataLen() < 6 || t->DataLen() <= 0) return lut;
  const uint8_t* p = d->DataPtr();
  uint32_t count = LoadLE16(p);
  if (count == 0) count = 65536;
  // The first mapped value is signed for signed pixel data; the descriptor's VR says which.
  lut.FirstMapped = d->DataType == dvSS ? int16_t(LoadLE16(p + 2)) : LoadLE16(p + 2);
  lut.Bits = LoadLE16(p + 4) <= 8 ? 8 : 16;
  const size_t have = size_t(t->DataLen());
  lut.Entries.assign(count, 0);
  if (lut.Bits == 8 && have < size_t(count) * 2) {
    // 8-bit entries packed one per byte.
    for (size_t i = 0; i < count && i < have; ++i) lut.Entries[i] = t->DataPtr()[i];
  } else {
    for (size_t i = 0; i < count && 2 * i + 2 <= have; ++i) lut.Entries[i] = LoadLE16(t->DataPtr() + 2 * i);
    if (lut.Bits == 8) {
      // Some writers store 8-bit entries in the high byte of each word.
      bool high = true;
      for (uint16_t v : lut.Entries) high = high && (v & 0xFF) == 0;
      for (uint16_t& v : lut.Entries) v = high ? uint16_t(v >> 8) : uint16_t(v & 0xFF);
    }
  }
  return lut;
}

}  // namespace

// ---- the context ----

TDicomReadContext::TDicomReadContext(TStream& Source, TProgressRec& Prog) : Progress(Prog) {
  // A small data set needs no more buffer than its own size.
  const int64_t left = Source.Size() - Source.Position();
  fBuffered = std::make_unique<TIEBufferedReadStream>(Source, int(std::clamp<int64_t>(left, 512, 65536)), true);
  Stream = fBuffered.get();
  StreamSize = Stream->Size();
}

TDicomReadContext::~TDicomReadContext() = default;

void TDicomReadContext::ReadHeader() {
  HasMeta = false;
  uint8_t magic[4] = {0, 0, 0, 0};
  if (StreamSize >= 132) {
    Stream->SetPosition(128);
    Stream->ReadBuffer(magic, 4);
    HasMeta = std::memcmp(magic, "DICM", 4) == 0;
  }
  Stream->SetPosition(HasMeta ? 132 : 0);
}

bool TDicomReadContext::InflateRest() {
  const int64_t start = Stream->Position();
  const int64_t n = StreamSize - start;
  if (n <= 0) return false;
  std::vector<uint8_t> in(static_cast<size_t>(n));
  Stream->ReadBuffer(in.data(), n);
  // The inflated data set may not exceed what a bitmap may hold (a bound against bombs).
  const uint64_t limit = std::min<uint64_t>(TIEBitmap::AllocationLimit(), uint64_t(1) << 31);
  auto attempt = [&](int windowBits, std::vector<uint8_t>& out) {
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return false;
    z.next_in = in.data();
    z.avail_in = uInt(in.size());
    out.clear();
    int rc = Z_OK;
    // Inflated straight into out, doubled as it fills, with no chunk between the two.
    size_t have = 0;
    out.resize(std::min<size_t>(std::max<size_t>(in.size() * 4, 4096), size_t(limit) + 1));
    while (rc == Z_OK) {
      if (have == out.size()) out.resize(std::min<size_t>(out.size() * 2, size_t(limit) + 1));
      z.next_out = out.data() + have;
      z.avail_out = uInt(std::min<size_t>(out.size() - have, size_t(1) << 30));
      const uInt before = z.avail_out;
      rc = inflate(&z, Z_NO_FLUSH);
      have += before - z.avail_out;
      if (have > limit) rc = Z_MEM_ERROR;
      if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_STREAM_END;  // unterminated: keep what came
    }
    inflateEnd(&z);
    out.resize(have);
    return rc == Z_STREAM_END && !out.empty();
  };
  std::vector<uint8_t> out;
  if (!attempt(-15, out) && !attempt(15, out)) return false;
  fInflatedBytes = std::move(out);
  fInflated = std::make_unique<TIEMemStream>(fInflatedBytes.data(), int64_t(fInflatedBytes.size()));
  Stream = fInflated.get();
  StreamSize = Stream->Size();
  return true;
}

void TDicomReadContext::ApplyTopLevel(const TIEDicomTags& Tags) {
  if (const TIEDicomTag* t = Tags.GetTag(0x0028, 0x0002)) SamplesPerPixel = int(NumberValue(t));
  PhotometricInterpretation = Tags.GetTagString(0x0028, 0x0004);
  PhotometricInterpretation = TrimText(PhotometricInterpretation);
  std::transform(PhotometricInterpretation.begin(), PhotometricInterpretation.end(), PhotometricInterpretation.begin(),
                 [](char c) { return char(std::toupper(uint8_t(c))); });
  if (const TIEDicomTag* t = Tags.GetTag(0x0028, 0x0006)) PlanarConfiguration = int(NumberValue(t));
  if (Tags.GetTag(0x0028, 0x0008)) {
    const std::string s = TrimText(Tags.GetTagString(0x0028, 0x0008));
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // A count that is not a positive number means one frame.
    FrameCount = end != s.c_str() && v >= 1 && v <= 0x7FFFFFFF ? int(v) : 1;
  }
  if (const TIEDicomTag* t = Tags.GetTag(0x0028, 0x0010)) Height = int(NumberValue(t));
  if (const TIEDicomTag* t = Tags.GetTag(0x0028, 0x0011)) Width = int(NumberValue(t));
  auto bytesFor = [](int bits) { return (bits + 7) / 8; };
  if (const TIEDicomTag* t = Tags.GetTag(0x0028, 0x0100)) BitsAllocated = int(NumberValue(t));
  if (const TIEDicomTag* t = Tags.GetTag(0x0028, 0x0101)) BitsStored = int(NumberValue(t));
  if (BitsAllocated == 0) BitsAllocated = BitsStored;
  if (BitsStored == 0) BitsStored = BitsAllocated;
  BytesPerChannel = std::max(bytesFor(BitsAllocated), bytesFor(BitsStored));
  if (const TIEDicomTag* t = Tags.GetTag(0x0028, 0x0103)) PixelRepresentation = int(NumberValue(t));
  if (Tags.GetTag(0x0028, 0x1050))
    WindowCenter = FirstDecimal(Tags.GetTagString(0x0028, 0x1050), kDicomUnsetWindow);
  if (Tags.GetTag(0x0028, 0x1051))
    WindowWidth = FirstDecimal(Tags.GetTagString(0x0028, 0x1051), kDicomUnsetWindow);
  if (Tags.GetTag(0x0028, 0x1052)) RescaleIntercept = FirstDecimal(Tags.GetTagString(0x0028, 0x1052), 0);
  if (Tags.GetTag(0x0028, 0x1053)) RescaleSlope = FirstDecimal(Tags.GetTagString(0x0028, 0x1053), 1);
  RMap = MakeLut(Tags, 0x1101, 0x1201);
  GMap = MakeLut(Tags, 0x1102, 0x1202);
  BMap = MakeLut(Tags, 0x1103, 0x1203);
}

void TDicomReadContext::ReadTags(TIOParamsVals& Params) {
  TIEDicomTags& tags = Params.DICOM_Tags();
  tags.Clear();
  RescaleIntercept = Params.DICOM_RescaleIntercept;
  RescaleSlope = Params.DICOM_RescaleSlope;
  TDicomElementReader r{*this};
  try {
    r.ReadList(tags, StreamSize, 0, true, false);
  } catch (const std::exception&) {
    Progress.Aborting = true;
  }
  ApplyTopLevel(tags);
  Params.BitsPerSample = BitsStored;
  Params.SamplesPerPixel = SamplesPerPixel;
  Params.Width = Params.OriginalWidth = Width;
  Params.Height = Params.OriginalHeight = Height;
  Params.SetImageCount(FrameCount);
  Params.DICOM_RescaleIntercept = RescaleIntercept;
  Params.DICOM_RescaleSlope = RescaleSlope;
}

// ---- entry points ----

void DecodeDicomStream(TStream& Stream, TIOParamsVals& IOParams, TIEBitmap& DstBitmap, bool Preview,
                       TProgressRec& Progress) {
  try {
    TDicomReadContext c(Stream, Progress);
    c.ReadHeader();
    c.ReadTags(IOParams);
    if (!Progress.Aborting) c.GetImage(DstBitmap, IOParams, Preview);
  } catch (const std::exception&) {
    Progress.Aborting = true;
  }
}

bool IsDicomStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  bool ok = false;
  try {
    uint8_t b[4];
    Stream.Seek(128, soCurrent);
    ok = Stream.Read(b, 4) == 4 && std::memcmp(b, "DICM", 4) == 0;
  } catch (const std::exception&) {
    ok = false;
  }
  Stream.SetPosition(pos);
  return ok;
}

int GetDicomImageCount(TStream& Stream) {
  const int64_t pos = Stream.Position();
  bool aborting = false;
  TProgressRec progress(aborting);
  TIOParamsVals params;
  TIEBitmap unused;
  DecodeDicomStream(Stream, params, unused, true, progress);
  Stream.SetPosition(pos);
  return aborting ? 0 : params.ImageCount();
}

int GetDicomFileImageCount(const std::filesystem::path& FileName) {
  try {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    return GetDicomImageCount(f);
  } catch (const std::exception&) {
    return 0;
  }
}
