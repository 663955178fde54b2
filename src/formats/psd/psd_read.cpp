// PSD/PSB reader. Every length, count and rectangle from the file is checked against the
// section that holds it before anything is allocated: a damaged file fails with Aborting and
// its memory stays within a small multiple of its own size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "formats/psd/psd.h"
#include "formats/psd/psd_packbits.h"
#include "imageio/codecs/predictor.h"
#include "imageio/metadata/icc.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff_exif.h"
#include "platform/byteorder.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

// Thrown inside the reader for damaged or truncated data; the entry point turns it into Aborting.
struct EPsdDamaged {};

// Big-endian reads that fail on short data.
class TPsdIn {
public:
  explicit TPsdIn(TStream& s) : s_(s), size_(s.Size()) {}
  int64_t Pos() { return s_.Position(); }
  int64_t Size() const { return size_; }
  int64_t Left() {
    int64_t p = Pos();
    return p < size_ ? size_ - p : 0;
  }
  void Seek(int64_t p) {
    if (p < 0 || p > size_) throw EPsdDamaged{};
    s_.SetPosition(p);
  }
  void Skip(int64_t n) { Seek(Pos() + n); }
  void Read(void* p, int64_t n) {
    if (n < 0 || s_.Read(p, n) != n) throw EPsdDamaged{};
  }
  uint8_t U8() {
    uint8_t v;
    Read(&v, 1);
    return v;
  }
  uint16_t U16() {
    uint8_t b[2];
    Read(b, 2);
    return LoadBE16(b);
  }
  uint32_t U32() {
    uint8_t b[4];
    Read(b, 4);
    return LoadBE32(b);
  }
  uint64_t U64() {
    uint8_t b[8];
    Read(b, 8);
    return (uint64_t(LoadBE32(b)) << 32) | LoadBE32(b + 4);
  }
  // A section or channel length: 4 bytes in PSD, 8 in PSB; never past `limit`.
  int64_t Length(bool psb, int64_t limit) {
    uint64_t v = psb ? U64() : U32();
    int64_t room = limit - Pos();
    if (room < 0 || v > uint64_t(room)) throw EPsdDamaged{};
    return int64_t(v);
  }
  TStream& Stream() { return s_; }

private:
  TStream& s_;
  int64_t size_;
};

// Pixel format of a document's depth and colour mode; ienull when this reader does not decode
// the pairing.
TIEPixelFormat PsdPixelFormat(int depth, int mode) {
  if (depth == 1) return mode == psdBitmap ? ie1g : ienull;
  if (depth == 8) {
    switch (mode) {
      case psdGrayscale:
      case psdMultichannel:
      case psdDuotone: return ie8g;
      case psdIndexed: return ie8p;
      case psdRGB: return ie24RGB;
      case psdCMYK: return ieCMYK;
      case psdLab: return ieCIELab;
      default: return ienull;
    }
  }
  if (depth == 16) {
    switch (mode) {
      case psdGrayscale:
      case psdMultichannel:
      case psdDuotone: return ie16g;
      case psdRGB: return ie48RGB;
      case psdCMYK: return ieCMYK;
      case psdLab: return ieCIELab;
      default: return ienull;
    }
  }
  return ienull;
}

int ColourChannels(int mode) {
  switch (mode) {
    case psdRGB:
    case psdLab: return 3;
    case psdCMYK: return 4;
    default: return 1;
  }
}

struct TPSDLayerRecord {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  struct Channel {
    int16_t id = 0;
    int64_t length = 0;
  };
  std::vector<Channel> channels;
  uint8_t opacity = 255, clipping = 0, flags = 0;
  bool hasMask = false;
  int32_t mtop = 0, mleft = 0, mbottom = 0, mright = 0;
  std::string name;
  int groupMark = 0;  // section divider type: 1 open group, 2 closed group, 3 end of a group
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  int MaskWidth() const { return hasMask ? mright - mleft : 0; }
  int MaskHeight() const { return hasMask ? mbottom - mtop : 0; }
};

struct TPSDReaderContext {
  TPSDReaderContext(TStream& s, TIOParamsVals& p, TProgressRec& pr) : Stream(s), IOParams(p), XProgress(pr) {}
  TPsdIn Stream;
  TIOParamsVals& IOParams;
  TPSDHeader header;
  std::vector<uint8_t> colormap;  // 768 bytes, or empty
  int transpindex = -1;
  TIELayerList* layers = nullptr;
  bool LoadLayers = false;
  TProgressRec XProgress;
  TIEBitmap* MergedBitmap = nullptr;
  bool thumbnailLoaded = false;
  bool hasPremultipliedAlpha = false;
  bool hasICC = false;
  // A negative layer count: the merged image's first extra channel is its transparency.
  bool mergedAlpha = false;
  int layerCount = 0;
  // The one layer of a document with transparency, read for the merged image only (see
  // TakeWholeLayer) when the caller asked for no layers.
  TIELayerList ownLayers;
  int lastPercent = -1;

  bool Psb() const { return header.Version == 2; }
  int Depth() const { return header.Depth; }
  int Mode() const { return header.Mode; }

  void Step() {
    ++XProgress.val;
    if (!XProgress.fOnProgress || XProgress.tot <= 0) return;
    int per = int(int64_t(XProgress.val) * 100 / XProgress.tot);
    if (per != lastPercent) {
      lastPercent = per;
      XProgress.fOnProgress(XProgress.Sender, std::min(per, 100));
    }
    if (XProgress.Aborting) throw EPsdDamaged{};
  }
};

bool ValidHeader(const TPSDHeader& h) {
  return std::memcmp(h.Signature, "8BPS", 4) == 0 && (h.Version == 1 || h.Version == 2) && h.Channels >= 1 &&
         h.Channels <= 24 && h.Depth >= 1 && h.Depth <= 16 && h.Mode < 10;
}

bool ReadHeader(TStream& s, TPSDHeader& h) {
  uint8_t b[26];
  if (s.Read(b, 26) != 26) return false;
  std::memcpy(h.Signature, b, 4);
  h.Version = LoadBE16(b + 4);
  std::memcpy(h.Reserved, b + 6, 6);
  h.Channels = LoadBE16(b + 12);
  h.Rows = LoadBE32(b + 14);
  h.Columns = LoadBE32(b + 18);
  h.Depth = LoadBE16(b + 22);
  h.Mode = LoadBE16(b + 24);
  return true;
}

// ---- rows ------------------------------------------------------------------------------------

// Hands out the decoded rows of one compressed run of rows (a layer channel, or all channels
// of the merged image) from the stream's position.
class TPsdRowReader {
public:
  // Reads the row table for RLE; checks that the data can fill `rows` rows of `rowBytes` bytes
  // within `limit` (so that no bitmap is allocated for data that is not there).
  TPsdRowReader(TPsdIn& in, int compression, int64_t rows, size_t rowBytes, bool psb, int64_t limit)
      : in_(in), rle_(compression == 1), rowBytes_(rowBytes), row_(rowBytes) {
    int64_t room = limit - in.Pos();
    if (room < 0) throw EPsdDamaged{};
    if (!rle_) {
      if (compression != 0) throw EPsdDamaged{};
      if (rowBytes && uint64_t(rows) > uint64_t(room) / rowBytes) throw EPsdDamaged{};
      return;
    }
    const int entry = psb ? 4 : 2;
    if (uint64_t(rows) > uint64_t(room) / entry) throw EPsdDamaged{};
    counts_.resize(size_t(rows));
    std::vector<uint8_t> table(size_t(rows) * entry);
    in.Read(table.data(), int64_t(table.size()));
    uint64_t total = 0;
    uint32_t largest = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      counts_[i] = psb ? LoadBE32(&table[i * 4]) : LoadBE16(&table[i * 2]);
      total += counts_[i];
      largest = std::max(largest, counts_[i]);
    }
    room -= int64_t(table.size());
    if (total > uint64_t(room)) throw EPsdDamaged{};
    // PackBits expands at most 64 times (two bytes give 128).
    if (uint64_t(rowBytes) * uint64_t(rows) > total * 64 + 64) throw EPsdDamaged{};
    packed_.resize(largest);
  }

  // The next row, rowBytes long (RLE rows that come out short are zero-filled).
  const uint8_t* Next() {
    if (!rle_) {
      in_.Read(row_.data(), int64_t(rowBytes_));
      return row_.data();
    }
    if (idx_ >= counts_.size()) throw EPsdDamaged{};
    uint32_t n = counts_[idx_++];
    in_.Read(packed_.data(), n);
    size_t got = PsdPackBitsDecode(packed_.data(), n, row_.data(), rowBytes_);
    if (got < rowBytes_) std::memset(row_.data() + got, 0, rowBytes_ - got);
    return row_.data();
  }

private:
  TPsdIn& in_;
  bool rle_;
  size_t rowBytes_;
  std::vector<uint32_t> counts_;
  size_t idx_ = 0;
  std::vector<uint8_t> packed_, row_;
};

size_t PsdRowBytes(int w, int depth) { return (size_t(w) * size_t(depth) + 7) / 8; }

// Places one decoded row of file channel `ch` (0.. colour, -1 transparency) into the bitmap.
void PutRow(TIEBitmap& bmp, int depth, int mode, int ch, int y, const uint8_t* src) {
  const int w = bmp.Width();
  if (ch < 0) {
    uint8_t* a = bmp.AlphaChannel().ScanLine(y);
    if (depth == 16)
      for (int x = 0; x < w; ++x) a[x] = src[size_t(x) * 2];
    else
      std::memcpy(a, src, size_t(w));
    return;
  }
  uint8_t* d = bmp.ScanLine(y);
  switch (bmp.PixelFormat()) {
    case ie1g:
      for (size_t i = 0, n = (size_t(w) + 7) / 8; i < n; ++i) d[i] = uint8_t(~src[i]);
      break;
    case ie8g:
    case ie8p: std::memcpy(d, src, size_t(w)); break;
    case ie16g:
      for (int x = 0; x < w; ++x) {
        uint16_t v = uint16_t(src[2 * x] << 8 | src[2 * x + 1]);
        std::memcpy(d + size_t(x) * 2, &v, 2);
      }
      break;
    case ie24RGB:
      for (int x = 0; x < w; ++x) d[size_t(x) * 3 + size_t(2 - ch)] = src[x];
      break;
    case ie48RGB:
      for (int x = 0; x < w; ++x) {
        uint16_t v = uint16_t(src[2 * x] << 8 | src[2 * x + 1]);
        std::memcpy(d + size_t(x) * 6 + size_t(ch) * 2, &v, 2);
      }
      break;
    case ieCMYK: {
      const int step = depth == 16 ? 2 : 1;
      for (int x = 0; x < w; ++x) d[size_t(x) * 4 + size_t(ch)] = src[size_t(x) * step];
      break;
    }
    case ieCIELab: {
      const int step = depth == 16 ? 2 : 1;
      const uint8_t flip = ch > 0 ? 0x80 : 0;  // a and b are stored with 128 added
      for (int x = 0; x < w; ++x) d[size_t(x) * 3 + size_t(ch)] = uint8_t(src[size_t(x) * step] ^ flip);
      break;
    }
    default: break;
  }
  (void)mode;
}

// Where file channel `id` of an image of `mode` goes: a colour index, -1 for transparency, or
// -2 when it is not decoded. Layers mark transparency with -1; the merged image has it as the
// first extra channel, and only when the layer count said so.
int TargetChannel(int id, int mode, bool isLayer, bool extraIsAlpha) {
  const int colour = ColourChannels(mode);
  if (id >= 0 && id < colour) return id;
  if (mode == psdBitmap || mode == psdIndexed) return -2;
  if (isLayer ? id == -1 : (id == colour && extraIsAlpha)) return -1;
  return -2;
}

void ApplyPalette(TPSDReaderContext& c, TIEBitmap& bmp) {
  TRGB pal[256];
  for (int i = 0; i < 256; ++i) {
    if (c.colormap.size() == 768)
      pal[i] = TRGB{c.colormap[512 + i], c.colormap[256 + i], c.colormap[i]};
    else
      pal[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};  // no colour table: a grey ramp
  }
  bmp.SetPalette(pal, 256);
}

void ApplyTransparencyIndex(TPSDReaderContext& c, TIEBitmap& bmp) {
  if (c.transpindex < 0 || bmp.PixelFormat() != ie8p) return;
  TIEBitmap& a = bmp.AlphaChannel();
  for (int y = 0; y < bmp.Height(); ++y) {
    const uint8_t* s = bmp.ScanLine(y);
    uint8_t* d = a.ScanLine(y);
    for (int x = 0; x < bmp.Width(); ++x) d[x] = s[x] == c.transpindex ? 0 : 255;
  }
}

// ---- resources -------------------------------------------------------------------------------

void HandleResource(TPSDReaderContext& c, int id, std::vector<uint8_t>& data) {
  TIOParamsVals& p = c.IOParams;
  switch (id) {
    case 1005:
      if (data.size() > 15) {
        // 16.16 fixed point: 71.99998 is 72 dpi.
        p.SetDpiX(int32_t(std::lround(LoadBE32(&data[0]) / 65536.0)));
        p.SetDpiY(int32_t(std::lround(LoadBE32(&data[8]) / 65536.0)));
      }
      break;
    case 1028: p.IPTC_Info().LoadFromStandardBuffer(data.data(), int64_t(data.size())); break;
    case 1036:
      if (data.size() > 27) {
        TIEMemStream ms(data.data() + 28, int64_t(data.size()) - 28);
        TIOParamsVals tmp;
        bool abort = false;
        TProgressRec pr(abort);
        auto thumb = std::make_unique<TIEBitmap>();
        // A broken thumbnail does not fail the document.
        if (DecodeJpegImage(ms, *thumb, tmp, pr) && !thumb->IsEmpty()) {
          p.EXIF_Bitmap = std::move(thumb);
          if (p.GetThumbnail() && c.MergedBitmap) {
            c.MergedBitmap->Assign(*p.EXIF_Bitmap);
            c.LoadLayers = false;
            c.thumbnailLoaded = true;
          }
        }
      }
      break;
    case 1039:
      if (!data.empty()) {
        p.InputICCProfile().LoadFromBuffer(data.data(), int64_t(data.size()));
        c.hasICC = true;
      }
      break;
    case 1047:
      if (data.size() >= 2) c.transpindex = LoadBE16(data.data());
      break;
    case 1058:
      // The TIFF structure of an EXIF block. The resolution resource and the thumbnail resource
      // stay what the document says.
      if (data.size() >= 8 && !p.EXIF_HasEXIFData) {
        std::vector<uint8_t> block{'E', 'x', 'i', 'f', 0, 0};
        block.insert(block.end(), data.begin(), data.end());
        const int dx = p.DpiX(), dy = p.DpiY();
        std::unique_ptr<TIEBitmap> thumb = std::move(p.EXIF_Bitmap);
        LoadExifFromBuffer(block.data(), int64_t(block.size()), p);
        p.SetDpiX(dx);
        p.SetDpiY(dy);
        if (thumb && !thumb->IsEmpty()) p.EXIF_Bitmap = std::move(thumb);
      }
      break;
    case 1060: p.SetXMP_Info(AnsiString(data.begin(), data.end())); break;
    default: break;
  }
}

void ReadResources(TPSDReaderContext& c) {
  TPsdIn& in = c.Stream;
  const int64_t len = in.Length(false, in.Size());
  const int64_t start = in.Pos(), end = start + len;
  std::vector<uint8_t> data;
  // A damaged block ends the walk; what came before it is kept and the section is skipped.
  try {
    while (end - in.Pos() >= 12) {
      if ((in.Pos() - start) & 1) in.Skip(1);
      char sig[4];
      in.Read(sig, 4);
      if (std::memcmp(sig, "8BIM", 4) != 0) break;
      int id = in.U16();
      int nameLen = in.U8();
      in.Skip(nameLen + ((nameLen + 1) & 1));
      if (end - in.Pos() < 4) break;
      uint32_t size = in.U32();
      if (size > uint64_t(end - in.Pos())) break;
      data.resize(size);
      in.Read(data.data(), size);
      HandleResource(c, id, data);
    }
  } catch (const EPsdDamaged&) {
  }
  in.Seek(end);
}

// ---- layers ----------------------------------------------------------------------------------

TPSDLayerRecord ReadLayerRecord(TPSDReaderContext& c, int64_t end) {
  TPsdIn& in = c.Stream;
  TPSDLayerRecord r;
  const int64_t maxSide = c.Psb() ? kPsbMaxSide : kPsdMaxSide;
  auto rect = [&](int32_t& t, int32_t& l, int32_t& b, int32_t& rt) {
    t = int32_t(in.U32());
    l = int32_t(in.U32());
    b = int32_t(in.U32());
    rt = int32_t(in.U32());
    // Layers without pixels (fills, adjustments) may have an inverted box: it is taken as empty.
    if (b < t) b = t;
    if (rt < l) rt = l;
    if (int64_t(b) - t > maxSide || int64_t(rt) - l > maxSide) throw EPsdDamaged{};
  };
  if (end - in.Pos() < 18) throw EPsdDamaged{};
  rect(r.top, r.left, r.bottom, r.right);
  int n = in.U16();
  const int entry = c.Psb() ? 10 : 6;
  if (int64_t(n) * entry + 16 > end - in.Pos()) throw EPsdDamaged{};
  r.channels.resize(size_t(n));
  for (auto& ch : r.channels) {
    ch.id = int16_t(in.U16());
    ch.length = int64_t(c.Psb() ? in.U64() : in.U32());
    if (ch.length < 0) throw EPsdDamaged{};
  }
  char sig[4];
  in.Read(sig, 4);
  if (std::memcmp(sig, "8BIM", 4) != 0 && std::memcmp(sig, "MIB8", 4) != 0) throw EPsdDamaged{};
  in.Skip(4);  // blend mode key
  r.opacity = in.U8();
  r.clipping = in.U8();
  r.flags = in.U8();
  in.Skip(1);
  const int64_t extra = in.Length(false, end);
  const int64_t extraEnd = in.Pos() + extra;
  const int64_t maskLen = in.Length(false, extraEnd);
  const int64_t maskEnd = in.Pos() + maskLen;
  if (maskLen >= 16) {
    rect(r.mtop, r.mleft, r.mbottom, r.mright);
    r.hasMask = true;
  }
  in.Seek(maskEnd);
  const int64_t rangesLen = in.Length(false, extraEnd);
  in.Skip(rangesLen);
  if (in.Pos() < extraEnd) {
    int nameLen = in.U8();
    nameLen = int(std::min<int64_t>(nameLen, extraEnd - in.Pos()));
    r.name.resize(size_t(nameLen));
    in.Read(r.name.data(), nameLen);
    // The name is padded to a multiple of 4 from its length byte; the tagged blocks follow.
    in.Seek(std::min(extraEnd, in.Pos() + ((4 - (nameLen + 1) % 4) % 4)));
    while (extraEnd - in.Pos() >= 12) {
      char tag[8];
      in.Read(tag, 8);
      if (std::memcmp(tag, "8BIM", 4) != 0 && std::memcmp(tag, "8B64", 4) != 0) break;
      const int64_t len = in.U32();
      if (len > extraEnd - in.Pos()) break;
      const bool divider = std::memcmp(tag + 4, "lsct", 4) == 0 || std::memcmp(tag + 4, "lsdk", 4) == 0;
      if (divider && len >= 4) {
        const uint32_t type = in.U32();
        r.groupMark = type >= 1 && type <= 3 ? int(type) : 0;
        in.Skip(len - 4);
      } else {
        in.Skip(len);
      }
      if ((len & 1) && in.Pos() < extraEnd) in.Skip(1);
    }
  }
  in.Seek(extraEnd);
  return r;
}

// Inflates a ZIP-compressed channel (compression 2, or 3 with prediction) that runs from the
// stream's position to `end` into rows * rowBytes bytes. Prediction stores each sample as its
// difference from the one to its left, per row, in 8- or 16-bit (big-endian) samples.
std::vector<uint8_t> InflateChannel(TPsdIn& in, int compression, int64_t rows, size_t rowBytes, int depth,
                                    int64_t end) {
  const int64_t packed = end - in.Pos();
  if (packed < 0 || rows < 0) throw EPsdDamaged{};
  const uint64_t want = uint64_t(rows) * rowBytes;
  // Deflate shrinks by at most about 1032 to 1: the data must be able to fill the channel.
  if (want > uint64_t(packed) * 1032 + 64 || want > uint64_t(uLong(-1))) throw EPsdDamaged{};
  std::vector<uint8_t> src(static_cast<size_t>(packed)), dst(static_cast<size_t>(want));
  in.Read(src.data(), packed);
  uLongf got = uLongf(want);
  const int rc = uncompress(dst.data(), &got, src.data(), uLong(packed));
  if ((rc != Z_OK && rc != Z_BUF_ERROR) || got != want) throw EPsdDamaged{};
  if (compression == 3 && rows > 0) {
    // Prediction is only defined for whole-byte samples here.
    if (depth != 8 && depth != 16) throw EPsdDamaged{};
    const int samples = int(rowBytes / size_t(depth / 8));
    for (int64_t y = 0; samples > 0 && y < rows; ++y) {
      uint8_t* r = dst.data() + size_t(y) * rowBytes;
      if (depth == 16) UndoPredictor16<1, true>(r, samples);
      else UndoPredictor8<1>(r, samples);
    }
  }
  return dst;
}

// Decodes one layer channel at the stream's position into `bmp` (allocated on first use).
void ReadLayerChannel(TPSDReaderContext& c, TIEBitmap& bmp, TIEPixelFormat pf, int w, int h, int target,
                      int64_t end) {
  TPsdIn& in = c.Stream;
  int compression = in.U16();
  if (compression > 3) return;  // unknown: skipped by its recorded length
  // Masks are one byte per pixel (the high byte at depth 16) in any document.
  const int depth = pf == ie8g && c.Depth() != 16 ? 8 : c.Depth();
  const size_t rowBytes = PsdRowBytes(w, depth);
  std::unique_ptr<TPsdRowReader> rows;
  std::vector<uint8_t> inflated;
  if (compression <= 1)
    rows = std::make_unique<TPsdRowReader>(in, compression, h, rowBytes, c.Psb(), end);
  else
    inflated = InflateChannel(in, compression, h, rowBytes, depth, end);
  if (bmp.IsEmpty()) bmp.Allocate(w, h, pf);
  if (pf == ie8p) ApplyPalette(c, bmp);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = rows ? rows->Next() : inflated.data() + size_t(y) * rowBytes;
    if (pf == ie8g && depth == 16) {  // a mask of a 16-bit document: high bytes
      uint8_t* d = bmp.ScanLine(y);
      for (int x = 0; x < w; ++x) d[x] = row[size_t(x) * 2];
    } else {
      PutRow(bmp, c.Depth(), c.Mode(), target, y, row);
    }
    c.Step();
  }
  if (pf == ie8p && target == 0) ApplyTransparencyIndex(c, bmp);
}

void ReadLayers(TPSDReaderContext& c, int count, int64_t end) {
  TPsdIn& in = c.Stream;
  std::vector<TPSDLayerRecord> records;
  records.reserve(size_t(std::min(count, 4096)));
  for (int i = 0; i < count; ++i) records.push_back(ReadLayerRecord(c, end));

  const std::string& select = c.IOParams.PSD_SelectLayer;
  int64_t total = 0;
  for (const auto& r : records) {
    int64_t t = int64_t(std::max(r.Height(), r.MaskHeight())) * int64_t(r.channels.size());
    if (!select.empty() && r.name == select) {
      total = t;
      break;
    }
    total += t;
  }
  c.XProgress.val = 0;
  c.XProgress.tot = int(std::min<int64_t>(total, INT32_MAX));

  const TIEPixelFormat pf = PsdPixelFormat(c.Depth(), c.Mode());
  TIELayerList out;
  for (const auto& r : records) {
    auto layer = std::make_unique<TIELayer>();
    layer->PosX = r.left;
    layer->PosY = r.top;
    layer->Opacity = r.opacity / 255.0;
    layer->Name = r.name;
    layer->Visible = (r.flags & 2) == 0;
    layer->Cropped = r.clipping == 0;
    std::unique_ptr<TIELayer> mask;
    const bool skip = !select.empty() && r.name != select;
    for (const auto& ch : r.channels) {
      const int64_t start = in.Pos();
      if (ch.length > end - start) throw EPsdDamaged{};
      const int64_t chEnd = start + ch.length;
      if (!skip && ch.length >= 2) {
        if (ch.id == -2) {
          if (r.MaskWidth() > 0 && r.MaskHeight() > 0) {
            if (!mask) {
              mask = std::make_unique<TIELayer>();
              mask->IsMask = true;
              mask->Visible = false;
              mask->PosX = r.mleft;
              mask->PosY = r.mtop;
            }
            ReadLayerChannel(c, mask->Bitmap, ie8g, r.MaskWidth(), r.MaskHeight(), 0, chEnd);
          }
        } else {
          int target = TargetChannel(ch.id, c.Mode(), true, false);
          if (target != -2 && pf != ienull && r.Width() > 0 && r.Height() > 0)
            ReadLayerChannel(c, layer->Bitmap, pf, r.Width(), r.Height(), target, chEnd);
        }
      }
      // Every channel ends where its recorded length says, whatever was decoded.
      in.Seek(chEnd);
    }
    // A layer with no pixels (an empty layer, a group marker) stays in the document, so that a
    // save writes it back; one whose pixels were skipped or cannot be decoded goes.
    layer->GroupMark = r.groupMark;
    const bool noPixels = r.Width() <= 0 || r.Height() <= 0;
    if (skip || (layer->Bitmap.IsEmpty() && !(noPixels && pf != ienull))) continue;
    out.push_back(std::move(layer));
    if (mask && !mask->Bitmap.IsEmpty()) out.push_back(std::move(mask));
  }
  for (auto& l : out) c.layers->push_back(std::move(l));
}

void ReadLayerAndMaskInfo(TPSDReaderContext& c) {
  TPsdIn& in = c.Stream;
  const int64_t len = in.Length(c.Psb(), in.Size());
  const int64_t end = in.Pos() + len;
  if (len > 0) {
    const int64_t infoLen = in.Length(c.Psb(), end);
    const int64_t infoEnd = in.Pos() + infoLen;
    if (infoLen >= 2) {
      int16_t count = int16_t(in.U16());
      c.mergedAlpha = count < 0;
      int n = count < 0 ? -int(count) : count;
      c.layerCount = n;
      if (c.layers && (n <= 1 || c.LoadLayers)) {
        ReadLayers(c, n, infoEnd);
      } else if (!c.layers && c.MergedBitmap && c.mergedAlpha && n == 1 && c.IOParams.PSD_SelectLayer.empty()) {
        c.layers = &c.ownLayers;
        ReadLayers(c, n, infoEnd);
        c.layers = nullptr;
      }
    }
    // The global layer mask info and any further blocks carry nothing used here.
  }
  in.Seek(end);
}

// ---- merged image ----------------------------------------------------------------------------

// The merged image of a document with transparency stores its colours blended over white:
// c = a * colour + (1 - a) * white. Where alpha is partial the blend is divided out again;
// transparent and opaque pixels keep what is stored. CMYK is stored inverted (white is the
// maximum value), so the same rule holds for it.
template <typename T>
void UnmatteRow(T* d, const uint8_t* a, int w, int samples, double white) {
  for (int x = 0; x < w; ++x, d += samples) {
    const int al = a[x];
    if (al == 0 || al == 255) continue;
    const double f = al / 255.0;
    for (int i = 0; i < samples; ++i) {
      const double v = (double(d[i]) - (1.0 - f) * white) / f;
      d[i] = T(std::clamp(v, 0.0, white) + 0.5);
    }
  }
}

// Samples per pixel and whether they are 16-bit, for the layouts whose merged image is matted;
// false for any other pixel format.
bool MattedLayout(TIEPixelFormat pf, int& samples, bool& wide) {
  wide = pf == ie16g || pf == ie48RGB;
  switch (pf) {
    case ie8g: case ie16g: samples = 1; return true;
    case ie24RGB: case ie48RGB: samples = 3; return true;
    case ieCMYK: samples = 4; return true;
    default: return false;
  }
}

void Unmatte(TIEBitmap& bmp) {
  int samples = 0;
  bool wide = false;
  if (!MattedLayout(bmp.PixelFormat(), samples, wide)) return;
  TIEBitmap& alpha = bmp.AlphaChannel();
  for (int y = 0; y < bmp.Height(); ++y) {
    const uint8_t* a = alpha.ScanLine(y);
    if (wide)
      UnmatteRow(reinterpret_cast<uint16_t*>(bmp.ScanLine(y)), a, bmp.Width(), samples, 65535.0);
    else
      UnmatteRow(bmp.ScanLine(y), a, bmp.Width(), samples, 255.0);
  }
}

// A document that is one full-size layer with transparency (as this writer saves an image with
// alpha) holds in that layer the exact pixels whose blend over white the merged image stores.
// When the merged image is that blend (or the plain pixels) everywhere, the layer's pixels are
// taken: dividing the white out again loses colour under low alpha. False, bmp untouched,
// for any other document.
bool TakeWholeLayer(TPSDReaderContext& c, TIEBitmap& bmp) {
  const TIELayer* L = nullptr;
  if (c.layerCount != 1) return false;
  if (!c.ownLayers.empty())
    L = c.ownLayers.front().get();
  else if (c.layers && !c.layers->empty())
    L = c.layers->front().get();
  if (!L || L->IsMask || !L->Visible || L->Opacity < 1.0 || L->PosX != 0 || L->PosY != 0) return false;
  const TIEBitmap& lb = L->Bitmap;
  if (lb.PixelFormat() != bmp.PixelFormat() || lb.Width() != bmp.Width() || lb.Height() != bmp.Height() ||
      !lb.HasAlphaChannel() || !bmp.HasAlphaChannel())
    return false;
  int samples = 0;
  bool wide = false;
  if (!MattedLayout(bmp.PixelFormat(), samples, wide)) return false;
  const double white = wide ? 65535.0 : 255.0;
  const double tol = wide ? 257.0 : 1.0;  // one 8-bit level: other writers round their own way
  bool matted = true, plain = true;
  const TIEBitmap& la = *lb.AlphaChannelPtr();
  const TIEBitmap& ma = bmp.AlphaChannel();
  for (int y = 0; y < bmp.Height() && (matted || plain); ++y) {
    const uint8_t* a = ma.ScanLine(y);
    if (std::memcmp(a, la.ScanLine(y), size_t(bmp.Width())) != 0) return false;
    const uint8_t* m8 = bmp.ScanLine(y);
    const uint8_t* l8 = lb.ScanLine(y);
    for (int x = 0; x < bmp.Width(); ++x) {
      if (a[x] == 0) continue;  // no colour to compare
      const double f = a[x] / 255.0;
      for (int i = 0; i < samples; ++i) {
        const size_t k = size_t(x) * size_t(samples) + size_t(i);
        double m, l;
        if (wide) {
          uint16_t mv, lv;
          std::memcpy(&mv, m8 + 2 * k, 2);
          std::memcpy(&lv, l8 + 2 * k, 2);
          m = mv, l = lv;
        } else {
          m = m8[k], l = l8[k];
        }
        if (std::abs(m - (l * f + (1.0 - f) * white)) > tol) matted = false;
        if (m != l) plain = false;
      }
    }
  }
  if (!matted && !plain) return false;
  const size_t rowBytes = size_t(bmp.Width()) * size_t(samples) * (wide ? 2 : 1);
  for (int y = 0; y < bmp.Height(); ++y) std::memcpy(bmp.ScanLine(y), lb.ScanLine(y), rowBytes);
  return true;
}

void ReadMerged(TPSDReaderContext& c) {
  TPsdIn& in = c.Stream;
  const TPSDHeader& h = c.header;
  const TIEPixelFormat pf = PsdPixelFormat(h.Depth, h.Mode);
  if (pf == ienull) throw EPsdDamaged{};  // a pairing of depth and mode this reader does not decode
  const int w = int(h.Columns), ht = int(h.Rows);
  // Only the channels that are decoded need to be there.
  int used = std::min<int>(h.Channels, ColourChannels(h.Mode) + (c.mergedAlpha ? 1 : 0));
  if (h.Mode == psdBitmap || h.Mode == psdIndexed) used = 1;
  const int64_t tableRows = int64_t(h.Channels) * ht;
  int compression = in.U16();
  if (compression > 1) throw EPsdDamaged{};
  TPsdRowReader rows(in, compression, compression == 1 ? tableRows : int64_t(used) * ht, PsdRowBytes(w, h.Depth),
                     c.Psb(), in.Size());
  TIEBitmap& bmp = *c.MergedBitmap;
  bmp.Allocate(w, ht, pf);
  if (pf == ie8p) ApplyPalette(c, bmp);
  c.XProgress.val = 0;
  c.XProgress.tot = int(std::min<int64_t>(int64_t(used) * ht, INT32_MAX));
  for (int ch = 0; ch < used; ++ch) {
    int target = TargetChannel(ch, h.Mode, false, c.mergedAlpha);
    for (int y = 0; y < ht; ++y) {
      const uint8_t* row = rows.Next();
      if (target != -2) PutRow(bmp, h.Depth, h.Mode, target, y, row);
      c.Step();
    }
  }
  ApplyTransparencyIndex(c, bmp);
  if (c.mergedAlpha && bmp.HasAlphaChannel() && (h.Mode == psdRGB || h.Mode == psdGrayscale || h.Mode == psdCMYK) &&
      !TakeWholeLayer(c, bmp))
    Unmatte(bmp);
}

// ---- colour finishing ------------------------------------------------------------------------

void FinishColours(TPSDReaderContext& c, TIEBitmap& bmp) {
  if (bmp.IsEmpty() || bmp.PixelFormat() == ie1g) return;
  TIOParamsVals& p = c.IOParams;
  if (p.IsNativePixelFormat || bmp.PixelFormat() == ie24RGB) return;
  if (c.hasICC && IEGlobalSettings().EnableCMS && p.HasInputICCProfile() && p.InputICCProfile().IsValid() &&
      !p.InputICCProfile().IsApplied() && p.OutputICCProfile().IsValid() &&
      p.InputICCProfile().ConvertBitmap(bmp, ie24RGB, p.OutputICCProfile()))
    return;
  bmp.ConvertToPixelFormat(ie24RGB);
}

void ReadDocument(TPSDReaderContext& c) {
  TPsdIn& in = c.Stream;
  TIOParamsVals& p = c.IOParams;
  const TPSDHeader& h = c.header;
  const uint32_t maxSide = c.Psb() ? kPsbMaxSide : kPsdMaxSide;
  if (h.Rows == 0 || h.Columns == 0 || h.Rows > maxSide || h.Columns > maxSide) throw EPsdDamaged{};

  p.SetImageCount(1);
  p.Width = p.OriginalWidth = int32_t(h.Columns);
  p.Height = p.OriginalHeight = int32_t(h.Rows);
  p.BitsPerSample = h.Depth;
  p.SamplesPerPixel = h.Channels;
  p.SetDpiX(96);
  p.SetDpiY(96);

  const int64_t cmLen = in.Length(false, in.Size());
  if (cmLen == 768) {
    c.colormap.resize(768);
    in.Read(c.colormap.data(), 768);
  } else {
    in.Skip(cmLen);
  }
  if (h.Mode == psdIndexed) {
    TIEBitmap palette;
    ApplyPalette(c, palette);
    p.SetColorMap(palette.Palette(), 256);
  }

  ReadResources(c);
  ReadLayerAndMaskInfo(c);

  const bool noLayers = !c.LoadLayers || !c.layers ||
                        std::none_of(c.layers->begin(), c.layers->end(),
                                     [](const std::unique_ptr<TIELayer>& l) { return !l->Bitmap.IsEmpty(); });
  if (c.MergedBitmap && noLayers && !(p.GetThumbnail() && c.thumbnailLoaded) && p.PSD_SelectLayer.empty())
    ReadMerged(c);

  if (c.layers)
    for (auto& l : *c.layers)
      if (!l->IsMask) FinishColours(c, l->Bitmap);
  if (c.MergedBitmap && !c.thumbnailLoaded) FinishColours(c, *c.MergedBitmap);
}

}  // namespace

bool IsPsdStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  TPSDHeader h;
  bool ok = ReadHeader(Stream, h) && ValidHeader(h);
  Stream.SetPosition(pos);
  return ok;
}

void DecodePsdStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TIELayerList* Layers,
                     bool LoadLayers, TProgressRec& Progress) {
  if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, 0);
  TPSDReaderContext c(Stream, IOParams, Progress);
  c.layers = Layers;
  c.LoadLayers = LoadLayers;
  c.MergedBitmap = Bitmap;
  if (!ReadHeader(Stream, c.header) || !ValidHeader(c.header)) {
    Progress.Aborting = true;
    return;
  }
  // Layers join the caller's list only once the whole document has been read.
  TIELayerList layers;
  if (Layers) c.layers = &layers;
  try {
    ReadDocument(c);
  } catch (...) {  // damaged data, short reads, refused allocations
    Progress.Aborting = true;
    return;
  }
  if (Layers)
    for (auto& l : layers) Layers->push_back(std::move(l));
}
