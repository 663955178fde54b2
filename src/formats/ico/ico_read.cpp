// Icon and cursor readers, content tests and image count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/ico/ico.h"
#include "formats/png/png.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/settings.h"

namespace {

// Icon images are small; a header claiming more than this per side is not an icon image.
constexpr int kMaxIconSide = 4096;

// Both helpers read the low byte first: the bytes 'B' (0x42) and 'M' (0x4D) come back as 0x4D42,
// the value DecodeIcoStream tests for.
uint16_t U16(TStream& s) { return ReadOrderedWord(s, false); }
uint32_t U32(TStream& s) { return ReadOrderedDWord(s, false); }

// One 16-byte directory entry. The offset counts from the start of the directory, not of the
// stream, so both readers add their own start position before seeking to an image.
struct DirEntry {
  int width = 0, height = 0;  // bytes as stored (0 = 256)
  int colors = 0, reserved = 0;
  // An icon keeps planes and bits per pixel here, a cursor its hot spot. DecodeCurStream therefore
  // must not fall back on bitsOrHotY for a bit count.
  uint16_t planesOrHotX = 0, bitsOrHotY = 0;
  uint32_t size = 0, offset = 0;
};

DirEntry ReadEntry(TStream& s) {
  DirEntry e;
  uint8_t b[4] = {};
  s.Read(b, 4);
  e.width = b[0], e.height = b[1], e.colors = b[2], e.reserved = b[3];
  e.planesOrHotX = U16(s);
  e.bitsOrHotY = U16(s);
  e.size = U32(s);
  e.offset = U32(s);
  return e;
}

// Smallest number of bits that can index n colours: 16 gives 4, 17 gives 5, 255 gives 8.
int CeilLog2(int n) {
  int b = 0;
  while ((1 << b) < n) ++b;
  return std::max(b, 1);  // one colour still needs one bit
}

// Walks the whole directory without touching the images. An exception while reading counts as "not
// this type", and the position is restored on both paths so that another test can run on the same
// stream.
bool IsIconDir(TStream& s, uint16_t wantType) {
  const int64_t pos = s.Position();
  bool ok = false;
  try {
    // 23 is the 6-byte header, one 16-byte entry and at least one byte of image.
    if (s.Size() - pos >= 23) {
      const uint16_t reserved = U16(s), type = U16(s), count = U16(s);
      ok = reserved == 0 && type == wantType && count != 0;
      for (int i = 0; ok && i < count; ++i) {
        const DirEntry e = ReadEntry(s);
        // Image data may not start inside the part of the directory read so far: the first entry
        // needs an offset of at least 22, the second at least 38.
        ok = e.reserved == 0 && e.size != 0 && int64_t(e.offset) >= s.Position() - pos && s.Position() <= s.Size();
      }
    }
  } catch (...) {
    ok = false;
  }
  s.SetPosition(pos);
  return ok;
}

// Carries what differs between icon and cursor, so that both can share DecodeDib.
struct DibOptions {
  bool cursor = false;
  // Asks for palette images to stay ie8p instead of being expanded to ie24RGB; it has no effect
  // when cursor is set.
  bool native = false;
  TRGB background{255, 255, 255};
  bool strict256 = false;
  // Set when an entry has a width byte other than 0, or for a resource; either way it switches off
  // the strict 256 test.
  bool anyNonZeroWidth = false;
  bool noMask = false;
};

bool IsWhite(TRGB c) { return c == TRGB{255, 255, 255}; }

// Decodes the bitmap whose 40-byte header has been read; the stream is at its colour table.
void DecodeDib(TStream& s, TIEBitmap& bmp, TIOParamsVals& p, bool preview, TProgressRec& pr,
               std::unique_ptr<TIEMask>& mask, const DibOptions& o, int width, int height, int bits) {
  // Rows are padded to 4 bytes: 20 pixels at 4 bits are 80 bits, or 10 bytes, stored as 12. The
  // AND row for the same width takes 4 bytes.
  const int64_t rowlen = ((int64_t(width) * bits + 31) / 32) * 4;
  const int64_t andlen = ((int64_t(width) + 31) / 32) * 4;
  p.FreeColorMap();
  // Kept at 256 entries whatever the depth, because SetPalette below is given 256 and the black
  // and white test reads the first two even when there is no colour table.
  std::vector<TRGB> pal(256);
  if (bits <= 8) {
    const int n = 1 << bits;
    std::vector<uint8_t> raw(size_t(n) * 4, 0);
    // Stored entries are four bytes, blue, green, red and one unused. Reading all 1 << bits of
    // them also leaves the stream at the first colour row.
    s.Read(raw.data(), int64_t(raw.size()));
    TRGB* cm = p.AllocColorMap(n);
    for (int i = 0; i < n; ++i) pal[size_t(i)] = cm[i] = TRGB{raw[4 * size_t(i)], raw[4 * size_t(i) + 1], raw[4 * size_t(i) + 2]};
  }
  p.Width = p.OriginalWidth = width;
  p.Height = p.OriginalHeight = height;
  // A preview ends with the size and colour map recorded; neither the bitmap nor the mask has been
  // touched.
  if (preview) return;

  // Colour rows must be in the stream before anything is allocated.
  const int64_t avail = s.Size() - s.Position();
  if (rowlen * height > avail) {
    pr.Aborting = true;
    return;
  }
  TIEPixelFormat pf = ie24RGB;
  const TRGB black{}, white{255, 255, 255};
  const bool blackWhite = (pal[0] == black && pal[1] == white) || (pal[0] == white && pal[1] == black);
  if (bits == 1) {
    // A two-colour palette other than black and white keeps its colours.
    pf = blackWhite ? ie1g : (o.native && !o.cursor) ? ie8p : ie24RGB;
  } else if (o.native && !o.cursor) {
    // The two paths fail differently: a depth that cannot be kept natively throws, while the
    // converting path below sets Aborting.
    if (bits == 4 || bits == 8)
      pf = ie8p;
    else if (bits != 24 && bits != 32)
      throw std::runtime_error("Unsupported pixel format");
  } else if (bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    pr.Aborting = true;  // no decoder for this bit count
    return;
  }
  if (!bmp.TryAllocate(width, height, pf)) {
    pr.Aborting = true;
    return;
  }
  if (pf == ie8p) {
    bmp.SetPalette(pal.data(), 256);
    bmp.SetPaletteUsed(1 << bits);
  }
  TIEMask* m = nullptr;
  if (!o.noMask) {
    if (!mask) mask = std::make_unique<TIEMask>();
    // Starts fully opaque, so the palette cases only have to write the transparent pixels.
    mask->Allocate(width, height, 255);
    m = mask.get();
  }
  std::vector<uint8_t> colour(size_t(rowlen * height));
  s.Read(colour.data(), int64_t(colour.size()));
  const int64_t andBytes = andlen * height;
  // Missing AND rows do not fail the load. The buffer is zeroed, so for palette images each absent
  // bit reads as opaque; the deeper formats test this flag instead.
  const bool haveAnd = s.Size() - s.Position() >= andBytes;
  std::vector<uint8_t> andRows(size_t(andBytes), 0);
  s.Read(andRows.data(), andBytes);
  // k counts rows from the bottom, as stored, and the leftmost pixel is the highest bit: x = 10 is
  // bit 5 of byte 1.
  auto andBit = [&](int k, int x) { return (andRows[size_t(k * andlen + x / 8)] >> (7 - (x & 7))) & 1; };
  const int h = height, w = width;

  bool allAlphaZero = true;
  int lowestOpaqueRow = -1;  // from the top, first met scanning from the bottom
  for (int k = 0; k < h; ++k) {
    // Stored rows run bottom-up and the bitmap's top-down, so stored row 0 goes to line h - 1.
    const int y = h - 1 - k;
    const uint8_t* src = &colour[size_t(k * rowlen)];
    uint8_t* dst = bmp.ScanLine(y);
    TRGB* rgb = reinterpret_cast<TRGB*>(dst);
    uint8_t* mrow = m ? m->ScanLine(y) : nullptr;
    switch (bits) {
      case 1:
        for (int x = 0; x < w; ++x) {
          const uint8_t idx = (src[x >> 3] >> (7 - (x & 7))) & 1;
          const bool t = andBit(k, x);
          if (t && mrow) mrow[x] = 0;
          if (pf == ie1g) {
            // Transparent and inverting pixels show as over the background (white or black).
            const bool isWhite = IsWhite(pal[idx]) != (t && IsWhite(o.background));
            // Only white bits are set, so black pixels rely on the row starting out as zeros.
            if (isWhite) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
          } else if (pf == ie8p) {
            dst[x] = idx;
          } else {
            // Without native palettes the background is painted into transparent pixels, so the
            // picture looks right even if the mask is ignored. The ie8p branch keeps the stored
            // index and leaves transparency to the mask.
            rgb[x] = t ? o.background : pal[idx];
          }
        }
        break;
      case 4:
      case 8:
        for (int x = 0; x < w; ++x) {
          // At 4 bits the even pixel is the high half of the byte: 0x3A holds index 3, then index
          // 10.
          const uint8_t idx = bits == 8 ? src[x] : (x & 1) ? src[x / 2] & 15 : src[x / 2] >> 4;
          const bool t = andBit(k, x);
          if (t && mrow) mrow[x] = 0;
          if (pf == ie8p)
            dst[x] = idx;
          else
            rgb[x] = t ? o.background : pal[idx];
        }
        break;
      case 16:
        for (int x = 0; x < w; ++x) {
          const uint16_t v = uint16_t(src[2 * x] | (src[2 * x + 1] << 8));
          // Five bits per channel, blue lowest, with the top bit ignored. The shift leaves the low
          // three bits at 0, so a full 31 becomes 248.
          rgb[x] = TRGB{uint8_t((v & 0x1F) << 3), uint8_t(((v >> 5) & 0x1F) << 3), uint8_t(((v >> 10) & 0x1F) << 3)};
        }
        break;
      case 24: std::memcpy(dst, src, size_t(w) * 3); break;
      case 32:
        for (int x = 0; x < w; ++x) {
          rgb[x] = TRGB{src[4 * x], src[4 * x + 1], src[4 * x + 2]};
          const uint8_t a = src[4 * x + 3];
          if (mrow) mrow[x] = a;
          if (a) {
            allAlphaZero = false;
            if (lowestOpaqueRow < 0) lowestOpaqueRow = y;
          }
        }
        break;
    }
  }
  // Rejects a 256-row image whose lowest pixel with non-zero alpha lies in the top 66 rows: row 65
  // throws, row 66 passes. A wholly transparent image is not rejected, as lowestOpaqueRow stays
  // -1.
  if (bits == 32 && o.strict256 && !o.anyNonZeroWidth && h == 256 && lowestOpaqueRow >= 0 && lowestOpaqueRow < 66)
    throw EIEException("Not valid 256x256 Icon");
  // 16- and 24-bit pixels carry no alpha, so their mask comes from the AND rows. A 32-bit image
  // whose fourth bytes are all 0 is handled the same way, since taking them as alpha would hide
  // the whole picture.
  if (m && ((bits == 16 || bits == 24) || (bits == 32 && allAlphaZero))) {
    if (haveAnd) {
      for (int k = 0; k < h; ++k) {
        uint8_t* mrow = m->ScanLine(h - 1 - k);
        for (int x = 0; x < w; ++x) mrow[x] = andBit(k, x) ? 0 : 255;
      }
    } else if (bits == 32) {
      // The pixel loop has already written zeros into this mask, so it must be reset to opaque. At
      // 16 and 24 bits it still holds the 255 it was allocated with.
      m->Fill(255);
    }
  }
  // An icon with nothing transparent returns no mask at all, so callers must expect null; a cursor
  // keeps its full mask.
  if (m && !o.cursor && m->IsFull()) mask.reset();
}

// Reads the 40-byte bitmap header; false when the stream ends first.
struct DibHeader {
  int32_t width = 0, height = 0;
  int bits = 0;
  int32_t xppm = 0, yppm = 0;
};
bool ReadDibHeader(const uint8_t* hdr, DibHeader& h) {
  TIEMemStream m(hdr, 40);
  if (U32(m) < 12) return false;
  h.width = int32_t(U32(m));
  h.height = int32_t(U32(m));
  U16(m);
  h.bits = U16(m);
  // Steps over compression and image size, so that the next two reads land on the resolution
  // fields at byte 24.
  U32(m);
  U32(m);
  h.xppm = int32_t(U32(m));
  h.yppm = int32_t(U32(m));
  return true;
}

bool SaneSize(int w, int h) { return w > 0 && h > 0 && w <= kMaxIconSide && h <= kMaxIconSide; }

}  // namespace

bool IsIcoStream(TStream& Stream) { return IsIconDir(Stream, 1); }
bool IsCurStream(TStream& Stream) { return IsIconDir(Stream, 2); }

// Reads the count without checking that this is an icon. The zeroed buffer makes an empty stream
// give 0.
int GetIcoImageCount(TStream& Stream) {
  const int64_t pos = Stream.Position();
  uint8_t h[6] = {};
  Stream.Read(h, 6);
  Stream.SetPosition(pos);
  return h[4] | (h[5] << 8);
}

// Finds the chosen image through the directory, or at the current position for a resource, then
// hands it to the PNG reader or to DecodeDib. Bad data is mostly reported through
// Progress.Aborting, but DecodeDib can also throw.
void DecodeIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview, TProgressRec& Progress,
                     std::unique_ptr<TIEMask>& Mask, bool NoMask, bool Strict256) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  DibOptions o;
  o.native = Params.IsNativePixelFormat;
  o.background = Params.ICO_Background;
  o.strict256 = Strict256;
  o.noMask = NoMask;
  DirEntry e;
  int count = 1;
  if (!Params.IsResource) {
    const uint16_t reserved = U16(Stream);
    const uint16_t type = U16(Stream);
    count = U16(Stream);
    if (reserved == 0x4D42) {  // "BM": a bitmap file given as an icon
      Stream.SetPosition(start);
      DecodeBmpStream(Stream, Bitmap, size - start, Params, Progress, Preview, false, Mask, NoMask);
      return;
    }
    // Not a directory at all (an index past a real directory's end is no failure).
    if (reserved != 0 || (type != 1 && type != 2) || count == 0) {
      Progress.Aborting = true;
      return;
    }
    const int index = Params.ICO_ImageIndex();
    if (index < 0 || index >= count) return;
    if (size - Stream.Position() < int64_t(count) * 16) {
      Progress.Aborting = true;
      return;
    }
    Params.SetImageCount(count);
    Params.ICO_Sizes.fill(TSize{});
    Params.ICO_BitCount.fill(0);
    const int64_t dirPos = Stream.Position();
    // The size and depth tables are filled for at most 16 images; a later one can still be chosen
    // by index.
    for (int i = 0; i < std::min(count, 16); ++i) {
      const DirEntry d = ReadEntry(Stream);
      Params.ICO_Sizes[size_t(i)] = TSize{d.width ? d.width : 256, d.height ? d.height : 256};
      // An entry that leaves its bit count at 0 is judged by its colour count: 16 colours give 4
      // bits, and no colours either gives 24.
      Params.ICO_BitCount[size_t(i)] = d.bitsOrHotY ? d.bitsOrHotY : d.colors ? CeilLog2(d.colors) : 24;
      o.anyNonZeroWidth |= d.width != 0;
    }
    // The loop above has moved the stream, so the chosen entry is found again from dirPos: index 3
    // is 48 bytes in.
    Stream.SetPosition(dirPos + int64_t(index) * 16);
    e = ReadEntry(Stream);
    if (size <= int64_t(e.offset) + 40 || start + int64_t(e.offset) + 40 > size) {
      Progress.Aborting = true;
      return;
    }
    Stream.SetPosition(start + e.offset);
  }
  const int64_t imagePos = Stream.Position();
  uint8_t hdr[40] = {};
  if (Stream.Read(hdr, 40) != 40) {
    Progress.Aborting = true;
    return;
  }
  static const uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(hdr, kPngSig, 8) == 0) {
    // The signature was consumed with the 40 bytes, and the PNG reader needs to start on it.
    Stream.SetPosition(imagePos);
    DecodePngStream(Stream, Bitmap, Params, Progress, Preview);
    Params.SetImageCount(count);  // the PNG reader counts its own single image
    return;
  }
  DibHeader dh;
  if (!ReadDibHeader(hdr, dh)) {
    Progress.Aborting = true;
    return;
  }
  if (Params.IsResource) {
    Params.SetImageIndex(0);
    // The height in the header counts the colour rows and the AND rows together, so the picture
    // has half of it: 64 means 32.
    e.width = dh.width, e.height = dh.height / 2;
    Params.ICO_Sizes[0] = TSize{e.width, e.height};
    o.anyNonZeroWidth = true;
  }
  const auto& gs = IEGlobalSettings();
  // Pixels per metre to dots per inch: 3780 gives 96.012, rounded to 96. Zero or negative values
  // fall back to the default settings.
  const int dx = int(std::lround(dh.xppm / 100.0 * 2.54)), dy = int(std::lround(dh.yppm / 100.0 * 2.54));
  Params.SetDpiX(dh.xppm > 0 && dx > 0 ? dx : gs.DefaultDPIX);
  Params.SetDpiY(dh.yppm > 0 && dy > 0 ? dy : gs.DefaultDPIY);
  const int bits = dh.bits ? dh.bits : e.bitsOrHotY ? e.bitsOrHotY : e.colors ? CeilLog2(e.colors) : 0;
  if (bits == 0 || bits > 32) {
    Progress.Aborting = true;
    return;
  }
  if (bits > 8) {
    Params.BitsPerSample = 8;
    Params.SamplesPerPixel = bits == 32 ? 4 : 3;
  } else {
    Params.BitsPerSample = bits;
    Params.SamplesPerPixel = 1;
  }
  int width = e.width ? e.width : dh.width;
  int height = e.height ? e.height : dh.height / 2;
  if (Params.IsResource) width = dh.width, height = dh.height / 2;
  // The header wins when the entry disagrees with it (in either direction).
  if (e.width != 0 && (e.width != dh.width || e.height != dh.height / 2) && dh.width != 0 && dh.width < 2048 && dh.height < 2048 && dh.width > 0 &&
      dh.height > 0) {
    width = dh.width;
    height = dh.height / 2;
  }
  if (!SaneSize(width, height)) {
    Progress.Aborting = true;
    return;
  }
  DecodeDib(Stream, Bitmap, Params, Preview, Progress, Mask, o, width, height, bits);
}

// Follows the icon path but also delivers the hot spot, and has no PNG branch.
void DecodeCurStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview, TProgressRec& Progress,
                     std::unique_ptr<TIEMask>& Mask, bool NoMask) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  DibOptions o;
  o.cursor = true;
  o.background = Params.CUR_Background;
  o.noMask = NoMask;
  DirEntry e;
  if (Params.IsResource) {
    // A cursor resource has no directory; its hot spot stands as two words directly before the
    // bitmap header.
    Params.CUR_XHotSpot = U16(Stream);
    Params.CUR_YHotSpot = U16(Stream);
  } else {
    const uint16_t reserved = U16(Stream);
    const uint16_t type = U16(Stream);
    const int count = U16(Stream);
    if (reserved != 0 || (type != 1 && type != 2) || count == 0) {
      Progress.Aborting = true;
      return;
    }
    const int index = Params.CUR_ImageIndex();
    if (index < 0 || index >= count) return;
    if (size - Stream.Position() < int64_t(count) * 16) {
      Progress.Aborting = true;
      return;
    }
    Params.SetImageCount(count);
    Stream.Seek(int64_t(index) * 16, soCurrent);
    e = ReadEntry(Stream);
    Params.CUR_XHotSpot = e.planesOrHotX;
    Params.CUR_YHotSpot = e.bitsOrHotY;
    if (start + int64_t(e.offset) + 40 > size) {
      Progress.Aborting = true;
      return;
    }
    Stream.SetPosition(start + e.offset);
  }
  uint8_t hdr[40] = {};
  DibHeader dh;
  if (Stream.Read(hdr, 40) != 40 || !ReadDibHeader(hdr, dh)) {
    Progress.Aborting = true;
    return;
  }
  const auto& gs = IEGlobalSettings();
  const int dx = int(std::lround(dh.xppm / 100.0 * 2.54)), dy = int(std::lround(dh.yppm / 100.0 * 2.54));
  Params.SetDpiX(dh.xppm > 0 && dx > 0 ? dx : gs.DefaultDPIX);
  Params.SetDpiY(dh.yppm > 0 && dy > 0 ? dy : gs.DefaultDPIY);
  const int colors = e.colors == 255 ? 256 : e.colors;
  const int bits = dh.bits ? dh.bits : colors ? CeilLog2(colors) : 0;
  if (bits == 0 || bits > 32) {
    Progress.Aborting = true;
    return;
  }
  Params.SamplesPerPixel = 1;
  Params.BitsPerSample = bits;
  // Here the entry decides the size, with 0 read as 256. The header is used only for a resource,
  // which has no entry.
  int width = e.width ? e.width : 256, height = e.height ? e.height : 256;
  if (Params.IsResource) width = dh.width, height = dh.height / 2;
  if (!SaneSize(width, height)) {
    Progress.Aborting = true;
    return;
  }
  DecodeDib(Stream, Bitmap, Params, Preview, Progress, Mask, o, width, height, bits);
}
