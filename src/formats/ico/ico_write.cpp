// Icon writers: one image at several sizes, or the images of a list.
//
// Each image is converted to the kind its entry says (1-bit, 4- or 8-bit palette, 24- or 32-bit)
// before its rows are written, so that every entry is a valid bitmap whatever the source format.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/ico/ico.h"
#include "imageio/codecs/quantizer.h"
#include "platform/byteorder.h"
#include "platform/imageproc.h"
#include "platform/settings.h"

namespace {

// The longest side a directory byte can express, with 256 stored as 0.
constexpr int kMaxIconSide = 256;

// Bits of an entry from samples x bits per sample: 3 x 8 24, 4 x 8 32, 1 x 1 1, 1 x 4 4, else 8.
int KindBits(int spp, int bps) {
  if (spp == 3 && bps == 8) return 24;
  if (spp == 4 && bps == 8) return 32;
  if (spp == 1 && bps == 1) return 1;
  if (spp == 1 && bps == 4) return 4;
  return 8;
}

// The reverse of KindBits: 4 becomes 1 x 4 and 32 becomes 4 x 8, so the record describes the image
// being written.
void SetSamples(TIOParamsVals& p, int bits) {
  p.SamplesPerPixel = bits == 24 ? 3 : bits == 32 ? 4 : 1;
  p.BitsPerSample = bits >= 24 ? 8 : bits;
}

// Writes one image at the stream's position; its byte count goes to `bytes`. The source's
// alpha channel (if any) gives the AND rows and, at 32 bits, the fourth bytes. `single`: 4/8-bit
// palettes keep entry 0 for transparent pixels.
bool WriteIconImage(TStream& s, const TIEBitmap& src, int bits, bool single, TIOParamsVals& p, bool& aborting,
                    uint32_t& bytes) {
  const int w = src.Width(), h = src.Height();
  const int64_t rowlen = ((int64_t(w) * bits + 31) / 32) * 4, andlen = ((int64_t(w) + 31) / 32) * 4;
  // Taken from src and used throughout, because img may later point at a converted copy.
  const TIEBitmap* alpha = src.AlphaChannelPtr();
  const TIEBitmap* img = &src;
  TIEBitmap conv;
  std::vector<TRGB> pal;
  std::vector<uint8_t> indexes;  // w x h palette indexes for 4/8 bits
  if (bits == 1) {
    if (src.PixelFormat() != ie1g) {
      CopyAndConvertFormat(src, conv, ie1g);
      img = &conv;
    }
    pal = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  } else if (bits == 4 || bits == 8) {
    const int n = 1 << bits;
    pal.assign(size_t(n), TRGB{});
    indexes.resize(size_t(w) * size_t(h));
    bool own = false;
    if (src.PixelFormat() == ie8p) {
      int maxIdx = 0;
      for (int y = 0; y < h; ++y) maxIdx = std::max<int>(maxIdx, *std::max_element(src.ScanLine(y), src.ScanLine(y) + w));
      if (maxIdx < n) {  // a larger palette is reduced below
        own = true;
        // The source's colours and indexes go out unchanged, so no quantizing loss occurs when the
        // highest index fits: 15 does at 4 bits, 16 does not.
        std::copy(src.Palette(), src.Palette() + n, pal.begin());
        for (int y = 0; y < h; ++y) std::memcpy(&indexes[size_t(y) * size_t(w)], src.ScanLine(y), size_t(w));
      }
    }
    if (!own) {
      if (src.PixelFormat() != ie24RGB) {
        CopyAndConvertFormat(src, conv, ie24RGB);
        img = &conv;
      }
      // With entry 0 set aside, the quantizer fills only the rest. At 4 bits it picks 15 colours
      // and returns 0 to 14, which are shifted below to 1 to 15.
      const int first = single ? 1 : 0;
      TIEQuantizer q(*img, std::span<TRGB>(pal.data() + first, size_t(n - first)), n - first);
      for (int y = 0; y < h; ++y) {
        uint8_t* out = &indexes[size_t(y) * size_t(w)];
        q.GetRGBIndexes(reinterpret_cast<const TRGB*>(img->ScanLine(y)), w, out);
        for (int x = 0; x < w; ++x) {
          // Partly transparent pixels count as transparent here, matching the AND rows written
          // further down.
          if (single && alpha && alpha->ScanLine(y)[x] != 255)
            out[x] = 0;
          else
            out[x] = uint8_t(out[x] + first);
        }
      }
    }
    if (single) p.SetColorMap(pal.data(), n);
  } else if (src.PixelFormat() != ie24RGB) {
    CopyAndConvertFormat(src, conv, ie24RGB);
    img = &conv;
  }

  uint8_t hdr[40] = {};
  StoreLE32(hdr, 40);
  StoreLE32(hdr + 4, uint32_t(w));
  // Doubled because the height covers the colour rows and the AND rows; the readers halve it
  // again.
  StoreLE32(hdr + 8, uint32_t(h) * 2);
  StoreLE16(hdr + 12, 1);
  StoreLE16(hdr + 14, uint16_t(bits));
  // For 32 x 32 at 24 bits this is (96 + 4) * 32 = 3200 bytes.
  StoreLE32(hdr + 20, uint32_t((rowlen + andlen) * h));
  // The resolution fields stay 0: icon readers expect them so and warn about any other value.
  const int64_t at = s.Position();
  if (!SafeStreamWrite(s, aborting, hdr, 40)) return false;
  // The palette is empty at 24 and 32 bits, so no colour table is written for them.
  for (const TRGB& c : pal) {
    const uint8_t e[4] = {c.b, c.g, c.r, 0};
    if (!SafeStreamWrite(s, aborting, e, 4)) return false;
  }
  std::vector<uint8_t> row(size_t(std::max(rowlen, andlen)));
  for (int y = h - 1; y >= 0; --y) {
    // Clears the padding bytes, and also the old pixels, which the 4-bit case would otherwise OR
    // into.
    std::fill(row.begin(), row.end(), 0);
    const uint8_t* line = img->ScanLine(y);
    switch (bits) {
      case 1: std::memcpy(row.data(), line, size_t((w + 7) / 8)); break;
      case 4:
        for (int x = 0; x < w; ++x) {
          const uint8_t v = indexes[size_t(y) * size_t(w) + size_t(x)] & 15;
          // The even pixel goes into the high half: indexes 3 and 10 make 0x3A.
          row[size_t(x / 2)] |= uint8_t((x & 1) ? v : v << 4);
        }
        break;
      case 8: std::memcpy(row.data(), &indexes[size_t(y) * size_t(w)], size_t(w)); break;
      case 24: std::memcpy(row.data(), line, size_t(w) * 3); break;
      case 32:
        for (int x = 0; x < w; ++x) {
          std::memcpy(&row[4 * size_t(x)], line + 3 * x, 3);
          // Without an alpha channel the pixel is marked opaque; a 0 here would mean transparent.
          row[4 * size_t(x) + 3] = alpha ? alpha->ScanLine(y)[x] : 255;
        }
        break;
    }
    if (!SafeStreamWrite(s, aborting, row.data(), rowlen)) return false;
  }
  for (int y = h - 1; y >= 0; --y) {
    std::fill(row.begin(), row.end(), 0);
    // A set bit means transparent, so with no alpha channel the rows stay zero and the whole image
    // is opaque.
    if (alpha)
      for (int x = 0; x < w; ++x)
        if (alpha->ScanLine(y)[x] != 255) row[size_t(x / 8)] |= uint8_t(0x80 >> (x & 7));
    if (!SafeStreamWrite(s, aborting, row.data(), andlen)) return false;
  }
  bytes = uint32_t(s.Position() - at);
  return true;
}

// Brings a bitmap within the icon size limit (keeps the aspect ratio).
void FitIconSize(TIEBitmap& b) {
  if (b.Width() <= kMaxIconSide && b.Height() <= kMaxIconSide) return;
  // The longer side becomes 256: 512 x 128 turns into 256 x 64. The clamp keeps a very thin image
  // at least one pixel wide or high.
  const double f = double(kMaxIconSide) / std::max(b.Width(), b.Height());
  const int w = std::clamp(int(std::lround(b.Width() * f)), 1, kMaxIconSide);
  const int h = std::clamp(int(std::lround(b.Height() * f)), 1, kMaxIconSide);
  IEResample(b, w, h, b.PixelFormat() == ie1g ? rfNone : IEGlobalSettings().DefaultResampleFilter);
}

// Fills the room left by WriteHeader once sizes and offsets are known. On success the stream
// returns to where it stood, which must therefore be the end of the images.
bool WriteDirectory(TStream& s, int64_t start, const std::vector<TIcoMultiWriter::Entry>& entries, bool& aborting) {
  const int64_t end = s.Position();
  s.SetPosition(start + 6);
  for (const auto& e : entries) {
    uint8_t d[16] = {};
    d[0] = uint8_t(e.width & 0xFF);  // 256 is stored as 0
    d[1] = uint8_t(e.height & 0xFF);
    if (e.bits <= 8) {
      // 256 colours do not fit in a byte, so 8 bits is stored as 255. Planes and bit count stay 0
      // at these depths, and DecodeIcoStream gets 8 back from the 255.
      d[2] = uint8_t(std::min(1 << e.bits, 255));
    } else {
      StoreLE16(d + 4, 1);
      StoreLE16(d + 6, uint16_t(e.bits));
    }
    StoreLE32(d + 8, e.size);
    StoreLE32(d + 12, e.offset);
    if (!SafeStreamWrite(s, aborting, d, 16)) return false;
  }
  s.SetPosition(end);
  return true;
}

// Writes the 6-byte header and zeros for the entries, so that images can follow at once. With
// three images the first one starts at offset 54.
bool WriteHeader(TStream& s, int count, bool& aborting) {
  uint8_t h[6] = {0, 0, 1, 0, uint8_t(count), uint8_t(count >> 8)};
  if (!SafeStreamWrite(s, aborting, h, 6)) return false;
  const std::vector<uint8_t> room(size_t(count) * 16, 0);
  return SafeStreamWrite(s, aborting, room.data(), int64_t(room.size()));
}

}  // namespace

// Writes header, images and then the directory. A failure part-way returns early and leaves the
// reserved entries as zeros.
void EncodeIcoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                     std::span<const TSize> Sizes, std::span<const int32_t> BitCounts) {
  const int count = int(std::min<size_t>(Sizes.size(), 65535));
  const int64_t start = Stream.Position();
  if (Bitmap.IsEmpty() || count == 0 || !WriteHeader(Stream, count, Progress.Aborting)) {
    Progress.Aborting = true;
    return;
  }
  Params.FreeColorMap();
  if (Bitmap.PixelFormat() != ie24RGB) Params.SamplesPerPixel = Params.BitsPerSample = 1;
  // Must be worked out before the loop, because SetSamples overwrites these fields for each image.
  const int recordBits = KindBits(Params.SamplesPerPixel, Params.BitsPerSample);
  std::vector<TIcoMultiWriter::Entry> entries;
  for (int k = 0; k < count; ++k) {
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, k * 100 / count);
    if (Progress.Aborting) return;
    // Directory bytes hold at most 256.
    const int w = std::clamp(Sizes[size_t(k)].cx, 1, kMaxIconSide), h = std::clamp(Sizes[size_t(k)].cy, 1, kMaxIconSide);
    TIEBitmap work;
    // Each size is made from the original bitmap, not from the previous result, so the losses do
    // not add up.
    IEResample(Bitmap, work, w, h, Bitmap.PixelFormat() == ie1g ? rfNone : IEGlobalSettings().DefaultResampleFilter);
    const int asked = size_t(k) < BitCounts.size() ? BitCounts[size_t(k)] : 0;
    // A missing or zero bit count means the record's own depth; an unsupported one such as 16
    // becomes 24.
    const int bits = asked == 8 || asked == 32 || asked == 4 || asked == 1 ? asked : asked == 0 ? recordBits : 24;
    SetSamples(Params, bits);
    TIcoMultiWriter::Entry e{w, h, bits, 0, uint32_t(Stream.Position() - start)};
    if (!WriteIconImage(Stream, work, bits, true, Params, Progress.Aborting, e.size)) return;
    entries.push_back(e);
  }
  WriteDirectory(Stream, start, entries, Progress.Aborting);
}

// Call Begin, then Add for each image, then End, on the same stream. Clearing the entries lets one
// writer be used for several files.
void TIcoMultiWriter::Begin(TStream& Stream, int Count, TProgressRec& Progress) {
  start_ = Stream.Position();
  count_ = std::clamp(Count, 0, 65535);
  entries_.clear();
  WriteHeader(Stream, count_, Progress.Aborting);
}

void TIcoMultiWriter::Add(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  // Images beyond the announced count are ignored without an error, since the directory has no
  // room for them.
  if (Progress.Aborting || int(entries_.size()) >= count_) return;
  if (Bitmap.IsEmpty()) {
    Progress.Aborting = true;
    return;
  }
  if (Bitmap.PixelFormat() != ie24RGB && Bitmap.PixelFormat() != ie8p) Params.SamplesPerPixel = Params.BitsPerSample = 1;
  Params.FreeColorMap();
  const int bits = KindBits(Params.SamplesPerPixel, Params.BitsPerSample);
  // Works on a copy, so the caller's bitmap keeps its size.
  TIEBitmap work(Bitmap);
  FitIconSize(work);
  Entry e{work.Width(), work.Height(), bits, 0, uint32_t(Stream.Position() - start_)};
  // Passing false leaves the full palette to the image's colours; transparency is carried by the
  // AND rows.
  if (!WriteIconImage(Stream, work, bits, false, Params, Progress.Aborting, e.size)) return;
  entries_.push_back(e);
}

void TIcoMultiWriter::End(TStream& Stream, TProgressRec& Progress) {
  if (Progress.Aborting) return;
  // Images that were not added leave no entry: the count follows what was written.
  if (int(entries_.size()) != count_) {
    const int64_t end = Stream.Position();
    Stream.SetPosition(start_ + 4);
    const uint8_t c[2] = {uint8_t(entries_.size()), uint8_t(entries_.size() >> 8)};
    SafeStreamWrite(Stream, Progress.Aborting, c, 2);
    // WriteDirectory takes the current position as the end of the file, so it has to be restored
    // first.
    Stream.SetPosition(end);
  }
  WriteDirectory(Stream, start_, entries_, Progress.Aborting);
}

void EncodeIcoStreamMulti(TStream& Stream, std::span<const TIcoImage> Images, TProgressRec& Progress) {
  TIcoMultiWriter w;
  w.Begin(Stream, int(Images.size()), Progress);
  const int n = int(Images.size());
  for (int k = 0; k < n && !Progress.Aborting; ++k) {
    // An item without a bitmap or a record is skipped, and End then lowers the count to match.
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, k * 100 / n);
    if (Images[size_t(k)].Bitmap && Images[size_t(k)].Params)
      w.Add(Stream, *Images[size_t(k)].Bitmap, *Images[size_t(k)].Params, Progress);
  }
  w.End(Stream, Progress);
}
