// The PCX reader.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "formats/pcx/pcx.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/failure.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Decodes run-length data into plane lines; a run may go on across lines and planes, so the
// state is kept between rows. Reads never pass the end of the data.
class TPcxRle {
public:
  // Borrows the data without copying, so the buffer must outlive this object.
  TPcxRle(const uint8_t* data, size_t size, bool rle) : d_(data), n_(size), rle_(rle) {}
  // Writes exactly count bytes each time. Whatever the data cannot supply becomes zero and is
  // remembered in short_, so the caller can finish its loop and ask Short() once at the end.
  void Fill(uint8_t* out, size_t count) {
    if (!rle_) {
      const size_t take = std::min(count, n_ - std::min(p_, n_));
      if (take) std::memcpy(out, d_ + p_, take);
      std::memset(out + take, 0, count - take);
      p_ += take;
      short_ = short_ || take < count;
      return;
    }
    size_t k = 0;
    while (k < count) {
      // A run left over from the previous call is used up before new data are read. With 5 bytes
      // of a run left and 3 to fill, 3 are written and 2 wait for the next row.
      if (run_ > 0) {
        const size_t take = std::min<size_t>(run_, count - k);
        std::memset(out + k, value_, take);
        k += take;
        run_ -= uint32_t(take);
        continue;
      }
      if (p_ >= n_) break;
      const uint8_t b = d_[p_++];
      if (b >= 192) {
        // The low six bits are the count: 0xC5 followed by 7 gives five bytes of 7. A count of 0
        // consumes its value byte and writes nothing.
        run_ = b & 63;
        value_ = p_ < n_ ? d_[p_++] : 0;
      } else {
        out[k++] = b;
      }
    }
    std::memset(out + k, 0, count - k);
    short_ = short_ || k < count;
  }
  // The data ended before every line was filled.
  bool Short() const { return short_; }

private:
  const uint8_t* d_;
  size_t n_, p_ = 0;
  bool rle_;
  // The unwritten rest of the current run, and below it the byte being repeated.
  uint32_t run_ = 0;
  uint8_t value_ = 0;
  bool short_ = false;
};

}  // namespace

void DecodePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, int64_t Size,
                     TProgressRec& Progress, bool Preview) {
  if (Progress.Aborting) return;
  try {
    const int64_t start = Stream.Position();
    // The caller's size is only an upper limit; it is cut to what the stream really holds.
    Size = std::min(Size, Stream.Size() - start);
    uint8_t h[128];
    if (Size < 128 || Stream.Read(h, 128) != 128 || h[0] != 10 || h[3] > 8 || h[2] > 1) {
      Progress.Aborting = true;
      return;
    }
    const int bits = h[3], planes = h[65];
    // The header stores inclusive corners, hence the 1: a left edge of 0 and a right edge of 639
    // make 640 pixels. Corners in the wrong order give zero or less and are refused below.
    const int w = int(U16(h + 8)) - int(U16(h + 4)) + 1;
    const int hgt = int(U16(h + 10)) - int(U16(h + 6)) + 1;
    const int bpl = U16(h + 66);
    const bool palette256 = planes == 1 && bits > 4;
    // Only the layouts this reader decodes are accepted: anything else would come out blank.
    const bool known = (planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) ||
                       (planes == 3 && bits == 8) || (planes >= 2 && planes <= 4 && bits == 1);
    // A plane line must hold all its pixels, or the row loops would read past it: 10 pixels of 1
    // bit need at least 2 bytes. An image with 256 colours also needs room for the 769 bytes at
    // its end.
    if (w <= 0 || hgt <= 0 || !known || int64_t(bpl) * 8 < int64_t(w) * bits || (palette256 && Size < 128 + 769)) {
      Progress.Aborting = true;
      return;
    }
    IOParams.SetImageCount(1);
    const int dx = U16(h + 12), dy = U16(h + 14);
    // One missing resolution value discards both, so the defaults are used as a pair.
    if (dx == 0 || dy == 0) {
      IOParams.SetDpiX(IEGlobalSettings().DefaultDPIX);
      IOParams.SetDpiY(IEGlobalSettings().DefaultDPIY);
    } else {
      IOParams.SetDpiX(dx);
      IOParams.SetDpiY(dy);
    }
    std::array<TRGB, 16> pal16;
    // The file stores red, green, blue while TRGB is initialised blue first, so the three bytes
    // are taken in reverse.
    for (int i = 0; i < 16; ++i) pal16[size_t(i)] = TRGB{h[16 + i * 3 + 2], h[16 + i * 3 + 1], h[16 + i * 3]};
    std::array<TRGB, 256> pal256{};
    if (palette256) {
      uint8_t raw[768];
      Stream.SetPosition(start + Size - 768);
      if (Stream.Read(raw, 768) != 768) {
        Progress.Aborting = true;
        return;
      }
      for (int i = 0; i < 256; ++i) pal256[size_t(i)] = TRGB{raw[i * 3 + 2], raw[i * 3 + 1], raw[i * 3]};
      // Reading the palette moved the stream to the end of the image; the pixel data start right
      // after the header.
      Stream.SetPosition(start + 128);
    }
    IOParams.BitsPerSample = bits;
    IOParams.SamplesPerPixel = planes;
    IOParams.Width = IOParams.OriginalWidth = w;
    IOParams.Height = IOParams.OriginalHeight = hgt;
    IOParams.PCX_Version = h[1];
    if (bits == 8 && planes == 1) {
      IOParams.SetColorMap(pal256.data(), 256);
    } else if (bits == 1 && planes > 1) {
      // Separate 1-bit planes are reported as one sample of several bits, with a matching palette:
      // 3 planes become 3 bits and 8 colours.
      IOParams.SetColorMap(pal16.data(), 1 << planes);
      IOParams.BitsPerSample = planes;
      IOParams.SamplesPerPixel = 1;
    } else if (bits < 8) {
      IOParams.SetColorMap(pal16.data(), 1 << bits);
    } else {
      IOParams.FreeColorMap();
    }
    if (Preview) return;

    // Two bytes of run-length data give at most 63: far less data than that is no image.
    const uint64_t need = uint64_t(bpl) * uint64_t(planes) * uint64_t(hgt);
    // The factor 32 is 63 / 2 rounded up, so no valid image is refused. If 6400 bytes are needed,
    // 200 bytes of data pass and 199 do not. The test comes before the bitmap is allocated, so a
    // tiny file cannot claim a huge one.
    if (uint64_t(Size - 128) * 32 < need) {
      IEReportTooLarge(uint64_t(w), uint64_t(hgt), uint64_t(Size - 128));
      Progress.Aborting = true;
      return;
    }
    // One bit is black and white unless the header gives two other distinct colours.
    const bool twoColours = !(pal16[0] == TRGB{} && pal16[1] == (TRGB{255, 255, 255})) && !(pal16[0] == pal16[1]);
    const TIEPixelFormat pf = (bits == 1 && planes == 1 && !twoColours) ? ie1g : ie24RGB;
    if (!Bitmap.TryAllocate(w, hgt, pf)) {
      Progress.Aborting = true;
      return;
    }
    std::vector<uint8_t> data(size_t(Size - 128));
    // Shrinking to the count really read makes a short read show up as missing data in Fill.
    data.resize(size_t(std::max<int64_t>(Stream.Read(data.data(), int64_t(data.size())), 0)));
    TPcxRle rle(data.data(), data.size(), h[2] == 1);
    std::vector<uint8_t> line(size_t(bpl) * size_t(planes));
    const double step = 100.0 / hgt;
    int lastPer = -1;
    for (int y = 0; y < hgt && !Progress.Aborting; ++y) {
      rle.Fill(line.data(), line.size());
      uint8_t* row = Bitmap.ScanLine(y);
      TRGB* rgb = reinterpret_cast<TRGB*>(row);
      const uint8_t* l0 = line.data();
      if (planes == 1 && bits == 8) {
        for (int x = 0; x < w; ++x) rgb[x] = pal256[l0[x]];
      } else if (planes == 1 && bits == 4) {
        // The left pixel is in the high half of the byte: x = 5 takes the low half of byte 2.
        for (int x = 0; x < w; ++x) rgb[x] = pal16[(x & 1) ? (l0[x >> 1] & 15) : (l0[x >> 1] >> 4)];
      } else if (planes == 1 && bits == 2) {
        // Four pixels per byte, leftmost in the top bits: x = 5 reads byte 1 shifted right by 4.
        for (int x = 0; x < w; ++x) rgb[x] = pal16[(l0[x >> 2] >> (6 - 2 * (x & 3))) & 3];
      } else if (pf == ie1g) {
        std::memcpy(row, l0, size_t(w + 7) / 8);
      } else if (planes == 1) {
        for (int x = 0; x < w; ++x) rgb[x] = pal16[(l0[x >> 3] >> (7 - (x & 7))) & 1];
      } else if (planes == 3 && bits == 8) {
        // The planes follow each other as red, green, blue, each bpl bytes long including its
        // padding.
        for (int x = 0; x < w; ++x) rgb[x] = TRGB{l0[2 * bpl + x], l0[bpl + x], l0[x]};
      } else {
        // One bit per plane, plane p weighing 2^p.
        for (int x = 0; x < w; ++x) {
          const int byte = x >> 3, bit = 7 - (x & 7);
          int v = 0;
          // With 4 planes whose bits are 1, 0, 1, 0 from plane 0 up, v is 1 + 4 = 5.
          for (int p = 0; p < planes; ++p) v |= ((l0[p * bpl + byte] >> bit) & 1) << p;
          rgb[x] = pal16[size_t(v)];
        }
      }
      const int per = int((y + 1) * step);
      Progress.ReportChanged(per, lastPer);
    }
    // A file cut short is damaged, not an image with a black bottom.
    if (rle.Short()) Progress.Aborting = true;
  } catch (const std::exception&) {
    Progress.Aborting = true;
  }
}
