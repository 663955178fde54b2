// The Targa reader and content test.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/targa/targa.h"
#include "formats/targa/targa_io.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "platform/textutil.h"

using namespace targa;

namespace {

// Read-ahead over the stream: run-length data are read a few bytes at a time.
class TTgaInput {
public:
  // The buffer holds no more than the stream has left, and is not cleared: every byte handed out
  // has been read into it first.
  explicit TTgaInput(TStream& s) : s_(s), base_(s.Position()) {
    cap_ = size_t(std::clamp<int64_t>(s.Size() - base_, 64, 65536));
    buf_.reset(new uint8_t[cap_]);
  }
  // False when the stream ends first (the bytes that were there are copied).
  bool Read(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (pos_ == len_) {
        if (n >= cap_) {
          s_.SetPosition(base_ + int64_t(len_));
          const int64_t got = s_.Read(dst, int64_t(n));
          base_ += int64_t(len_) + std::max<int64_t>(got, 0);
          pos_ = len_ = 0;
          return got == int64_t(n);
        }
        base_ += int64_t(len_);
        pos_ = len_ = 0;
        s_.SetPosition(base_);
        const int64_t got = s_.Read(buf_.get(), int64_t(cap_));
        if (got <= 0) return false;
        len_ = size_t(got);
      }
      const size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.get() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }
  int64_t Position() const { return base_ + int64_t(pos_); }
  int Get() {
    uint8_t b;
    return Read(&b, 1) ? b : -1;
  }

private:
  TStream& s_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  int64_t base_;
  size_t pos_ = 0, len_ = 0;
};

bool ValidType(int t) { return (t >= 1 && t <= 3) || (t >= 9 && t <= 11); }

// Text fields of the file end at their first zero byte.
std::string TextField(const uint8_t* p, size_t n) {
  const void* z = std::memchr(p, 0, n);
  return std::string(reinterpret_cast<const char*>(p), z ? size_t(static_cast<const uint8_t*>(z) - p) : n);
}

void ReadExtensionArea(TStream& s, int64_t start, TIOParamsVals& p) {
  const int64_t size = s.Size();
  if (size - start < kHeaderSize + kFooterSize) return;
  uint8_t foot[kFooterSize];
  s.SetPosition(size - kFooterSize);
  if (s.Read(foot, kFooterSize) != kFooterSize || std::memcmp(foot + 8, kSignature, 18) != 0) return;
  const int64_t ext = LoadLE32(foot);
  if (ext < kHeaderSize || start + ext + kExtSize > size) return;
  uint8_t e[kExtSize];
  s.SetPosition(start + ext);
  if (s.Read(e, kExtSize) != kExtSize) return;
  p.TGA_Author = TextField(e + kExtAuthor, kTextField);
  const int mo = LoadLE16(e + kExtDate), d = LoadLE16(e + kExtDate + 2), y = LoadLE16(e + kExtDate + 4);
  const int hh = LoadLE16(e + kExtDate + 6), mi = LoadLE16(e + kExtDate + 8), ss = LoadLE16(e + kExtDate + 10);
  TDateTime t;
  if (mo && d && y && y < 2500 && mo < 13 && d < 32 && hh < 24 && mi < 60 && ss < 60 &&
      TryEncodeDateTime(y, mo, d, hh, mi, ss, 0, t))
    p.TGA_Date = t;
  p.TGA_ImageName = TextField(e + kExtJob, kTextField);
  p.TGA_Background.r = e[kExtKey + 1];
  p.TGA_Background.g = e[kExtKey + 2];
  p.TGA_Background.b = e[kExtKey + 3];
  const int an = LoadLE16(e + kExtAspect), ad = LoadLE16(e + kExtAspect + 2);
  if (an && ad) p.TGA_AspectRatio = double(an) / ad;
  const int gn = LoadLE16(e + kExtGamma), gd = LoadLE16(e + kExtGamma + 2);
  if (gn && gd) p.TGA_Gamma = double(gn) / gd;
}

struct TContext {
  TRGB palette[256];
  uint8_t palAlpha[256];
  bool mapAlpha = false;
  int unitBytes = 0;     // bytes of one pixel (of 8 pixels for depth 1)
  int units = 0;         // pixels (or bytes, depth 1) per row
  int runLeft = 0;       // run-length state carried between rows
  bool runRepeat = false;
  uint8_t runValue[4] = {};
};

// Decodes one row of stored pixels into raw (units x unitBytes); false when the data end.
bool ReadRow(TTgaInput& in, TContext& c, bool rle, uint8_t* raw) {
  if (!rle) return in.Read(raw, size_t(c.units) * c.unitBytes);
  int filled = 0;
  while (filled < c.units) {
    if (c.runLeft == 0) {
      const int h = in.Get();
      if (h < 0) return false;
      c.runLeft = (h & 0x7F) + 1;
      c.runRepeat = (h & 0x80) != 0;
      if (c.runRepeat && !in.Read(c.runValue, size_t(c.unitBytes))) return false;
    }
    const int take = std::min(c.runLeft, c.units - filled);
    uint8_t* d = raw + size_t(filled) * c.unitBytes;
    if (c.runRepeat) {
      for (int i = 0; i < take; ++i, d += c.unitBytes) std::memcpy(d, c.runValue, size_t(c.unitBytes));
    } else if (!in.Read(d, size_t(take) * c.unitBytes)) {
      return false;
    }
    c.runLeft -= take;
    filled += take;
  }
  return true;
}

inline void From555(uint16_t v, uint8_t* bgr) {
  bgr[2] = uint8_t(((v >> 10) & 31) * 8);
  bgr[1] = uint8_t(((v >> 5) & 31) * 8);
  bgr[0] = uint8_t((v & 31) * 8);
}

// Reads the colour map; false on an entry size that cannot be decoded or a short stream.
bool ReadColorMap(TTgaInput& in, const THeader& h, TContext& c) {
  if (h.mapLength == 0) return true;
  const int eb = h.mapEntrySize == 15 ? 2 : h.mapEntrySize / 8;
  if (h.mapEntrySize != 15 && h.mapEntrySize != 16 && h.mapEntrySize != 24 && h.mapEntrySize != 32) return false;
  std::vector<uint8_t> map(size_t(h.mapLength) * eb);
  if (!in.Read(map.data(), map.size())) return false;
  // Only indexes a byte can hold are kept; the rest of a longer map is skipped.
  for (int i = 0; i < h.mapLength && h.mapFirst + i < 256; ++i) {
    const uint8_t* e = map.data() + size_t(i) * eb;
    TRGB& t = c.palette[h.mapFirst + i];
    if (eb == 2) {
      uint8_t bgr[3];
      From555(LoadLE16(e), bgr);
      t = TRGB{bgr[0], bgr[1], bgr[2]};
    } else {
      t = TRGB{e[0], e[1], e[2]};
      if (eb == 4) c.palAlpha[h.mapFirst + i] = e[3];
    }
  }
  c.mapAlpha = eb == 4;
  return true;
}

}  // namespace

bool IsTgaStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  uint8_t b[kHeaderSize];
  const bool got = Stream.Read(b, kHeaderSize) == kHeaderSize;
  Stream.SetPosition(start);
  if (!got) return false;
  const THeader h = ParseHeader(b);
  const int d = h.depth;
  return ValidType(h.imageType) && (d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32) && h.mapType < 2 &&
         h.width != 0 && h.height != 0;
}

void DecodeTgaStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview, std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha) {
  const int64_t start = Stream.Position();
  TIOParamsVals& p = IOParams;
  p.TGA_Author.clear();
  p.TGA_ImageName.clear();
  p.TGA_Date = std::floor(NowDateTime());
  p.TGA_Background = TRGB{};
  p.TGA_AspectRatio = 1;
  p.TGA_Gamma = 2.2;
  ReadExtensionArea(Stream, start, p);
  Stream.SetPosition(start);

  TTgaInput in(Stream);
  uint8_t hb[kHeaderSize];
  if (!in.Read(hb, kHeaderSize)) {
    Progress.Aborting = true;
    return;
  }
  const THeader h = ParseHeader(hb);
  p.TGA_XPos = h.xOrigin;
  p.TGA_YPos = h.yOrigin;
  const int depth = h.depth;
  const bool grey = h.imageType == 3 || h.imageType == 11;
  // 4-bit pixels are no Targa depth: refused rather than left undecoded. 15 is 16 without
  // its unused top bit.
  if (!ValidType(h.imageType) || h.mapType > 1 || h.width == 0 || h.height == 0 ||
      !(depth == 1 || depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32) ||
      (depth == 1 && !grey) || (h.imageType % 8 == 1 && depth != 8)) {
    Progress.Aborting = true;
    return;
  }
  std::string id(h.idLength, '\0');
  if (!in.Read(reinterpret_cast<uint8_t*>(id.data()), id.size())) {
    Progress.Aborting = true;
    return;
  }
  p.TGA_Descriptor = TextField(reinterpret_cast<const uint8_t*>(id.data()), id.size());

  auto c = std::make_unique<TContext>();
  std::fill(std::begin(c->palAlpha), std::end(c->palAlpha), uint8_t(255));
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 8; ++k)
      for (int l = 0; l < 4; ++l)
        c->palette[j * 32 + k * 4 + l] = TRGB{uint8_t(l * 64 + 60), uint8_t(k * 32 + 28), uint8_t(j * 32 + 28)};
  p.FreeColorMap();
  if (h.mapType == 1) {
    if (!ReadColorMap(in, h, *c)) {
      Progress.Aborting = true;
      return;
    }
    p.SetColorMap(c->palette, std::min<int>(h.mapLength, 256));
    p.TGA_GrayLevel = false;
  }
  if (grey || h.mapType == 0) {
    if (depth == 1) {
      c->palette[0] = TRGB{0, 0, 0};
      c->palette[1] = TRGB{255, 255, 255};
    } else {
      // A grey image's pixels are levels, whatever map a writer may have put before them.
      for (int i = 0; i < 256; ++i) c->palette[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      std::fill(std::begin(c->palAlpha), std::end(c->palAlpha), uint8_t(255));
      c->mapAlpha = false;
      p.TGA_GrayLevel = true;
    }
  }
  const bool rle = h.imageType >= 9;
  p.TGA_Compressed = rle;
  p.Width = p.OriginalWidth = h.width;
  p.Height = p.OriginalHeight = h.height;
  p.SetDpiX(IEGlobalSettings().DefaultDPIX);
  p.SetDpiY(IEGlobalSettings().DefaultDPIY);
  p.SetImageCount(1);
  // 16-bit grey pixels are a level and an alpha byte.
  const bool greyAlpha = grey && depth == 16;
  switch (depth) {
    case 1: p.BitsPerSample = 1; p.SamplesPerPixel = 1; break;
    case 8: p.BitsPerSample = 8; p.SamplesPerPixel = 1; break;
    case 15: case 16:
      p.BitsPerSample = greyAlpha ? 8 : 5;
      p.SamplesPerPixel = greyAlpha ? 2 : 3;
      break;
    case 24: p.BitsPerSample = 8; p.SamplesPerPixel = 3; break;
    default: p.BitsPerSample = 8; p.SamplesPerPixel = 4; break;
  }
  if (Preview) return;

  const int w = h.width, ht = h.height;
  c->unitBytes = depth == 1 ? 1 : (depth + 7) / 8;
  c->units = depth == 1 ? (w + 7) / 8 : w;
  // The stream must be able to hold the pixels before they are allocated: every stored byte
  // gives at most 128 pixels of run-length data.
  const int64_t rowBytes = int64_t(c->units) * c->unitBytes;
  const int64_t left = Stream.Size() - in.Position();
  if ((rle ? (rowBytes * ht + 127) / 128 : rowBytes * ht) > left ||
      !Bitmap.TryAllocateUninitialized(w, ht, depth == 1 ? ie1g : ie24RGB)) {
    Progress.Aborting = true;
    return;
  }
  const bool alpha = !IgnoreAlpha && (depth == 32 || greyAlpha || (c->mapAlpha && depth == 8));
  if (alpha) {
    if (!AlphaMask) AlphaMask = std::make_unique<TIEMask>();
    AlphaMask->Allocate(w, ht, 255);
  }
  const bool topDown = (h.descriptor & 0x20) != 0;
  const bool rightToLeft = (h.descriptor & 0x10) != 0;
  std::vector<uint8_t> raw(static_cast<size_t>(rowBytes));
  std::vector<uint8_t> arow(size_t(w), 255);
  int lastPer = -1;
  int r = 0;  // rows done
  for (; r < ht && !Progress.Aborting; ++r) {
    if (!ReadRow(in, *c, rle, raw.data())) {
      Progress.Aborting = true;
      break;
    }
    const int y = topDown ? r : ht - 1 - r;
    uint8_t* row = Bitmap.ScanLine(y);
    const uint8_t* s = raw.data();
    if (depth == 1) {
      std::memcpy(row, s, size_t(rowBytes));
    } else if (depth == 8) {
      for (int x = 0; x < w; ++x, row += 3) {
        const TRGB& t = c->palette[s[x]];
        row[0] = t.b;
        row[1] = t.g;
        row[2] = t.r;
        arow[size_t(x)] = c->palAlpha[s[x]];
      }
    } else if (greyAlpha) {
      for (int x = 0; x < w; ++x, row += 3, s += 2) {
        row[0] = row[1] = row[2] = s[0];
        arow[size_t(x)] = s[1];
      }
    } else if (depth <= 16) {
      for (int x = 0; x < w; ++x, row += 3, s += 2) From555(LoadLE16(s), row);
    } else if (depth == 24) {
      std::memcpy(row, s, size_t(w) * 3);
    } else {
      for (int x = 0; x < w; ++x, row += 3, s += 4) {
        row[0] = s[0];
        row[1] = s[1];
        row[2] = s[2];
        arow[size_t(x)] = s[3];
      }
    }
    if (rightToLeft) {
      row = Bitmap.ScanLine(y);
      if (depth == 1) {
        // Mirror the bits of the row, then move the padding to the end.
        std::vector<uint8_t> tmp(static_cast<size_t>(rowBytes));
        for (int x = 0; x < w; ++x)
          if (row[x >> 3] & (0x80 >> (x & 7))) tmp[size_t(w - 1 - x) >> 3] |= uint8_t(0x80 >> ((w - 1 - x) & 7));
        std::memcpy(row, tmp.data(), tmp.size());
      } else {
        for (int a = 0, b = w - 1; a < b; ++a, --b) std::swap_ranges(row + a * 3, row + a * 3 + 3, row + b * 3);
      }
      std::reverse(arow.begin(), arow.end());
    }
    if (alpha) std::memcpy(AlphaMask->ScanLine(y), arow.data(), size_t(w));
    const int per = int(int64_t(r + 1) * 100 / ht);
    Progress.ReportChanged(per, lastPer);
  }
  // The rows the data did not reach are black (and opaque): the pixels were not cleared before.
  for (; r < ht; ++r) {
    const int y = topDown ? r : ht - 1 - r;
    std::memset(Bitmap.ScanLine(y), 0, size_t(Bitmap.Rowlen()));
  }
  // A mask with no visible pixel is taken for unused alpha bytes.
  if (alpha) {
    bool any = false;
    for (int y = 0; y < ht && !any; ++y) {
      const uint8_t* m = AlphaMask->ScanLine(y);
      any = std::any_of(m, m + w, [](uint8_t v) { return v != 0; });
    }
    if (!any) AlphaMask.reset();
  }
}
