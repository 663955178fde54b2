// Portable bitmap, grey map and pixel map files: P1-P3 (text) and P4-P6 (binary).
#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "formats/pnm/pnm.h"
#include "formats/pnm/pnm_io.h"
#include "imageio/metadata/icc.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/colouruse.h"
#include "platform/plausible.h"
#include "platform/settings.h"
#include "platform/streams.h"

using pnmio::TByteReader;
using pnmio::TByteWriter;
using pnmio::TPercent;

namespace {

// The content test reads no further than this: it runs on every file that nothing earlier
// recognised, and a long run of bytes that are not header characters would otherwise be
// scanned to the end.
constexpr int64_t kProbeLimit = 65536;

bool IsAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= ' ') ++b;
  while (e > b && uint8_t(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// One header token; reads at most `limit` bytes from where it starts (negative: no limit).
void NextToken(TByteReader& r, std::string& tok, int64_t limit = -1) {
  tok.clear();
  const int64_t end = limit < 0 ? INT64_MAX : r.Position() + limit;
  int c;
  while ((c = r.Get()) >= 0) {
    // A sign starts a token too: "-1" is no number, not a 1 with a stray byte before it.
    if (IsAlnum(c) || c == '#' || c == '-' || c == '+') break;
    if (r.Position() >= end) return;
  }
  if (c < 0) return;
  if (c == '#') {
    std::string text;
    while ((c = r.Get()) >= 0 && c != '\n' && c != '\r' && r.Position() < end) text.push_back(char(c));
    tok = "#" + Trim(text);
    return;
  }
  tok.push_back(char(c));
  while ((c = r.Get()) >= 0 && IsAlnum(c)) tok.push_back(char(c));
}

// A decimal token; -1 when it is not a number, saturated at INT32_MAX.
int64_t TokenNumber(const std::string& t) {
  if (t.empty()) return -1;
  int64_t v = 0;
  for (char ch : t) {
    if (!IsDigit(ch)) return -1;
    v = std::min<int64_t>(v * 10 + (ch - '0'), INT32_MAX);
  }
  return v;
}

// The next sample of a text raster: its value (a token that is not a number gives 0), or -1
// at the end of the data.
int64_t NextTextSample(TByteReader& r, std::string& tok) {
  NextToken(r, tok);
  if (tok.empty()) return -1;
  const int64_t v = TokenNumber(tok);
  return v < 0 ? 0 : v;
}

struct THeader {
  int magic = 0;  // 1..6, 0 unknown
  int64_t width = -1, height = -1, maxval = -1;
};

void ReadHeader(TByteReader& r, THeader& h, std::vector<std::string>& comments) {
  std::string tok;
  int field = 0;  // 0 magic, 1 width, 2 height, 3 maxval
  while (r.Position() < r.Size()) {
    NextToken(r, tok);
    if (tok.empty()) break;
    if (tok[0] == '#') {
      comments.push_back(tok.substr(1));
      continue;
    }
    if (field == 0) {
      if (tok.size() == 2 && tok[0] == 'P' && tok[1] >= '1' && tok[1] <= '6') h.magic = tok[1] - '0';
      if (h.magic == 1 || h.magic == 4) h.maxval = 1;
    } else if (field == 1) {
      h.width = TokenNumber(tok);
    } else if (field == 2) {
      h.height = TokenNumber(tok);
      if (h.magic == 1 || h.magic == 4) break;
    } else {
      h.maxval = TokenNumber(tok);
      break;
    }
    ++field;
  }
}

inline uint8_t Scale8(int64_t v, int64_t maxval) { return uint8_t(std::min(v, maxval) * 255 / maxval); }
inline uint16_t Scale16(int64_t v, int64_t maxval) { return uint16_t(std::min(v, maxval) * 65535 / maxval); }

bool Stop(TProgressRec& p) { return p.Aborting; }

void DecodeP1(TByteReader& r, TIEBitmap& b, TPercent& pc, TProgressRec& p) {
  const int w = b.Width(), h = b.Height();
  for (int y = 0; y < h && !Stop(p); ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < w;) {
      const int c = r.Get();
      if (c < 0) {
        p.Aborting = true;
        return;
      }
      if (c == '0') row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      if (c == '0' || c == '1') ++x;
    }
    if (y + 1 < h) pc.Rows(y + 1, h);
  }
}

void DecodeTextRgb(TByteReader& r, TIEBitmap& b, int64_t maxval, int samples, TPercent& pc, TProgressRec& p) {
  const int w = b.Width(), h = b.Height();
  std::string tok;
  for (int y = 0; y < h && !Stop(p); ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < w; ++x, row += 3) {
      int64_t v[3];
      for (int k = 0; k < samples; ++k) {
        v[k] = NextTextSample(r, tok);
        if (v[k] < 0) {
          p.Aborting = true;
          return;
        }
      }
      if (samples == 1) {
        row[0] = row[1] = row[2] = Scale8(v[0], maxval);
      } else {
        row[2] = Scale8(v[0], maxval);
        row[1] = Scale8(v[1], maxval);
        row[0] = Scale8(v[2], maxval);
      }
    }
    pc.Rows(y + 1, h);
  }
}

// P4, P5 and P6: one stored row at a time into the bitmap's pixel format.
void DecodeBinary(TByteReader& r, TIEBitmap& b, int magic, int64_t maxval, TPercent& pc, TProgressRec& p) {
  const int w = b.Width(), h = b.Height();
  const int samples = magic == 6 ? 3 : 1;
  const int bytes = maxval > 255 ? 2 : 1;
  const size_t stored = magic == 4 ? size_t(w + 7) / 8 : size_t(w) * samples * bytes;
  std::vector<uint8_t> buf(stored);
  const TIEPixelFormat pf = b.PixelFormat();
  const bool scale = maxval < 255;
  uint8_t lut[256];
  for (int i = 0; i < 256; ++i) lut[i] = scale && i <= maxval ? Scale8(i, maxval) : uint8_t(scale ? 255 : i);
  for (int y = 0; y < h && !Stop(p); ++y) {
    if (r.Read(buf.data(), int64_t(stored)) != int64_t(stored)) {
      p.Aborting = true;
      return;
    }
    uint8_t* row = b.ScanLine(y);
    const uint8_t* s = buf.data();
    if (magic == 4) {
      for (size_t i = 0; i < stored; ++i) row[i] = uint8_t(~s[i]);
    } else if (bytes == 1) {
      if (samples == 1) {
        for (int x = 0; x < w; ++x, row += 3) row[0] = row[1] = row[2] = lut[s[x]];
      } else if (!scale) {
        for (int x = 0; x < w; ++x, row += 3, s += 3) {
          row[0] = s[2];
          row[1] = s[1];
          row[2] = s[0];
        }
      } else {
        for (int x = 0; x < w; ++x, row += 3, s += 3) {
          row[0] = lut[s[2]];
          row[1] = lut[s[1]];
          row[2] = lut[s[0]];
        }
      }
    } else {
      auto sample = [&](size_t i) { return int64_t(s[2 * i]) << 8 | s[2 * i + 1]; };
      if (pf == ie16g) {
        uint16_t* o = reinterpret_cast<uint16_t*>(row);
        for (int x = 0; x < w; ++x) o[x] = Scale16(sample(size_t(x)), maxval);
      } else if (pf == ie48RGB) {
        uint16_t* o = reinterpret_cast<uint16_t*>(row);
        for (size_t i = 0; i < size_t(w) * 3; ++i) o[i] = Scale16(sample(i), maxval);
      } else if (samples == 1) {
        for (int x = 0; x < w; ++x, row += 3) row[0] = row[1] = row[2] = Scale8(sample(size_t(x)), maxval);
      } else {
        for (int x = 0; x < w; ++x, row += 3) {
          row[2] = Scale8(sample(size_t(x) * 3), maxval);
          row[1] = Scale8(sample(size_t(x) * 3 + 1), maxval);
          row[0] = Scale8(sample(size_t(x) * 3 + 2), maxval);
        }
      }
    }
    pc.Rows(y + 1, h);
  }
}

}  // namespace

void ReadPxmToken(TStream& Stream, std::string& Token) {
  TByteReader r(Stream, 4096);
  NextToken(r, Token);
}

bool IsPxmStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  bool ok = false;
  {
    TByteReader r(Stream, 4096);
    std::string tok;
    int magic = 0, field = 0;
    int64_t w = -1, h = -1;
    for (int n = 0; n < 501 && r.Position() - start < kProbeLimit; ++n) {
      NextToken(r, tok, kProbeLimit - (r.Position() - start));
      if (tok.empty()) break;
      if (tok[0] == '#') continue;
      if (field == 0) {
        if (tok.size() != 2 || tok[0] != 'P' || tok[1] < '1' || tok[1] > '6') break;
        magic = tok[1] - '0';
      } else if (field == 1) {
        w = TokenNumber(tok);
      } else if (field == 2) {
        h = TokenNumber(tok);
        if (magic == 1 || magic == 4) break;
      } else {
        break;
      }
      ++field;
    }
    ok = magic != 0 && w > 0 && h > 0;
  }
  Stream.SetPosition(start);
  return ok;
}

void DecodePxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                     bool Preview) {
  Params.PXM_Comments.clear();
  TByteReader r(Stream);
  THeader h;
  ReadHeader(r, h, Params.PXM_Comments);
  if (h.width <= 0 || h.height <= 0 || h.magic == 0 || h.maxval < 1 || h.maxval > 65535) {
    Progress.Aborting = true;
    return;
  }
  Params.FreeColorMap();
  Params.Width = Params.OriginalWidth = int32_t(h.width);
  Params.Height = Params.OriginalHeight = int32_t(h.height);
  Params.SetDpiX(IEGlobalSettings().DefaultDPIX);
  Params.SetDpiY(IEGlobalSettings().DefaultDPIY);
  const bool wide = h.maxval > 255;
  TIEPixelFormat pf = ie24RGB;
  switch (h.magic) {
    case 1:
    case 4:
      Params.BitsPerSample = Params.SamplesPerPixel = 1;
      pf = ie1g;
      break;
    case 2:
    case 5:
      Params.BitsPerSample = h.magic == 5 && wide ? 16 : 8;
      Params.SamplesPerPixel = 1;
      if (h.magic == 5 && wide && Params.IsNativePixelFormat) pf = ie16g;
      break;
    default:
      Params.BitsPerSample = h.magic == 6 && wide ? 16 : 8;
      Params.SamplesPerPixel = 3;
      if (h.magic == 6 && wide && Params.IsNativePixelFormat) pf = ie48RGB;
      break;
  }
  if (Preview) return;

  // The header's size must fit what the stream holds before anything is allocated: a binary
  // raster has a fixed size, a text raster at least one character per sample. Each side is below
  // 2^31, so one row's bytes fit 64 bits; the row count is compared by division, never multiplied.
  const uint64_t w = uint64_t(h.width), rows = uint64_t(h.height);
  const uint64_t rowBytes = h.magic == 4   ? (w + 7) / 8
                            : h.magic == 5 ? w * (wide ? 2 : 1)
                            : h.magic == 6 ? w * 3 * (wide ? 2 : 1)
                            : h.magic == 3 ? w * 3
                                           : w;
  const uint64_t remaining = uint64_t(std::max<int64_t>(0, r.Remaining()));
  if (rowBytes == 0 || rows > remaining / rowBytes || !Bitmap.TryAllocate(int(h.width), int(h.height), pf)) {
    // A large image its data cannot hold is a bomb; a small one was cut short.
    if (w * rows > kIESmallImagePixels) IEReportTooLarge(w, rows, remaining);
    Progress.Aborting = true;
    return;
  }
  TPercent pc(Progress);
  switch (h.magic) {
    case 1: DecodeP1(r, Bitmap, pc, Progress); break;
    case 2: DecodeTextRgb(r, Bitmap, h.maxval, 1, pc, Progress); break;
    case 3: DecodeTextRgb(r, Bitmap, h.maxval, 3, pc, Progress); break;
    default: DecodeBinary(r, Bitmap, h.magic, h.maxval, pc, Progress); break;
  }
}

void EncodePxmStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  if (Bitmap.IsEmpty()) {
    Progress.Aborting = true;
    return;
  }
  // The form follows the record where it asks for one, else the pixel format; pixels of any
  // other format go through a converted copy, never as rows of the wrong size. A record that
  // says 8 x 1 because the image came from a palette keeps its colours; 16-bit grey stays
  // 16-bit grey.
  enum { kP4, kP5, kP5Wide16, kP5Wide24, kP6Wide24, kP6Wide48, kP6 } form;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  // One bit is P4 only for black-and-white content (or more colours than two, reduced as asked);
  // grey content of any depth is P5.
  const int bps = Params.BitsPerSample, spp = Params.SamplesPerPixel;
  TIEColourUse use;
  if (spp == 1 && pf != ie1g && pf != ie8g && pf != ie16g) use = IEColourUse(Bitmap);
  if (pf == ie1g || (bps == 1 && spp == 1 && use.BilevelHolds())) form = kP4;
  else if (pf == ie16g) form = kP5Wide16;
  else if (bps == 16 && spp == 1 && pf == ie24RGB && use.Grey) form = kP5Wide24;
  else if (pf == ie48RGB && bps != 8) form = kP6Wide48;
  else if ((spp == 1 && use.Grey) || pf == ie8g) form = kP5;
  else if (bps == 16 && spp == 3 && pf != ie48RGB) form = kP6Wide24;
  else if (pf == ie48RGB) form = kP6Wide48;
  else form = kP6;
  const TIEPixelFormat want = form == kP4 ? ie1g : form == kP6Wide48 ? ie48RGB : form == kP5Wide16 ? ie16g : ie24RGB;
  TIEBitmap copy;
  const TIEBitmap* src = &Bitmap;
  if (pf != want) {
    CopyAndConvertFormat(Bitmap, copy, want);
    src = &copy;
  }

  const bool grey = form == kP5 || form == kP5Wide16 || form == kP5Wide24;
  const char* magic = form == kP4 ? "P4" : grey ? "P5" : "P6";
  std::string head = std::string(magic) + " ";
  for (const std::string& line : Params.PXM_Comments) {
    std::string text = line;
    // A line break inside a comment would end the comment early and spoil the header.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    head += "\n# " + text + "\n";
  }
  const int w = src->Width(), h = src->Height();
  head += std::to_string(w) + " " + std::to_string(h);
  if (form != kP4) head += form == kP5 || form == kP6 ? " 255" : " 65535";
  head += "\n";

  TByteWriter out(Stream, Progress.Aborting);
  out.Write(head);
  TPercent pc(Progress);
  std::vector<uint8_t> buf;
  for (int y = 0; y < h && !Progress.Aborting; ++y) {
    const uint8_t* s = src->ScanLine(y);
    switch (form) {
      case kP4: {
        const size_t n = size_t(w + 7) / 8;
        buf.resize(n);
        for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(~s[i]);
        if (w % 8) buf[n - 1] &= uint8_t(0xFF << (8 - w % 8));  // padding bits stay 0
        break;
      }
      case kP5:
        buf.resize(size_t(w));
        DefaultConvertColor(s, iecmsBGR, buf.data(), iecmsGray8, w, &Params);
        break;
      case kP5Wide16: {
        buf.resize(size_t(w) * 2);
        const uint16_t* v = reinterpret_cast<const uint16_t*>(s);
        for (int x = 0; x < w; ++x) {
          buf[2 * size_t(x)] = uint8_t(v[x] >> 8);
          buf[2 * size_t(x) + 1] = uint8_t(v[x]);
        }
        break;
      }
      case kP5Wide24:
        buf.resize(size_t(w) * 2);
        DefaultConvertColor(s, iecmsBGR, buf.data() + w, iecmsGray8, w, &Params);
        for (int x = 0; x < w; ++x) buf[2 * size_t(x)] = buf[2 * size_t(x) + 1] = buf[size_t(w + x)];
        break;
      case kP6Wide24:
        buf.resize(size_t(w) * 6);
        for (int x = 0; x < w; ++x, s += 3) {
          uint8_t* o = buf.data() + size_t(x) * 6;
          o[0] = o[1] = s[2];
          o[2] = o[3] = s[1];
          o[4] = o[5] = s[0];
        }
        break;
      case kP6Wide48: {
        buf.resize(size_t(w) * 6);
        const uint16_t* v = reinterpret_cast<const uint16_t*>(s);
        for (size_t i = 0; i < size_t(w) * 3; ++i) {
          buf[2 * i] = uint8_t(v[i] >> 8);
          buf[2 * i + 1] = uint8_t(v[i]);
        }
        break;
      }
      case kP6:
        buf.resize(size_t(w) * 3);
        CopySwapping3(s, buf.data(), size_t(w));
        break;
    }
    out.Write(buf.data(), buf.size());
    pc.Rows(y + 1, h);
  }
  out.Flush();
}
