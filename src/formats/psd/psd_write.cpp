// PSD/PSB writer: header, colour table, image resources, layers and the merged image, every
// channel PackBits-compressed. The caller's bitmaps and layers are read only; whatever must be
// converted (pixel format, size, palette) is converted on a copy.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "formats/psd/psd.h"
#include "formats/psd/psd_packbits.h"
#include "imageio/metadata/icc.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "platform/byteorder.h"
#include "platform/imageproc.h"
#include "platform/streams.h"

namespace {

// Writes one document front to back through a single output wrapper. EncodePsdStream picks the
// colour mode from the merged image, brings each layer to the matching pixel format, then calls
// the section methods in file order. Sizes not known in advance are reserved as zeros and patched
// once the data behind them is out, so the stream must be seekable. The sections share the mode,
// the sample depth and two scratch row buffers. A failed write or a cancelled save is thrown as
// this empty type, and the entry point turns it into the Aborting flag.
struct EPsdWrite {};

// Writes through to the stream; a short write aborts the whole save.
class TPsdOut {
public:
  // The start position is kept because the document need not begin at offset 0 of the stream;
  // Rel() measures from here, so parity pads follow the document and not the stream.
  TPsdOut(TStream& s, bool& aborting) : s_(s), aborting_(aborting), base_(s.Position()) {}
  void Bytes(const void* p, size_t n) {
    // Zero bytes are skipped before the stream is touched, so a null pointer with n = 0, as an
    // empty vector may give, is fine.
    if (n && !SafeStreamWrite(s_, aborting_, p, int64_t(n))) throw EPsdWrite{};
  }
  void U8(uint8_t v) { Bytes(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2];
    StoreBE16(b, v);
    Bytes(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    StoreBE32(b, v);
    Bytes(b, 4);
  }
  // Several length fields are 8 bytes wide in a PSB and 4 in a PSD. The high word goes first:
  // 5,000,000,000 is written as 1, then 705,032,704. Reserve and patch with the same psb value, or
  // the patch runs over the bytes that follow.
  void Length(bool psb, uint64_t v) {
    if (psb) {
      U32(uint32_t(v >> 32));
      U32(uint32_t(v));
    } else {
      U32(uint32_t(v));
    }
  }
  void Tag(const char* t) { Bytes(t, 4); }
  int64_t Pos() { return s_.Position(); }
  // Position from the start of the document (pads keep this even).
  int64_t Rel() { return Pos() - base_; }
  // Overwrites bytes at `at` and returns to where writing was.
  void PatchLength(int64_t at, bool psb, uint64_t v) {
    int64_t here = Pos();
    s_.SetPosition(at);
    Length(psb, v);
    s_.SetPosition(here);
  }
  // Same as PatchLength for a block of raw bytes. The range must already have been written, since
  // the old position is restored afterwards and nothing is inserted.
  void Patch(int64_t at, const void* p, size_t n) {
    int64_t here = Pos();
    s_.SetPosition(at);
    Bytes(p, n);
    s_.SetPosition(here);
  }

private:
  TStream& s_;
  // Refers to the caller's Progress.Aborting, which SafeStreamWrite receives on each write.
  bool& aborting_;
  int64_t base_;
};

// Colour mode of a pixel format; -1 for formats a document cannot hold.
int ModeOf(TIEPixelFormat pf) {
  switch (pf) {
    case ie1g: return psdBitmap;
    case ie8p: return psdIndexed;
    case ie8g:
    case ie16g: return psdGrayscale;
    case ie24RGB:
    case ie48RGB:
    case ie32RGB: return psdRGB;
    case ieCMYK: return psdCMYK;
    case ieCIELab: return psdLab;
    default: return -1;
  }
}

// Reverse of ModeOf for the formats that rows are written from. The depth matters for grey and RGB
// alone, and 32-bit RGB comes back as ie24RGB because its fourth byte is not written.
TIEPixelFormat FormatOf(int mode, int bits) {
  switch (mode) {
    case psdBitmap: return ie1g;
    case psdGrayscale: return bits == 16 ? ie16g : ie8g;
    case psdIndexed: return ie8p;
    case psdRGB: return bits == 16 ? ie48RGB : ie24RGB;
    case psdCMYK: return ieCMYK;
    default: return ieCIELab;
  }
}

// A layer ready to be written: the caller's bitmap when it fits as it is, else a converted copy.
struct TPreparedLayer {
  // Points into the caller's list, which must outlive the save. Position, name, opacity and
  // visibility are read from here even when the pixels come from the copy.
  const TIELayer* src = nullptr;
  TIEBitmap copy;
  bool copied = false;
  const TIEBitmap& Bitmap() const { return copied ? copy : src->Bitmap; }
};

// Index of the palette entry nearest to a colour.
uint8_t NearestIndex(const TRGB* pal, int n, TRGB c) {
  // The largest possible distance is 3 * 255 * 255 = 195075, so int is wide enough. Among equal
  // entries the lowest index wins, and an exact match ends the search.
  int best = 0, bestD = INT32_MAX;
  for (int i = 0; i < n; ++i) {
    int db = pal[i].b - c.b, dg = pal[i].g - c.g, dr = pal[i].r - c.r;
    int d = db * db + dg * dg + dr * dr;
    if (d < bestD) {
      bestD = d;
      best = i;
      if (!d) break;
    }
  }
  return uint8_t(best);
}

// A layer of an indexed document must use the document's one colour table.
void RemapToPalette(TIEBitmap& bmp, const TIEBitmap& merged) {
  // Going through 24-bit RGB lets a layer of another pixel format, or with a palette of its own,
  // be matched by colour rather than by index.
  TIEBitmap rgb;
  CopyAndConvertFormat(bmp, rgb, ie24RGB);
  TIEBitmap out(bmp.Width(), bmp.Height(), ie8p);
  out.SetPalette(merged.Palette(), 256);
  out.SetPaletteUsed(merged.PaletteUsed());
  // The search covers the used entries alone, so a pixel cannot land on a leftover slot behind
  // them.
  const int n = std::max(1, merged.PaletteUsed());
  // Keyed by the packed RGB value, so the palette search runs once per distinct colour and not
  // once per pixel.
  std::unordered_map<uint32_t, uint8_t> cache;
  for (int y = 0; y < bmp.Height(); ++y) {
    const TRGB* s = reinterpret_cast<const TRGB*>(rgb.ScanLine(y));
    uint8_t* d = out.ScanLine(y);
    for (int x = 0; x < bmp.Width(); ++x) {
      uint32_t key = uint32_t(s[x].r) << 16 | uint32_t(s[x].g) << 8 | s[x].b;
      auto it = cache.find(key);
      if (it == cache.end()) it = cache.emplace(key, NearestIndex(merged.Palette(), n, s[x])).first;
      d[x] = it->second;
    }
  }
  // The new image starts without the layer's transparency, so it has to be carried over before the
  // swap discards the old one.
  if (bmp.HasAlphaChannel()) out.AlphaChannel().Assign(bmp.AlphaChannel());
  bmp.Swap(out);
}

// The merged image of a document with transparency holds its colours blended over white (readers
// divide the white out again); dst becomes that blend. False, dst untouched, for pixel formats
// that are not grey or RGB.
bool MatteOverWhite(const TIEBitmap& src, TIEBitmap& dst) {
  const TIEBitmap* a = src.AlphaChannelPtr();
  const TIEPixelFormat pf = src.PixelFormat();
  if (!a || (pf != ie8g && pf != ie24RGB && pf != ie16g && pf != ie48RGB)) return false;
  dst.Assign(src);
  // Colour samples may be 16 bits wide, but the alpha channel is read as one byte per pixel in
  // either case.
  const bool wide = pf == ie16g || pf == ie48RGB;
  const int samples = (pf == ie8g || pf == ie16g) ? 1 : 3;
  const double white = wide ? 65535.0 : 255.0;
  for (int y = 0; y < dst.Height(); ++y) {
    const uint8_t* t = a->ScanLine(y);
    uint8_t* d8 = dst.ScanLine(y);
    auto* d16 = reinterpret_cast<uint16_t*>(d8);
    for (int x = 0; x < dst.Width(); ++x) {
      if (t[x] == 255) continue;
      const double f = t[x] / 255.0;
      for (int i = 0; i < samples; ++i) {
        const size_t k = size_t(x) * size_t(samples) + size_t(i);
        // The 0.5 rounds to nearest, as the cast cuts off the fraction. Black at alpha 128 gives 0
        // + 127 + 0.5, stored as 127; at alpha 0 any colour turns white.
        const double v = (wide ? d16[k] : d8[k]) * f + (1.0 - f) * white + 0.5;
        if (wide)
          d16[k] = uint16_t(v);
        else
          d8[k] = uint8_t(v);
      }
    }
  }
  return true;
}

// The palette index that a palette image's transparent pixels use, when it is one index that
// no opaque pixel uses; -1 otherwise.
int TransparentIndex(const TIEBitmap& bmp) {
  const TIEBitmap* a = bmp.AlphaChannelPtr();
  if (bmp.PixelFormat() != ie8p || !a) return -1;
  int idx = -1;
  bool opaque[256] = {};
  for (int y = 0; y < bmp.Height(); ++y) {
    const uint8_t* s = bmp.ScanLine(y);
    const uint8_t* t = a->ScanLine(y);
    for (int x = 0; x < bmp.Width(); ++x) {
      // Partial alpha is split at the middle: 127 counts as transparent, 128 as opaque.
      if (t[x] < 128) {
        // A second index among the transparent pixels cannot be expressed by a single number, so
        // the scan stops at once.
        if (idx >= 0 && idx != s[x]) return -1;
        idx = s[x];
      } else {
        opaque[s[x]] = true;
      }
    }
  }
  // The opaque test has to wait for the full scan, since an opaque pixel with the same index may
  // come after the transparent ones.
  return idx >= 0 && !opaque[idx] ? idx : -1;
}

// Holds the state shared by the sections. mode and bits must be set before the first section is
// written, because channel counts, row sizes and sample conversion depend on them.
struct TPSDWriter {
  TPsdOut out;
  TIOParamsVals& IOParams;
  TProgressRec& Progress;
  bool psb;
  int mode = 0, bits = 8;
  std::vector<uint8_t> packed;
  // Reused by ChannelRow for each row; the pointer it returns is good only until its next call.
  std::vector<uint8_t> row;

  TPSDWriter(TStream& s, TIOParamsVals& p, TProgressRec& pr)
      : out(s, pr.Aborting), IOParams(p), Progress(pr), psb(p.PSD_LargeDocumentFormat) {}

  // Call it between units of work: a callback that sets Aborting ends the save here, by the same
  // throw as a failed write.
  void Report(int per) {
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, per);
    if (Progress.Aborting) throw EPsdWrite{};
  }

  // ---- rows of a channel ----
  // Channel ch of bmp (0.. colour, -1 alpha, -3 a mask's grey bytes), row y, in file form.
  const uint8_t* ChannelRow(const TIEBitmap& bmp, int ch, int y) {
    const int w = bmp.Width();
    const bool wide = bits == 16;
    // Sized by the document's depth, not the bitmap's, since 8-bit alpha and masks are widened in
    // a 16-bit document.
    row.resize(size_t(w) * (wide ? 2 : 1) + 8);
    uint8_t* d = row.data();
    if (ch == -1) {
      const uint8_t* a = bmp.AlphaChannelPtr() ? bmp.AlphaChannelPtr()->ScanLine(y) : nullptr;
      for (int x = 0; x < w; ++x) {
        // A bitmap without an alpha channel is written as fully opaque, so layers can have the
        // channel whether or not they carry transparency.
        uint8_t v = a ? a[x] : 255;
        if (wide)
          d[2 * x] = d[2 * x + 1] = v;  // v * 257
        else
          d[x] = v;
      }
      return d;
    }
    if (ch == -3) {  // a mask layer: one byte per pixel
      const uint8_t* s = bmp.ScanLine(y);
      for (int x = 0; x < w; ++x) {
        if (wide)
          d[2 * x] = d[2 * x + 1] = s[x];
        else
          d[x] = s[x];
      }
      return d;
    }
    const uint8_t* s = bmp.ScanLine(y);
    switch (bmp.PixelFormat()) {
      case ie1g:
        // The file's bit sense is the opposite of the bitmap's, so whole bytes are inverted,
        // including the spare bits of the last one.
        for (size_t i = 0, n = (size_t(w) + 7) / 8; i < n; ++i) d[i] = uint8_t(~s[i]);
        break;
      case ie8g:
      case ie8p: std::memcpy(d, s, size_t(w)); break;
      case ie16g:
        for (int x = 0; x < w; ++x) StoreBE16(d + 2 * x, uint16_t(s[2 * x] | s[2 * x + 1] << 8));
        break;
      case ie24RGB:
        // Memory order is blue, green, red while channel 0 is red: channel 0 reads offset 2 and
        // channel 2 reads offset 0.
        for (int x = 0; x < w; ++x) d[x] = s[size_t(x) * 3 + size_t(2 - ch)];
        break;
      case ie48RGB:
        for (int x = 0; x < w; ++x) {
          uint16_t v;
          // Unlike the 24-bit case, the 16-bit samples already lie in red, green, blue order, so
          // ch is used directly. The sample is copied out as a native value and then stored
          // big-endian.
          std::memcpy(&v, s + size_t(x) * 6 + size_t(ch) * 2, 2);
          StoreBE16(d + 2 * x, v);
        }
        break;
      case ieCMYK:
        for (int x = 0; x < w; ++x) d[x] = s[size_t(x) * 4 + size_t(ch)];
        break;
      case ieCIELab: {
        // Flipping the top bit equals adding 128 modulo 256: -128 becomes 0, 0 becomes 128 and 127
        // becomes 255. Lightness (ch 0) passes unchanged.
        const uint8_t flip = ch > 0 ? 0x80 : 0;  // a and b are stored with 128 added
        for (int x = 0; x < w; ++x) d[x] = uint8_t(s[size_t(x) * 3 + size_t(ch)] ^ flip);
        break;
      }
      default: break;
    }
    return d;
  }

  // Must agree with what ChannelRow fills in. A row 17 pixels wide takes 3 bytes at 1 bit, 17 at 8
  // bits and 34 at 16 bits.
  size_t RowBytes(const TIEBitmap& bmp, int ch) const {
    const size_t w = size_t(bmp.Width());
    if (bmp.PixelFormat() == ie1g && ch >= 0) return (w + 7) / 8;
    return bits == 16 ? w * 2 : w;
  }

  // Compresses rows [0, h) of the given channels one after the other: the row-count table
  // (reserved first, patched at the end) then the packed rows.
  void WriteRows(const TIEBitmap& bmp, const std::vector<int>& channels) {
    const int h = bmp.Height();
    const int entry = psb ? 4 : 2;
    // One call makes one table for its channels, in channel order. With 3 channels of 100 rows,
    // row 5 of channel 2 is entry 205, at byte 410 in a PSD and 820 in a PSB.
    const size_t rowsTotal = channels.size() * size_t(h);
    std::vector<uint8_t> table(rowsTotal * entry);
    const int64_t tableAt = out.Pos();
    out.Bytes(table.data(), table.size());
    // Runs on across channels and is not reset per channel, as the table is continuous.
    size_t r = 0;
    for (int ch : channels) {
      const size_t n = RowBytes(bmp, ch);
      for (int y = 0; y < h; ++y, ++r) {
        // The buffer keeps its capacity but must be emptied, so that the bytes written below begin
        // with this row.
        packed.clear();
        size_t len = PsdPackBitsEncode(ChannelRow(bmp, ch, y), n, packed);
        out.Bytes(packed.data(), len);
        if (psb)
          StoreBE32(&table[r * 4], uint32_t(len));
        else
          StoreBE16(&table[r * 2], uint16_t(len));
      }
    }
    out.Patch(tableAt, table.data(), table.size());
  }

  // ---- sections ----
  void Header(const TIEBitmap& merged, int channels) {
    // The height goes before the width, and both come from the merged image, which sets the canvas
    // size.
    out.Tag("8BPS");
    out.U16(psb ? 2 : 1);
    uint8_t zero[6] = {};
    out.Bytes(zero, 6);
    out.U16(uint16_t(channels));
    out.U32(uint32_t(merged.Height()));
    out.U32(uint32_t(merged.Width()));
    out.U16(uint16_t(bits));
    out.U16(uint16_t(mode));
  }

  void ColourData(const TIEBitmap& merged) {
    // Other modes still need the section's length field, here zero, or the sections after it would
    // be misread.
    if (mode != psdIndexed) {
      out.U32(0);
      return;
    }
    out.U32(768);
    uint8_t t[768];
    const TRGB* pal = merged.Palette();
    for (int i = 0; i < 256; ++i) {
      // The table is planar: 256 reds, then 256 greens, then 256 blues. The full 768 bytes are
      // written however few entries are in use.
      t[i] = pal[i].r;
      t[256 + i] = pal[i].g;
      t[512 + i] = pal[i].b;
    }
    out.Bytes(t, 768);
  }

  void Resource(uint16_t id, const void* data, size_t size) {
    // Pads the previous resource, not this one. The size field below holds the unpadded size, so
    // after 5 bytes of data one zero is inserted before the next tag.
    if (out.Rel() & 1) out.U8(0);
    out.Tag("8BIM");
    out.U16(id);
    out.U16(0);  // empty name, padded
    out.U32(uint32_t(size));
    out.Bytes(data, size);
  }

  void Resources(const TIEBitmap& merged) {
    const int64_t at = out.Pos();
    out.U32(0);
    TIOParamsVals& p = IOParams;
    uint8_t res[16] = {};
    // Resolution is 16.16 fixed point: 72 dpi is stored as 72 * 65536 = 4718592. Negative values
    // are written as 0.
    StoreBE32(res, uint32_t(std::max(0, p.DpiX())) * 65536u);
    StoreBE16(res + 4, 1);
    StoreBE16(res + 6, 1);
    StoreBE32(res + 8, uint32_t(std::max(0, p.DpiY())) * 65536u);
    StoreBE16(res + 12, 1);
    StoreBE16(res + 14, 1);
    Resource(1005, res, 16);
    // An indexed document gets no alpha channel here, so this resource is how its transparency is
    // kept, when one index can stand for it.
    const int transparent = TransparentIndex(merged);
    if (transparent >= 0) {
      uint8_t t[2];
      StoreBE16(t, uint16_t(transparent));
      Resource(1047, t, 2);
    }
    if (p.IPTC_Info().Count() > 0) {
      std::vector<uint8_t> iptc = p.IPTC_Info().SaveToStandardBuffer(false);
      if (!iptc.empty()) Resource(1028, iptc.data(), iptc.size());
    }
    if (p.HasInputICCProfile() && p.InputICCProfile().RawLength() > 0)
      Resource(1039, p.InputICCProfile().Raw(), size_t(p.InputICCProfile().RawLength()));
    if (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty()) Thumbnail(*p.EXIF_Bitmap);
    if (p.EXIF_HasEXIFData) {
      // The resource holds the TIFF structure of an EXIF block, without its "Exif\0\0".
      const std::vector<uint8_t> exif = BuildJpegExifBlock(p);
      // Six bytes of prefix and eight of TIFF header hold no tags, so a block no longer than that
      // is left out.
      if (exif.size() > 6 + 8) Resource(1058, exif.data() + 6, exif.size() - 6);
    }
    if (!p.XMP_Info().empty()) Resource(1060, p.XMP_Info().data(), p.XMP_Info().size());
    // The last resource has no successor to pad it, so it is done here, before the length is
    // taken, and the pad counts as part of the section.
    if (out.Rel() & 1) out.U8(0);
    uint8_t len[4];
    StoreBE32(len, uint32_t(out.Pos() - at - 4));
    out.Patch(at, len, 4);
  }

  void Thumbnail(const TIEBitmap& thumb) {
    TIEBitmap rgb;
    CopyAndConvertFormat(thumb, rgb, ie24RGB);
    TMemoryStream jpeg;
    // Default parameters and a separate abort flag keep the thumbnail's encoding apart from the
    // document's settings; setting that flag does not cancel the save.
    TIOParamsVals fresh;
    bool abort = false;
    TProgressRec pr(abort);
    EncodeJpegStream(jpeg, rgb, fresh, pr);
    if (abort || jpeg.Size() == 0) return;  // no thumbnail rather than a broken one
    const uint32_t w = uint32_t(rgb.Width()), h = uint32_t(rgb.Height());
    // A 28-byte header goes in front of the JPEG data.
    std::vector<uint8_t> block(28 + size_t(jpeg.Size()));
    StoreBE32(&block[0], 1);
    StoreBE32(&block[4], w);
    StoreBE32(&block[8], h);
    // Row size of the uncompressed 24-bit image, rounded up to 4 bytes: a width of 5 needs 120
    // bits, which gives 16 bytes.
    const uint32_t rowBytes = (w * 24 + 31) / 32 * 4;
    StoreBE32(&block[12], rowBytes);
    StoreBE32(&block[16], rowBytes * h);
    StoreBE32(&block[20], uint32_t(jpeg.Size()));
    StoreBE16(&block[24], 24);
    StoreBE16(&block[26], 1);
    std::memcpy(&block[28], jpeg.Memory(), size_t(jpeg.Size()));
    Resource(1036, block.data(), block.size());
  }

  // Colour channels alone; alpha and masks are added by the callers. Bitmap, indexed and grey have
  // one.
  int ColourCount() const { return mode == psdRGB || mode == psdLab ? 3 : mode == psdCMYK ? 4 : 1; }

  // Works in two passes, because the file keeps the layer records together ahead of all pixel
  // data. The first pass writes the records with zero channel lengths and notes where they are;
  // the second writes the pixels and patches the lengths.
  void Layers(const std::vector<TPreparedLayer>& layers, bool mergedAlpha) {
    const int64_t sectionAt = out.Pos();
    out.Length(psb, 0);
    if (layers.empty()) return;
    const int64_t infoAt = out.Pos();
    out.Length(psb, 0);
    int count = 0;
    // Masks are not layers of their own in the file: they travel as an extra channel of the layer
    // before them.
    for (const auto& l : layers) count += l.src->IsMask ? 0 : 1;
    // A negative count tells readers that the merged image's extra channel is its transparency.
    out.U16(uint16_t(int16_t(mergedAlpha ? -count : count)));

    // What the second pass needs about a record: its layer, the channel ids in written order, and
    // the position of each length field. channels and at run in parallel.
    struct Slots {
      size_t layer;
      std::vector<int> channels;
      std::vector<int64_t> at;
      const TPreparedLayer* mask = nullptr;
    };
    std::vector<Slots> slots;
    for (size_t i = 0; i < layers.size(); ++i) {
      const TPreparedLayer& L = layers[i];
      if (L.src->IsMask) continue;
      const TIEBitmap& b = L.Bitmap();
      Slots s;
      s.layer = i;
      // A mask belongs to the entry directly before it in the list. One that follows another mask,
      // or opens the list, has no owner and is not written.
      if (i + 1 < layers.size() && layers[i + 1].src->IsMask) s.mask = &layers[i + 1];
      if (mode != psdBitmap && mode != psdIndexed) s.channels.push_back(-1);
      for (int c = 0; c < ColourCount(); ++c) s.channels.push_back(c);
      if (s.mask) s.channels.push_back(-2);
      out.U32(uint32_t(L.src->PosY));
      out.U32(uint32_t(L.src->PosX));
      out.U32(uint32_t(L.src->PosY + b.Height()));
      out.U32(uint32_t(L.src->PosX + b.Width()));
      out.U16(uint16_t(s.channels.size()));
      for (int c : s.channels) {
        // Ids are signed 16-bit values: -1 (transparency) is stored as 0xFFFF and -2 (mask) as
        // 0xFFFE.
        out.U16(uint16_t(int16_t(c)));
        s.at.push_back(out.Pos());
        out.Length(psb, 0);
      }
      out.Tag("8BIM");
      out.Tag("norm");
      // The product is cut, not rounded, so 0.5 gives 127. The clamp keeps values outside 0 to 1
      // from wrapping in the byte.
      out.U8(uint8_t(std::clamp(int(L.src->Opacity * 255), 0, 255)));
      out.U8(0);
      out.U8(L.src->Visible ? 0 : 2);
      out.U8(0);
      const std::string& name = L.src->Name;
      // The length is stored in one byte, so longer names are cut at 255 bytes.
      const size_t nameLen = std::min<size_t>(name.size(), 255);
      const size_t maskBlock = s.mask ? 24 : 4;
      // Brings the name field, with its length byte, to a multiple of 4. A 6-byte name without a
      // mask gives 6 + 5 + 4 = 15, so pad is 1.
      size_t pad = 0;
      while ((nameLen + 5 + maskBlock + pad) % 4) ++pad;
      const int mark = L.src->GroupMark >= 1 && L.src->GroupMark <= 3 ? L.src->GroupMark : 0;
      // Has to equal the bytes written below, as readers use it to find the next record. The
      // 6-byte name gives 4 + 4 + 1 + 6 + 1 = 16, or 32 with a group marker, whose block takes 16.
      out.U32(uint32_t(maskBlock + 4 + 1 + nameLen + pad + (mark ? 16 : 0)));
      if (s.mask) {
        const TIELayer& m = *s.mask->src;
        const TIEBitmap& mb = s.mask->Bitmap();
        // Counts what follows: four 4-byte edges, two single bytes and a 2-byte filler. With this
        // field itself it makes the 24 of maskBlock.
        out.U32(20);
        out.U32(uint32_t(m.PosY));
        out.U32(uint32_t(m.PosX));
        out.U32(uint32_t(m.PosY + mb.Height()));
        out.U32(uint32_t(m.PosX + mb.Width()));
        out.U8(0);
        out.U8(0);
        out.U16(0);
      } else {
        out.U32(0);
      }
      out.U32(0);  // blending ranges
      out.U8(uint8_t(nameLen));
      out.Bytes(name.data(), nameLen);
      for (size_t k = 0; k < pad; ++k) out.U8(1);
      if (mark) {  // the section divider of a group marker
        out.Tag("8BIM");
        out.Tag("lsct");
        out.U32(4);
        out.U32(uint32_t(mark));
      }
      slots.push_back(std::move(s));
    }
    int done = 0;
    // Pixel data must follow in the order of the records and of their channel ids, since readers
    // match them by position.
    for (const Slots& s : slots) {
      const TIEBitmap& b = layers[s.layer].Bitmap();
      for (size_t k = 0; k < s.channels.size(); ++k) {
        // -2 is the mask's id in the file, while ChannelRow knows mask rows as -3; passing -2 on
        // would treat them as a colour channel.
        const int c = s.channels[k];
        // Taken before the compression code, so the channel's length includes those 2 bytes. An
        // empty layer's channels are thus 2 bytes long.
        const int64_t start = out.Pos();
        out.U16(1);
        if (c == -2)
          WriteRows(s.mask->Bitmap(), {-3});
        else
          WriteRows(b, {c});
        out.PatchLength(s.at[k], psb, uint64_t(out.Pos() - start));
      }
      Report(int(int64_t(++done) * 100 / int64_t(slots.size())));
    }
    out.U32(0);  // global layer mask info
    if ((out.Pos() - infoAt) & 1) out.U8(0);  // layer info is padded to an even length
    out.PatchLength(infoAt, psb, uint64_t(out.Pos() - infoAt - (psb ? 8 : 4)));
    out.PatchLength(sectionAt, psb, uint64_t(out.Pos() - sectionAt - (psb ? 8 : 4)));
  }

  // Unlike a layer, the merged image has one compression code and one row table for all its
  // channels, and its alpha comes last instead of first.
  void Merged(const TIEBitmap& merged, bool alpha) {
    out.U16(1);
    std::vector<int> channels;
    for (int c = 0; c < ColourCount(); ++c) channels.push_back(c);
    if (alpha) channels.push_back(-1);
    WriteRows(merged, channels);
  }
};

}  // namespace

// Checks and conversions finish before the header goes out, so a rejected document leaves the
// stream unwritten. A failure after that leaves a partial file behind. The listed exceptions end
// here and reach the caller as Progress.Aborting.
void EncodePsdStream(TStream& Stream, TIOParamsVals& IOParams, TProgressRec& Progress, const TIELayerList& Layers,
                     const TIEBitmap* MergedBitmap) {
  if (!MergedBitmap && Layers.empty()) {
    Progress.Aborting = true;
    return;
  }
  try {
    TPSDWriter w(Stream, IOParams, Progress);
    // The merged image decides the mode; without one, layer 0 is the merged image.
    TIEBitmap mergedCopy;
    const TIEBitmap* merged = MergedBitmap ? MergedBitmap : &Layers.front()->Bitmap;
    const int mode = ModeOf(merged->PixelFormat());
    if (mode < 0 || merged->IsEmpty()) {
      Progress.Aborting = true;
      return;
    }
    // Done before the depth is worked out, so bits comes from the 24-bit copy: 24 / 3 = 8. The
    // pointer moves to the copy and the caller's image stays as it was.
    if (merged->PixelFormat() == ie32RGB) {  // written as 3 channels of 8 bits
      CopyAndConvertFormat(*merged, mergedCopy, ie24RGB);
      merged = &mergedCopy;
    }
    w.mode = mode;
    w.bits = merged->BitCount() / merged->ChannelCount();
    const uint32_t maxSide = w.psb ? kPsbMaxSide : kPsdMaxSide;
    if (uint32_t(merged->Width()) > maxSide || uint32_t(merged->Height()) > maxSide) {
      Progress.Aborting = true;
      return;
    }
    Progress.val = 0;
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, 0);

    // Layers in the document's pixel format and at their displayed size (copies).
    const TIEPixelFormat pf = FormatOf(mode, w.bits);
    std::vector<TPreparedLayer> layers(Layers.size());
    for (size_t i = 0; i < Layers.size(); ++i) {
      TPreparedLayer& L = layers[i];
      L.src = Layers[i].get();
      const TIEBitmap& b = L.src->Bitmap;
      if (b.IsEmpty()) {
        // A layer without pixels (an empty layer, a group marker) is written with an empty box.
        if (L.src->IsMask) {
          Progress.Aborting = true;
          return;
        }
        continue;
      }
      // Duplicates the pixels on the first call and does nothing on later ones, so a format change
      // and a resize can follow each other on the same copy.
      auto copy = [&] {
        if (!L.copied) {
          L.copy.Assign(b);
          L.copied = true;
        }
      };
      // Masks are 8-bit grey whatever the document's mode; ChannelRow widens them for 16-bit
      // documents.
      if (L.src->IsMask) {
        if (b.PixelFormat() != ie8g) {
          copy();
          L.copy.ConvertToPixelFormat(ie8g);
        }
      } else if (mode == psdIndexed) {
        copy();
        // The merged image itself may also be in the layer list; its indices already refer to the
        // document's palette.
        if (&b != MergedBitmap) RemapToPalette(L.copy, *merged);
      } else if (b.PixelFormat() != pf) {
        copy();
        L.copy.ConvertToPixelFormat(pf);
      }
      // The displayed size can differ from the bitmap's own. Records take their box from the
      // bitmap, so the pixels have to be brought to that size first.
      if (L.Bitmap().Width() != L.src->Width() || L.Bitmap().Height() != L.src->Height()) {
        copy();
        IEResample(L.copy, L.src->Width(), L.src->Height(), L.src->UseResampleFilter ? L.src->ResampleFilter : rfNone);
        if (L.copy.PixelFormat() != (L.src->IsMask ? ie8g : pf))
          L.copy.ConvertToPixelFormat(L.src->IsMask ? ie8g : pf);
      }
      if (uint32_t(L.Bitmap().Width()) > maxSide || uint32_t(L.Bitmap().Height()) > maxSide) {
        Progress.Aborting = true;
        return;
      }
    }

    // The merged image's transparency goes in an extra channel flagged by a negative layer
    // count; with no layers of its own, the image also becomes the one layer that carries it.
    const bool mergedAlpha = merged->HasAlphaChannel() && mode != psdBitmap && mode != psdIndexed;
    std::vector<TPreparedLayer> selfLayer;
    if (mergedAlpha && layers.empty()) {
      selfLayer.resize(1);
      // Static, so the pointer kept in selfLayer stays valid while the sections are written. It
      // supplies default properties; the pixels come from the copy.
      static const TIELayer kPlain;
      selfLayer[0].src = &kPlain;
      selfLayer[0].copy.Assign(*merged);
      selfLayer[0].copied = true;
    }
    w.Header(*merged, w.ColourCount() + (mergedAlpha ? 1 : 0));
    w.ColourData(*merged);
    w.Resources(*merged);
    w.Layers(selfLayer.empty() ? layers : selfLayer, mergedAlpha);
    TIEBitmap matted;
    // Only the flattened image is blended; the layers keep their unblended colours. When
    // MatteOverWhite declines, as for CMYK, the merged image is written as it is, still with its
    // alpha.
    w.Merged(mergedAlpha && MatteOverWhite(*merged, matted) ? matted : *merged, mergedAlpha);
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, 100);
  } catch (const EPsdWrite&) {
    // The flag may be set already, because Report throws the same type after a cancel.
    Progress.Aborting = true;
  } catch (const EStreamError&) {
    Progress.Aborting = true;
  } catch (const EIEException&) {
    Progress.Aborting = true;
  } catch (const std::bad_alloc&) {
    Progress.Aborting = true;
  }
}
