// CIFF, the heap file of Canon CRW cameras: a tree of heaps, each ending with the offset of its
// directory. We take a few text records, the EXIF image size, two camera records (kept as maker
// note tags) and the embedded JPEG images.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "formats/raw/raw.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/makernote.h"
#include "platform/byteorder.h"

namespace {

// Bounds of the walk. Real files nest three levels deep and hold a few dozen entries per
// directory; the total budget keeps a heap that names itself again and again from exploding.
constexpr int kMaxDepth = 8;
constexpr int kMaxEntries = 256;
constexpr int kMaxVisits = 1 << 16;
constexpr int64_t kMaxTextBytes = 4096;
constexpr int64_t kMaxMakerRecord = 32000;

constexpr uint16_t kSubHeaps[] = {0x2800, 0x2807, 0x3000, 0x3002, 0x3003, 0x3004, 0x300A, 0x300B};

struct TCiffFile {
  TStream& s;
  int64_t base = 0;  // stream position of the header
  int64_t end = 0;   // bytes from base to the end of the stream
  bool swap = false;

  bool Read(int64_t pos, void* buf, int64_t n) {
    if (pos < 0 || n < 0 || pos > end || n > end - pos) return false;
    s.SetPosition(base + pos);
    return s.Read(buf, n) == n;
  }
  bool U16(int64_t pos, uint16_t& v) {
    if (!Read(pos, &v, 2)) return false;
    v = SwapIf16(v, swap);
    return true;
  }
  bool U32(int64_t pos, uint32_t& v) {
    if (!Read(pos, &v, 4)) return false;
    v = SwapIf32(v, swap);
    return true;
  }
  std::vector<uint8_t> Bytes(int64_t pos, int64_t n) {
    std::vector<uint8_t> b(size_t(std::max<int64_t>(n, 0)));
    if (!b.empty() && !Read(pos, b.data(), n)) b.clear();
    return b;
  }
};

// Record id, data position (from the header) and size.
using TCiffVisit = std::function<void(uint16_t id, int64_t pos, int64_t size)>;

// Opens the header at the stream's position; false when it is not CIFF.
bool OpenCiff(TCiffFile& f, uint32_t& headerLength) {
  f.base = f.s.Position();
  f.end = f.s.Size() - f.base;
  uint8_t h[14];
  if (f.end < 14 || f.s.Read(h, 14) != 14) return false;
  if (!((h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M'))) return false;
  if (std::memcmp(h + 6, "HEAPCCDR", 8) != 0) return false;
  f.swap = h[0] == 'M';
  if (!f.U32(2, headerLength)) return false;
  return headerLength >= 14 && headerLength < f.end;
}

void WalkHeap(TCiffFile& f, int64_t a, int64_t L, int depth, int& visits, const TCiffVisit& visit) {
  if (L < 6 || a < 0 || a > f.end || L > f.end - a) return;
  uint32_t dir = 0;
  if (!f.U32(a + L - 4, dir)) return;
  // The directory (count and entries) lies inside the heap, before its last 4 bytes.
  if (int64_t(dir) + 2 > L - 4) return;
  uint16_t count = 0;
  if (!f.U16(a + dir, count)) return;
  const int n = std::min<int>(count, kMaxEntries);
  for (int i = 0; i < n; ++i) {
    if (++visits > kMaxVisits) return;
    const int64_t e = a + dir + 2 + 10 * int64_t(i);
    if (e + 10 > a + L - 4) return;
    uint16_t type = 0;
    uint32_t size = 0, off = 0;
    if (!f.U16(e, type) || !f.U32(e + 2, size) || !f.U32(e + 6, off)) return;
    int64_t pos, len;
    if ((type >> 14) == 1) {
      pos = e + 2;
      len = 8;
    } else {
      pos = a + off;
      len = size;
    }
    if (pos >= f.end) return;              // data past the end: this directory is damaged
    if (pos < a || len > a + L - pos) continue;  // not inside this heap: skip the record
    const uint16_t id = type & 0x3FFF;
    if (std::find(std::begin(kSubHeaps), std::end(kSubHeaps), id) != std::end(kSubHeaps)) {
      // A sub-heap must be smaller than its parent, which bounds the walk even without depth.
      if (depth + 1 < kMaxDepth && len < L && (type >> 14) != 1) WalkHeap(f, pos, len, depth + 1, visits, visit);
      continue;
    }
    visit(id, pos, len);
  }
}

void WalkCiff(TCiffFile& f, uint32_t h, const TCiffVisit& visit) {
  int visits = 0;
  WalkHeap(f, h, f.end - h, 0, visits, visit);
}

// Texts stop at a zero byte or at the record's end.
std::string Text(const uint8_t* p, size_t n, size_t& used) {
  size_t k = 0;
  while (k < n && p[k] != 0) ++k;
  used = std::min(n, k + 1);
  return std::string(reinterpret_cast<const char*>(p), k);
}

bool IsJpegRecord(uint16_t id) { return id == 0x2007 || id == 0x2008; }

// Width and height of an embedded JPEG, or false.
bool MeasureJpeg(const std::vector<uint8_t>& data, int& w, int& h) {
  if (data.size() < 4) return false;
  TIEMemStream ms(data.data(), int64_t(data.size()));
  bool aborting = false;
  TProgressRec pr(aborting);
  TIOParamsVals p;
  TIEBitmap dummy;
  try {
    DecodeJpegStream(ms, nullptr, dummy, false, -1, false, false, false, false, false, true, pr, p);
  } catch (...) {
    return false;
  }
  w = p.Width;
  h = p.Height;
  return !aborting && w > 0 && h > 0;
}

bool LoadJpeg(const std::vector<uint8_t>& data, TIEBitmap& bmp) {
  TIEMemStream ms(data.data(), int64_t(data.size()));
  bool aborting = false;
  TProgressRec pr(aborting);
  TIOParamsVals p;
  TIEBitmap tmp;
  try {
    if (!DecodeJpegImage(ms, tmp, p, pr) || aborting || tmp.IsEmpty()) return false;
  } catch (...) {
    return false;
  }
  bmp = std::move(tmp);
  return true;
}

struct TJpegPick {
  int64_t pos = -1, size = 0;
  int w = 0, h = 0;
};

// The maker note's block, in the handler's own little-endian layout: count, 12-byte SHORT
// entries, then the values (inline when they fit in 4 bytes, as in any IFD).
void BuildMakerNote(TIETagsHandler& note, const std::vector<std::pair<uint16_t, std::vector<uint16_t>>>& recs) {
  note.Clear();
  if (recs.empty()) return;
  std::vector<uint8_t> b(2 + 12 * recs.size(), 0);
  auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  put16(0, uint16_t(recs.size()));
  for (size_t i = 0; i < recs.size(); ++i) {
    const size_t e = 2 + 12 * i;
    const auto& vals = recs[i].second;
    put16(e, recs[i].first);
    put16(e + 2, 3);
    put32(e + 4, uint32_t(vals.size()));
    size_t at = e + 8;
    if (vals.size() > 2) {
      put32(e + 8, uint32_t(b.size()));
      at = b.size();
      b.resize(b.size() + 2 * vals.size());
    }
    for (size_t k = 0; k < vals.size(); ++k) put16(at + 2 * k, vals[k]);
  }
  note.Data().Clear();
  note.Data().WriteBuffer(b.data(), int64_t(b.size()));
  note.Update();
}

}  // namespace

void ReadCiffInfo(TStream& Stream, TIOParamsVals& Params) {
  TCiffFile f{Stream};
  uint32_t h = 0;
  const int64_t start = Stream.Position();
  if (!OpenCiff(f, h)) {
    Stream.SetPosition(start);
    return;
  }
  std::vector<std::pair<uint16_t, std::vector<uint16_t>>> maker;
  TJpegPick smallest;
  WalkCiff(f, h, [&](uint16_t id, int64_t pos, int64_t size) {
    switch (id) {
      case 0x0805:
      case 0x080A:
      case 0x080B: {
        const auto b = f.Bytes(pos, std::min(size, kMaxTextBytes));
        size_t used = 0;
        const std::string first = Text(b.data(), b.size(), used);
        if (id == 0x0805) Params.EXIF_ImageDescription = first;
        if (id == 0x080B) Params.EXIF_Software = first;
        if (id == 0x080A) {
          Params.EXIF_Make = first;
          size_t used2 = 0;
          Params.EXIF_Model = Text(b.data() + used, b.size() - used, used2);
        }
        break;
      }
      case 0x1810: {
        uint32_t w = 0, hh = 0;
        if (size >= 8 && f.U32(pos, w) && f.U32(pos + 4, hh)) {
          Params.SetEXIF_ExifImageWidth(int32_t(std::min<uint32_t>(w, INT32_MAX)));
          Params.SetEXIF_ExifImageHeight(int32_t(std::min<uint32_t>(hh, INT32_MAX)));
        }
        break;
      }
      case 0x102D:
      case 0x102A: {
        if (size < 2 || size > kMaxMakerRecord) break;
        std::vector<uint16_t> v(size_t(size / 2));
        if (!f.Read(pos, v.data(), int64_t(v.size()) * 2)) break;
        for (auto& x : v) x = SwapIf16(x, f.swap);
        maker.emplace_back(id == 0x102D ? 1 : 4, std::move(v));
        break;
      }
      default:
        if (IsJpegRecord(id)) {
          int w = 0, hh = 0;
          if (MeasureJpeg(f.Bytes(pos, size), w, hh) &&
              (smallest.pos < 0 || (w < smallest.w && hh < smallest.h)))
            smallest = {pos, size, w, hh};
        }
        break;
    }
  });
  if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  Params.EXIF_Bitmap->FreeImage();
  if (smallest.pos >= 0) LoadJpeg(f.Bytes(smallest.pos, smallest.size), *Params.EXIF_Bitmap);
  BuildMakerNote(Params.EXIF_MakerNote(), maker);
  Stream.SetPosition(start);
}

bool ReadCiffInfoFromFile(TIEBitmap& Bitmap, TStream& FileStream) {
  TCiffFile f{FileStream};
  uint32_t h = 0;
  const int64_t start = FileStream.Position();
  bool ok = false;
  if (OpenCiff(f, h)) {
    TJpegPick largest;
    WalkCiff(f, h, [&](uint16_t id, int64_t pos, int64_t size) {
      if (!IsJpegRecord(id)) return;
      int w = 0, hh = 0;
      if (MeasureJpeg(f.Bytes(pos, size), w, hh) && (largest.pos < 0 || (w > largest.w && hh > largest.h)))
        largest = {pos, size, w, hh};
    });
    if (largest.pos >= 0) ok = LoadJpeg(f.Bytes(largest.pos, largest.size), Bitmap);
  }
  FileStream.SetPosition(start);
  return ok;
}
