// JPEG metadata without re-encoding: the marker step of the save path (IPTC, EXIF, XMP and
// annotation segments, the Photoshop resolution resource) and the copy routines that inject
// EXIF or IPTC into an existing JPEG datastream.
#include <cstring>
#include <string>
#include <vector>

#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/annotations.h"
#include "imageio/metadata/dictionary.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/tiff/tiff_exif.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "platform/byteorder.h"

namespace {

constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kApp13 = 0xED;
const uint8_t kPhotoshopHead[14] = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};

bool IsPhotoshopIrb(const uint8_t* p, size_t n) { return n >= 14 && std::memcmp(p, kPhotoshopHead, 14) == 0; }

// One image resource of a Photoshop IRB, kept as its raw bytes (signature to padded data).
struct IrbResource {
  uint16_t id = 0;
  std::vector<uint8_t> raw;
};

// Splits an APP13 "Photoshop 3.0" payload into its resources; false when it is damaged.
bool ParseIrb(const uint8_t* p, size_t n, std::vector<IrbResource>& out) {
  if (!IsPhotoshopIrb(p, n)) return false;
  size_t i = 14;
  while (i < n) {
    size_t rest = n - i;
    if (rest < 12) {
      // Trailing zero padding is harmless; anything else is a cut resource.
      for (size_t k = i; k < n; ++k)
        if (p[k]) return false;
      break;
    }
    size_t nameField = 1 + size_t(p[i + 6]);
    nameField += nameField & 1;
    if (6 + nameField + 4 > rest) return false;
    uint64_t size = LoadBE32(p + i + 6 + nameField);
    uint64_t total = 6 + nameField + 4 + size + (size & 1);
    if (total > rest) {
      // Some writers leave out the last pad byte.
      if (total - 1 == rest && (size & 1)) total = rest;
      else return false;
    }
    IrbResource r;
    r.id = uint16_t(p[i + 4] << 8 | p[i + 5]);
    r.raw.assign(p + i, p + i + total);
    out.push_back(std::move(r));
    i += size_t(total);
  }
  return true;
}

// The APP13 payload with the IPTC resource (0x0404) replaced by the list's datasets, every other
// resource kept in place. Empty result: nothing is left to write. False: `existing` is not a
// readable Photoshop IRB.
bool MergeIptcIntoIrb(const uint8_t* existing, size_t n, const TIEIPTCInfoList& iptc, std::vector<uint8_t>& result) {
  std::vector<IrbResource> res;
  if (existing && !ParseIrb(existing, n, res)) return false;
  std::vector<uint8_t> fresh = iptc.SaveToStandardBuffer(true);  // header + the 0x0404 resource
  result.assign(kPhotoshopHead, kPhotoshopHead + 14);
  bool placed = fresh.empty();
  bool any = false;
  for (const IrbResource& r : res) {
    if (r.id == 0x0404) {
      if (!placed) {
        result.insert(result.end(), fresh.begin() + 14, fresh.end());
        placed = any = true;
      }
      continue;
    }
    result.insert(result.end(), r.raw.begin(), r.raw.end());
    any = true;
  }
  if (!placed) {
    result.insert(result.end(), fresh.begin() + 14, fresh.end());
    any = true;
  }
  if (!any) result.clear();
  return true;
}

bool IsExifPayload(const uint8_t* p, size_t n) { return n >= 4 && std::memcmp(p, "Exif", 4) == 0; }

int FindApp1(TIEMarkerList& list, bool (*test)(const uint8_t*, size_t)) {
  for (int i = 0; i < list.Count(); ++i) {
    if (list.MarkerType(i) != kApp1) continue;
    const uint8_t* d = list.MarkerData(i);
    if (d && test(d, size_t(list.MarkerLength(i)))) return i;
  }
  return -1;
}

bool IsXmpPayload(const uint8_t* p, size_t n) {
  return n >= XMP_APP1_SIGNATURE_LEN && std::memcmp(p, XMP_APP1_SIGNATURE, XMP_APP1_SIGNATURE_LEN) == 0;
}
bool IsAnnotPayload(const uint8_t* p, size_t n) { return TIEImageAnnot::BufferContainsImageAnnot(p, int64_t(n)); }

// Writes the Photoshop resolution resource (0x03ED) of the first APP13 from DpiX / DpiY.
void UpdateResolutionResource(TIOParamsVals& Params) {
  TIEMarkerList& list = Params.JPEG_MarkerList();
  int idx = list.IndexOf(kApp13);
  if (idx < 0) return;
  uint8_t* d = list.MarkerData(idx);
  size_t n = size_t(list.MarkerLength(idx));
  if (!d) return;
  static const uint8_t sig[6] = {'8', 'B', 'I', 'M', 0x03, 0xED};
  for (size_t i = 0; i + 6 <= n; ++i) {
    if (std::memcmp(d + i, sig, 6) != 0) continue;
    size_t p = i + 6;
    if (p >= n) return;
    size_t nameField = 1 + size_t(d[p]);  // Pascal name, padded to an even length
    nameField += nameField & 1;
    p += nameField;
    if (p + 4 > n) return;
    uint32_t size = LoadBE32(d + p);
    p += 4;
    if (size < 16 || p + 16 > n) return;
    auto put32 = [&](size_t at, uint32_t v) {
      d[at] = uint8_t(v >> 24);
      d[at + 1] = uint8_t(v >> 16);
      d[at + 2] = uint8_t(v >> 8);
      d[at + 3] = uint8_t(v);
    };
    auto put16 = [&](size_t at, uint16_t v) {
      d[at] = uint8_t(v >> 8);
      d[at + 1] = uint8_t(v);
    };
    put32(p, uint32_t(Params.DpiX()) << 16);
    put16(p + 4, 1);
    put16(p + 6, 1);
    put32(p + 8, uint32_t(Params.DpiY()) << 16);
    put16(p + 12, 1);
    put16(p + 14, 1);
    return;
  }
}

// ---- the byte-level copy shared by both injections ------------------------------------------

class SegmentCopier {
public:
  virtual ~SegmentCopier() = default;
  // A marker segment (code, payload); `next` points at the input after it (nextLen bytes).
  virtual bool OnSegment(uint8_t code, const uint8_t* payload, size_t len, const uint8_t* next, size_t nextLen,
                         std::vector<uint8_t>& out) = 0;
  virtual void OnSoi() {}
  bool placed = false;
};

void PutSegment(std::vector<uint8_t>& out, uint8_t code, const uint8_t* payload, size_t len) {
  out.push_back(0xFF);
  out.push_back(code);
  out.push_back(uint8_t((len + 2) >> 8));
  out.push_back(uint8_t(len + 2));
  out.insert(out.end(), payload, payload + len);
}

bool CopyJpeg(TStream& In, TStream& Out, SegmentCopier& h, TProgressRec& Progress) {
  int64_t start = In.Position();
  int64_t total = In.Size() - start;
  if (total <= 0) return false;  // nothing to copy
  std::vector<uint8_t> in(static_cast<size_t>(total));
  if (In.Read(in.data(), total) != total) return false;
  const uint8_t* p = in.data();
  size_t n = in.size();
  std::vector<uint8_t> out;
  out.reserve(n + 65536);
  double per = 100.0 / double(total);
  int lastPer = -1;
  size_t i = 0;
  while (i < n) {
    const void* ff = std::memchr(p + i, 0xFF, n - i);
    size_t j = ff ? size_t(static_cast<const uint8_t*>(ff) - p) : n;
    out.insert(out.end(), p + i, p + j);
    i = j;
    if (i >= n) break;
    if (i + 1 >= n) {
      out.push_back(0xFF);
      break;
    }
    uint8_t code = p[i + 1];
    if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
      out.push_back(0xFF);
      out.push_back(code);
      i += 2;
      if (code == 0xD8) h.OnSoi();
      continue;
    }
    if (code <= 0xBF || code == 0xFF) return false;  // reserved codes and fill bytes are refused
    if (code == 0xD9) {
      out.insert(out.end(), p + i, p + n);  // EOI and whatever trails it
      break;
    }
    if (i + 4 > n) return false;
    size_t len = size_t(p[i + 2]) << 8 | p[i + 3];
    if (len < 2 || len > n - i - 2) return false;  // a length that cannot be right
    size_t next = i + 2 + len;
    if (!h.OnSegment(code, p + i + 4, len - 2, p + next, n - next, out)) return false;
    i = next;
    if (Progress.fOnProgress) {
      Progress.ReportChanged(int(double(i) * per), lastPer);
    }
  }
  if (!h.placed) return false;
  try {
    return Out.Write(out.data(), int64_t(out.size())) == int64_t(out.size());
  } catch (const EStreamError&) {
    return false;
  }
}

class IptcCopier : public SegmentCopier {
public:
  explicit IptcCopier(const TIEIPTCInfoList& iptc) : iptc_(iptc) {}
  bool OnSegment(uint8_t code, const uint8_t* payload, size_t len, const uint8_t* next, size_t nextLen,
                 std::vector<uint8_t>& out) override {
    if (code >= 0xE0 && code <= 0xEC) {
      PutSegment(out, code, payload, len);
      bool appFollows = nextLen >= 2 && next[0] == 0xFF && next[1] >= 0xE0 && next[1] <= 0xED;
      if (!appFollows) return Place(out);
      return true;
    }
    if (code == kApp13) {
      if (!IsPhotoshopIrb(payload, len)) {
        // Not an IPTC carrier: keep it, and put the IPTC block after it.
        PutSegment(out, code, payload, len);
        return Place(out);
      }
      // The IPTC resource is replaced (or, once placed, removed); other resources stay.
      std::vector<uint8_t> merged;
      static const TIEIPTCInfoList empty;
      if (!MergeIptcIntoIrb(payload, len, placed ? empty : iptc_, merged)) return false;
      if (merged.size() > size_t(kMaxMarkerPayload)) return false;
      if (!merged.empty()) PutSegment(out, code, merged.data(), merged.size());
      placed = true;
      return true;
    }
    if (code == 0xDB && !placed && !Place(out)) return false;
    PutSegment(out, code, payload, len);
    return true;
  }

private:
  bool Place(std::vector<uint8_t>& out) {
    if (placed) return true;
    std::vector<uint8_t> block = iptc_.SaveToStandardBuffer(true);
    if (block.size() > size_t(kMaxMarkerPayload)) return false;  // one segment cannot hold it
    if (!block.empty()) PutSegment(out, kApp13, block.data(), block.size());
    placed = true;
    return true;
  }
  const TIEIPTCInfoList& iptc_;
};

class ExifCopier : public SegmentCopier {
public:
  explicit ExifCopier(TIOParamsVals& params) : params_(params) {}
  void OnSoi() override { afterSoi_ = true; }
  bool OnSegment(uint8_t code, const uint8_t* payload, size_t len, const uint8_t*, size_t,
                 std::vector<uint8_t>& out) override {
    bool first = afterSoi_;
    afterSoi_ = false;
    if (code == 0xE0) {
      PutSegment(out, code, payload, len);
      return Place(out);
    }
    if (code == kApp1) {
      if (!IsExifPayload(payload, len)) PutSegment(out, code, payload, len);
      return Place(out);
    }
    // A file that opens with neither APP0 nor APP1 takes the block right after SOI.
    if (first && !Place(out)) return false;
    PutSegment(out, code, payload, len);
    return true;
  }

private:
  bool Place(std::vector<uint8_t>& out) {
    if (placed) return true;
    if (params_.EXIF_HasEXIFData) {
      // The segment starts here: marker, length, "Exif\0\0", then the TIFF structure.
      std::vector<uint8_t> block = BuildJpegExifBlock(params_, int64_t(out.size()) + 4 + 6);
      // No block (no EXIF writer) must not cost the file its old EXIF.
      if (block.empty() || block.size() > size_t(kMaxMarkerPayload)) return false;
      PutSegment(out, kApp1, block.data(), block.size());
    }
    placed = true;
    return true;
  }
  TIOParamsVals& params_;
  bool afterSoi_ = false;
};

}  // namespace

// ---- save path marker step ------------------------------------------------------------------

namespace {

// Where the TIFF structure of the EXIF segment will start in the JPEG the encoder writes in
// colour space `cs`: after SOI, the JFIF and Adobe headers the encoder makes for it, the APP0
// segments of the list (segments go out sorted by code, the EXIF segment first of the APP1), the
// segment's marker, length and "Exif\0\0".
int64_t ExifTiffFilePos(const TIOParamsVals& Params, TIOJPEGColorspace cs) {
  int64_t pos = 2;
  const bool jfif = cs == ioJPEG_GRAYLEV || cs == ioJPEG_YCbCr || cs == ioJPEG_CMYK;
  const bool adobe = cs == ioJPEG_RGB || cs == ioJPEG_CMYK || cs == ioJPEG_YCbCrK;
  if (jfif) pos += 2 + 16;
  if (adobe) pos += 2 + 14;
  const TIEMarkerList& list = Params.JPEG_MarkerList();
  for (int i = 0; i < list.Count(); ++i)
    if (list.MarkerType(i) < kApp1) pos += 4 + list.MarkerLength(i);
  return pos + 4 + 6;
}

}  // namespace

bool PrepareJpegMarkersForSave(TIOParamsVals& Params, TIOJPEGColorspace ColorSpace) {
  TIEMarkerList& list = Params.JPEG_MarkerList();
  UpdateResolutionResource(Params);

  TIEIPTCInfoList& iptc = Params.IPTC_Info();
  if (iptc.UserChanged || (iptc.Count() > 0 && list.Count() == 0)) {
    int idx = list.IndexOf(kApp13);
    std::vector<uint8_t> payload;
    bool merged = false;
    if (idx >= 0 && list.MarkerData(idx))
      merged = MergeIptcIntoIrb(list.MarkerData(idx), size_t(list.MarkerLength(idx)), iptc, payload);
    if (!merged) payload = iptc.SaveToStandardBuffer(true);
    if (payload.size() > size_t(kMaxMarkerPayload)) return false;
    if (payload.empty()) {
      if (idx >= 0) list.DeleteMarker(idx);
    } else if (idx >= 0) {
      list.SetMarker(idx, kApp13, payload.data(), int64_t(payload.size()));
    } else {
      list.AddMarker(kApp13, payload.data(), int64_t(payload.size()));
    }
  }

  if (Params.EXIF_HasEXIFData) {
    std::vector<uint8_t> block = BuildJpegExifBlock(Params, ExifTiffFilePos(Params, ColorSpace));
    if (block.size() > size_t(kMaxMarkerPayload)) return false;
    if (!block.empty()) {  // without an EXIF writer the old segment stays
      int idx = FindApp1(list, IsExifPayload);
      if (idx >= 0) list.DeleteMarker(idx);
      list.AddMarker(kApp1, block.data(), int64_t(block.size()));
    }
  }

  int xmpIdx = FindApp1(list, IsXmpPayload);
  if (xmpIdx >= 0) list.DeleteMarker(xmpIdx);
  if (!Params.XMP_Info().empty()) {
    std::vector<uint8_t> seg;
    if (!BuildXmpApp1(Params, seg) || seg.size() > size_t(kMaxMarkerPayload)) return false;
    list.AddMarker(kApp1, seg.data(), int64_t(seg.size()));
  }

  int annIdx = FindApp1(list, IsAnnotPayload);
  if (annIdx >= 0) list.DeleteMarker(annIdx);
  std::vector<uint8_t> ann = Params.ImageAnnot().SaveToBuffer();
  if (!ann.empty()) {
    if (ann.size() > size_t(kMaxMarkerPayload)) return false;
    list.AddMarker(kApp1, ann.data(), int64_t(ann.size()));
  }
  return true;
}

// ---- injection ----------------------------------------------------------------------------

bool InjectIptcIntoJpeg(TStream& In, TStream& Out, const TIEIPTCInfoList& IPTC, TProgressRec& Progress) {
  IptcCopier h(IPTC);
  return CopyJpeg(In, Out, h, Progress);
}

bool InjectExifIntoJpeg(TStream& In, TStream& Out, TIOParamsVals& Params, TProgressRec& Progress) {
  ExifCopier h(Params);
  return CopyJpeg(In, Out, h, Progress);
}
