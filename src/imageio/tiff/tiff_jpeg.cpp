// JPEG inside TIFF: JPEG-compressed strips and tiles (compression 7, with the JPEGTables stream)
// and old-style JPEG pages (compression 6), decoded through the JPEG reader.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "platform/streams.h"

namespace {

std::atomic<TTiffJpegStreamDecoder> gDecoder{nullptr};
std::atomic<TTiffJpegMeasurer> gMeasurer{nullptr};

int64_t gMeasure(TStream& s) {
  TTiffJpegMeasurer m = gMeasurer.load();
  return m ? m(s) : -1;
}

// Without the JPEG module the page fails.
int DecodeJpeg(TStream& s, TStream* tables, TIEBitmap& b, bool native, int maxRows, bool icc, bool dropIcc,
               bool invertCmyk, bool metadata, bool rawYCbCr, bool paramsOnly, TProgressRec& pr, TIOParamsVals& p) {
  TTiffJpegStreamDecoder d = gDecoder.load();
  if (!d) {
    pr.Aborting = true;
    return 0;
  }
  return d(s, tables, b, native, maxRows, icc, dropIcc, invertCmyk, metadata, rawYCbCr, paramsOnly, pr, p);
}

// Bytes of a block that lie in the stream (a count of 0 or past the end means "to the end").
int64_t AvailableBytes(int64_t streamSize, int64_t offset, int64_t count) {
  if (offset < 0 || offset >= streamSize) return 0;
  const int64_t avail = streamSize - offset;
  if (count <= 0 || count > avail) count = avail;
  return count;
}

bool ReadAt(TStream& s, int64_t at, int64_t n, std::vector<uint8_t>& buf) {
  buf.resize(size_t(std::max<int64_t>(n, 0)));
  if (n <= 0) return false;
  s.SetPosition(at);
  const int64_t got = s.Read(buf.data(), n);
  buf.resize(size_t(std::max<int64_t>(got, 0)));
  return got > 0;
}

// Width and height from the first SOFn frame header of a JPEG datastream.
bool JpegFrameSize(const uint8_t* d, size_t size, int& w, int& h) {
  size_t p = 0;
  while (p + 1 < size && !(d[p] == 0xFF && d[p + 1] == 0xD8)) ++p;
  p += 2;
  while (p + 4 <= size) {
    if (d[p] != 0xFF) return false;
    const uint8_t m = d[p + 1];
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return false;
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      p += 2;
      continue;
    }
    const size_t len = size_t(d[p + 2]) << 8 | d[p + 3];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (p + 9 > size) return false;
      h = d[p + 5] << 8 | d[p + 6];
      w = d[p + 7] << 8 | d[p + 8];
      return true;
    }
    p += 2 + len;
  }
  return false;
}

// False when the datastream's frame is larger than the pixels it stands for (MCU padding
// allowed): such a frame is damage, and decoding it would allocate for nothing. A stream whose
// frame header is not found is left to the decoder.
bool FrameFits(const uint8_t* d, size_t size, int maxW, int maxH) {
  int w = 0, h = 0;
  if (!JpegFrameSize(d, size, w, h)) return true;
  return w <= maxW + 16 && h <= maxH + 16;
}

// A record for one JPEG decode: full size, no metadata of its own left on the page's record.
void PrepareScratch(TIOParamsVals& p) {
  p.JPEG_Scale = ioJPEG_FULLSIZE;
  p.Width = 0;
  p.Height = 0;
}

// Copies the decoded rectangle to (x, y) of the bitmap, clipped to both. False when the decoded
// format cannot go into the bitmap's.
bool PlaceBlock(const TIEBitmap& src, TIEBitmap& dst, int x, int y, int maxRows, bool plainInks) {
  const int rows = std::min({src.Height(), maxRows, dst.Height() - y});
  const int cols = std::min(src.Width(), dst.Width() - x);
  if (rows <= 0 || cols <= 0) return true;
  const TIEPixelFormat sf = src.PixelFormat(), df = dst.PixelFormat();
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src.ScanLine(r);
    uint8_t* d = dst.ScanLine(y + r);
    if (sf == df && (df == ie24RGB || df == ie8g)) {
      const int bpp = df == ie24RGB ? 3 : 1;
      std::memcpy(d + size_t(x) * bpp, s, size_t(cols) * bpp);
    } else if (sf == ieCMYK && df == ieCMYK) {
      // The bitmap keeps inverted inks; a TIFF stores plain ones.
      d += size_t(x) * 4;
      for (int i = 0; i < cols * 4; ++i) d[i] = plainInks ? uint8_t(255 - s[i]) : s[i];
    } else if (sf == ie8g && df == ie24RGB) {
      d += size_t(x) * 3;
      for (int i = 0; i < cols; ++i, d += 3) d[0] = d[1] = d[2] = s[i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool DecodeTiffJpegBlock(TTIFFReaderContext& ctx, TIEBitmap& bitmap, const uint8_t* data, int64_t size, int x, int y,
                         int maxRows, TProgressRec& progress) {
  if (!data || size <= 0) return true;  // nothing arrived: the block stays blank
  const int blockW = ctx.TileWidth > 0 ? ctx.TileWidth : ctx.ImageWidth;
  const int blockH = ctx.TileLength > 0 ? ctx.TileLength : std::max(ctx.RowsPerStrip, maxRows);
  if (!FrameFits(data, size_t(size), blockW, blockH)) {
    progress.Aborting = true;
    return false;
  }
  TIEMemStream js(data, size);
  std::unique_ptr<TIEMemStream> tables;
  if (!ctx.JPEGTables.empty()) tables = std::make_unique<TIEMemStream>(ctx.JPEGTables.data(), int64_t(ctx.JPEGTables.size()));
  const TIEPixelFormat pf = bitmap.PixelFormat();
  const int P = ctx.PhotometricInterpretation;
  // RGB pages carry their samples as they are (no colour transform), whatever the component
  // identifiers of the datastream suggest; they come out R,G,B and are turned to B,G,R below.
  const bool rgbRaw = P == 2;
  TIEBitmap temp;
  TIOParamsVals scratch;
  PrepareScratch(scratch);
  DecodeJpeg(js, tables.get(), temp, pf != ie24RGB, -1, true, false, P == 5, false, rgbRaw, false, progress,
                   scratch);
  if (progress.Aborting) return false;
  if (rgbRaw && temp.PixelFormat() == ie24RGB) {
    for (int r = 0; r < temp.Height(); ++r) {
      uint8_t* p = temp.ScanLine(r);
      for (int i = 0; i < temp.Width(); ++i, p += 3) std::swap(p[0], p[2]);
    }
  }
  if (!PlaceBlock(temp, bitmap, x, y, maxRows, P == 5)) {
    progress.Aborting = true;
    return false;
  }
  return true;
}

void ReadTiffOldJpeg(TTIFFReaderContext& ctx, TIEBitmap& bitmap, TProgressRec& progress) {
  TStream& s = *ctx.Stream;
  const int64_t size = s.Size();
  const int W = ctx.ImageWidth, H = ctx.ImageHeight;
  const bool counts = !ctx.StripByteCounts.empty() && !ctx.StripOffsets.empty() && W > 0 && H > 0 && !ctx.ExifThumb;

  if (counts) {
    // Each strip becomes a datastream of its own: the interchange-format header, strip 0's first
    // marker segment (strips after the first may lack it), then the strip's bytes.
    if (!bitmap.TryAllocate(W, H, ie24RGB)) {
      progress.Aborting = true;
      return;
    }
    const int rps = std::max(ctx.RowsPerStrip, 1);
    const int strips = int(std::min<size_t>(ctx.StripOffsets.size(), size_t((H + rps - 1) / rps)));
    std::vector<uint8_t> header, first, strip;
    const int64_t jif = ctx.StreamBase + ctx.JPEGInterchangeFormat;
    if (ctx.JPEGInterchangeFormatLength > 0 && ctx.JPEGInterchangeFormat > 0)
      ReadAt(s, jif, AvailableBytes(size, jif, ctx.JPEGInterchangeFormatLength), header);
    {
      const int64_t off0 = ctx.StreamBase + ctx.StripOffsets[0];
      std::vector<uint8_t> head;
      if (ReadAt(s, off0, AvailableBytes(size, off0, 4), head) && head.size() == 4 && head[0] == 0xFF) {
        const int64_t len = (int64_t(head[2]) << 8 | head[3]) + 2;
        ReadAt(s, off0, std::min(len, AvailableBytes(size, off0, len)), first);
      }
    }
    // A strip needs no more bytes than several times its raw pixels.
    const int64_t maxStrip = int64_t(W) * 3 * rps * 4 + 65536;
    int64_t done = 0;  // rows delivered
    for (int i = 0; i < strips && !progress.Aborting; ++i) {
      const int row = rps * i;
      const int want = std::min(rps, H - row);
      const int64_t off = ctx.StreamBase + ctx.StripOffsets[size_t(i)];
      const int64_t cnt = size_t(i) < ctx.StripByteCounts.size() ? ctx.StripByteCounts[size_t(i)] : 0;
      // A strip outside the file, or one the file ends in, leaves a hole that the JPEG decoder
      // would fill with grey: the page is damaged.
      if (off < 0 || off >= size || (cnt > 0 && cnt > size - off)) {
        progress.Aborting = true;
        break;
      }
      ReadAt(s, off, std::min(AvailableBytes(size, off, cnt), maxStrip), strip);
      if (strip.empty()) {
        progress.Aborting = true;
        break;
      }
      std::vector<uint8_t> js(header);
      if (i > 0) js.insert(js.end(), first.begin(), first.end());
      js.insert(js.end(), strip.begin(), strip.end());
      if (!FrameFits(js.data(), js.size(), W, H)) {
        progress.Aborting = true;
        break;
      }
      TIEMemStream ms(js.data(), int64_t(js.size()));
      TIEBitmap temp;
      TIOParamsVals scratch;
      PrepareScratch(scratch);
      bool stripFailed = false;
      TProgressRec pr(stripFailed);
      if (strips == 1) {
        pr.fOnProgress = progress.fOnProgress;
        pr.Sender = progress.Sender;
      }
      const int rows = DecodeJpeg(ms, nullptr, temp, false, want, false, false, false, false, false, false, pr,
                                        scratch);
      // A strip whose end is damaged still shows the rows that came out of it.
      if (stripFailed && rows * 2 <= want) {
        progress.Aborting = true;
        break;
      }
      if (!temp.IsEmpty() && !PlaceBlock(temp, bitmap, 0, row, std::min(rows, want), false)) progress.Aborting = true;
      if (!temp.IsEmpty()) done += std::min({rows, want, temp.Height()});
      if (strips > 1 && progress.fOnProgress) progress.fOnProgress(progress.Sender, int(int64_t(i + 1) * 100 / strips));
    }
    if (done * 2 < H) progress.Aborting = true;
    return;
  }

  // One datastream: at the interchange format, or at the first strip.
  int64_t start = 0;
  if (ctx.JPEGInterchangeFormat != 0 || ctx.StripOffsets.empty())
    start = ctx.StreamBase + ctx.JPEGInterchangeFormat;
  else
    start = ctx.StreamBase + ctx.StripOffsets[0];
  if (start < 0 || start >= size) {
    progress.Aborting = true;
    return;
  }
  s.SetPosition(start);
  int64_t len = gMeasure(s);
  if (ctx.JPEGInterchangeFormatLength > 0 && ctx.JPEGInterchangeFormat != 0)
    len = std::min(len, ctx.JPEGInterchangeFormatLength);
  std::vector<uint8_t> buf;
  if (len <= 0 || start + len > size || !ReadAt(s, start, len, buf)) {
    progress.Aborting = true;
    return;
  }
  // A thumbnail's size is known only from its frame header; refuse a large one before the
  // decoder allocates it.
  if (ctx.ExifThumb) {
    int w = 0, h = 0;
    if (!JpegFrameSize(buf.data(), buf.size(), w, h) || w > 400 || h > 400) {
      progress.Aborting = true;
      return;
    }
  } else if (W > 0 && H > 0 && !FrameFits(buf.data(), buf.size(), W, H)) {
    progress.Aborting = true;
    return;
  }
  // A datastream that runs to the end of the file without its end marker was cut off: the
  // decoder would fill the rows it lacks with grey.
  if (start + len >= size && (buf.size() < 2 || buf[buf.size() - 2] != 0xFF || buf.back() != 0xD9)) {
    progress.Aborting = true;
    return;
  }
  TIEMemStream js(buf.data(), int64_t(buf.size()));
  TIOParamsVals scratch;  // the page's own record stays as the directory says
  PrepareScratch(scratch);
  DecodeJpeg(js, nullptr, bitmap, ctx.RefParams && ctx.RefParams->IsNativePixelFormat, -1, false, false, false,
                   false, false, false, progress, scratch);
}

void SetTiffJpegStreamDecoder(TTiffJpegStreamDecoder Decoder, TTiffJpegMeasurer Measurer) {
  gDecoder.store(Decoder);
  gMeasurer.store(Measurer);
}
