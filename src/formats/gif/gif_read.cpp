// The GIF reader: walks the blocks of the file, decodes the frame asked for and counts them all.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "formats/gif/gif.h"
#include "formats/gif/gif_internal.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/failure.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace gifdetail {

bool ReadColorTable(TStream& Stream, int entries, TGifTable& table) {
  uint8_t raw[768];
  const int64_t want = int64_t(entries) * 3;
  const int64_t got = Stream.Read(raw, want);
  for (int i = 0; i < entries && i * 3 + 2 < got; ++i) table[size_t(i)] = TRGB{raw[i * 3 + 2], raw[i * 3 + 1], raw[i * 3]};
  return got == want;
}

bool SkipSubBlocks(TStream& Stream) {
  const int64_t size = Stream.Size();
  for (;;) {
    uint8_t len = 0;
    if (Stream.Read(&len, 1) != 1) return false;
    if (len == 0) return true;
    const int64_t pos = Stream.Position();
    if (pos + len > size) {
      Stream.Seek(0, soEnd);
      return false;
    }
    Stream.Seek(len, soCurrent);
  }
}

}  // namespace gifdetail

using namespace gifdetail;

namespace {

// Above this many pixels a frame must be within what its data could possibly reach.
constexpr uint64_t kLargeFramePixels = uint64_t(1) << 24;
// Most pixels one byte of LZW data can yield: 8/3 codes of at most 4096 pixels each.
constexpr uint64_t kMaxPixelsPerByte = 10923;

struct TGce {
  uint8_t Packed = 0;
  uint16_t Delay = 0;
  uint8_t TransparentIndex = 0;
};

// One comment extension is one line: its sub-blocks joined, cut at the first zero byte.
void ReadComment(TStream& Stream, TIOParamsVals& Params) {
  std::string line;
  bool cut = false;
  for (;;) {
    uint8_t len = 0;
    if (Stream.Read(&len, 1) != 1 || len == 0) break;
    char buf[255];
    const int64_t got = Stream.Read(buf, len);
    if (!cut) {
      for (int64_t k = 0; k < got; ++k) {
        if (buf[k] == 0) {
          cut = true;
          break;
        }
        line.push_back(buf[k]);
      }
    }
    if (got < len) break;
  }
  if (!line.empty()) Params.GIF_Comments.push_back(std::move(line));
}

void ReadGce(TStream& Stream, TGce& gce) {
  uint8_t size = 0;
  if (Stream.Read(&size, 1) != 1) return;
  uint8_t data[255] = {};
  const int64_t got = Stream.Read(data, size);
  if (got >= 4) {
    gce.Packed = data[0];
    gce.Delay = uint16_t(data[1] | (data[2] << 8));
    gce.TransparentIndex = data[3];
  }
  if (got == size && size != 0) SkipSubBlocks(Stream);
}

// Turns the decoded indexes into the bitmap's pixels. For 8 and 24 bits a pixel `idx` lies in
// the bitmap's block (see DecodeGifStream): rows are spread from the last up (palette, rows at
// least as long as the indexes' rows) or from the first down (24-bit, indexes at the block's
// end: row y ends before the indexes of row y + 1 begin, as a row is three times longer).
void FillBitmap(TIEBitmap& Bitmap, const uint8_t* idx, int w, int h, const TGifTable& table) {
  const size_t rl = size_t(Bitmap.Rowlen());
  switch (Bitmap.PixelFormat()) {
    case ie1g:
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = idx + size_t(y) * size_t(w);
        uint8_t* d = Bitmap.ScanLine(y);
        std::memset(d, 0, size_t(w + 7) / 8);
        for (int x = 0; x < w; ++x)
          if (s[x] == 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
      break;
    case ie8p:
      if (rl != size_t(w))
        for (int y = h - 1; y >= 0; --y) {
          uint8_t* d = Bitmap.ScanLine(y);
          std::memmove(d, idx + size_t(y) * size_t(w), size_t(w));
          std::memset(d + w, 0, rl - size_t(w));
        }
      break;
    default: {
      std::vector<uint8_t> row(static_cast<size_t>(w));
      for (int y = 0; y < h; ++y) {
        std::memcpy(row.data(), idx + size_t(y) * size_t(w), size_t(w));
        uint8_t* d = Bitmap.ScanLine(y);
        TRGB* px = reinterpret_cast<TRGB*>(d);
        for (int x = 0; x < w; ++x) px[x] = table[row[size_t(x)]];
        std::memset(d + 3 * size_t(w), 0, rl - 3 * size_t(w));
      }
      break;
    }
  }
}

}  // namespace

void DecodeGifStream(TStream& Source, TIEBitmap& Bitmap, int& FrameCount, TIOParamsVals& IOParams,
                     TProgressRec& Progress, bool Preview, std::unique_ptr<TIEMask>& AlphaMask, bool NoMask) {
  if (Progress.Aborting) return;
  // The blocks are walked a few bytes at a time: a file is read through a buffer, which puts the
  // file back at the end of what was read when it goes.
  std::optional<TIEBufferedReadStream> buffered;
  if (!dynamic_cast<TMemoryStream*>(&Source) && !dynamic_cast<TIEMemStream*>(&Source) &&
      !dynamic_cast<TIEBufferedReadStream*>(&Source))
    buffered.emplace(Source, 1 << 17, true);
  TStream& Stream = buffered ? static_cast<TStream&>(*buffered) : Source;
  FrameCount = 0;
  ReportProgress(Progress, 0);
  const int64_t size = Stream.Size();
  TGce gce;
  uint8_t h[13];
  if (Stream.Read(h, 13) != 13 || std::memcmp(h, "GIF", 3) != 0) {
    Progress.Aborting = true;
    return;
  }
  IOParams.GIF_Version.assign(reinterpret_cast<const char*>(h), 6);
  IOParams.GIF_WinWidth = h[6] | (h[7] << 8);
  IOParams.GIF_WinHeight = h[8] | (h[9] << 8);
  IOParams.GIF_Ratio = h[12];
  IOParams.SetDpiX(IEGlobalSettings().DefaultDPIX);
  IOParams.SetDpiY(IEGlobalSettings().DefaultDPIY);
  IOParams.SamplesPerPixel = 1;
  // Every call collects the comments of the whole file: a replay of the animation frame by
  // frame must not pile them up.
  IOParams.GIF_Comments.clear();
  // No table at all: black and white, as decoders commonly assume.
  TGifTable global{};
  global[1] = TRGB{255, 255, 255};
  const bool hasGlobal = (h[10] & 0x80) != 0;
  const int globalBits = (h[10] & 7) + 1;
  if (hasGlobal) {
    global[1] = TRGB{};
    ReadColorTable(Stream, TableEntries(h[10]), global);
  }
  IOParams.GIF_Background = global[h[11]];
  if (Stream.Position() >= size) {
    Progress.Aborting = true;
    return;
  }

  const int target = IOParams.GIF_ImageIndex();
  int i = 0;
  bool decoded = false;
  for (;;) {
    uint8_t b = 0;
    if (Stream.Read(&b, 1) != 1 || b == 0x3B) break;
    if (b == 0x21) {
      uint8_t label = 0;
      if (Stream.Read(&label, 1) != 1) break;
      if (label == 0xF9 && i == target) {
        ReadGce(Stream, gce);
      } else if (label == 0xFE) {
        ReadComment(Stream, IOParams);
      } else {
        SkipSubBlocks(Stream);
      }
      continue;
    }
    if (b != 0x2C) continue;  // stray bytes between blocks
    uint8_t d[9];
    if (Stream.Read(d, 9) != 9) break;
    TGifTable local{};
    const bool hasLocal = (d[8] & 0x80) != 0;
    if (hasLocal && !ReadColorTable(Stream, TableEntries(d[8]), local)) break;
    if (i != target) {
      uint8_t codeSize = 0;
      if (Stream.Read(&codeSize, 1) != 1) break;
      SkipSubBlocks(Stream);
      ++i;
      continue;
    }

    // The frame asked for.
    ReportProgress(Progress, 30);
    if (Progress.Aborting) return;
    const TGifTable& table = hasLocal ? local : global;
    const int bits = hasLocal ? (d[8] & 7) + 1 : (hasGlobal ? globalBits : 1);
    const int w = d[4] | (d[5] << 8), hgt = d[6] | (d[7] << 8);
    IOParams.GIF_TranspColor = table[gce.TransparentIndex];
    IOParams.GIF_XPos = d[0] | (d[1] << 8);
    IOParams.GIF_YPos = d[2] | (d[3] << 8);
    IOParams.Width = IOParams.OriginalWidth = w;
    IOParams.Height = IOParams.OriginalHeight = hgt;
    IOParams.GIF_DelayTime = gce.Delay;
    IOParams.GIF_FlagTranspColor = (gce.Packed & 1) != 0;
    IOParams.GIF_Interlaced = (d[8] & 0x40) != 0;
    const int disposal = (gce.Packed >> 2) & 7;
    IOParams.GIF_Action = disposal <= 3 ? TIEGIFAction(disposal) : ioGIF_None;
    IOParams.BitsPerSample = bits;
    IOParams.SetColorMap(table.data(), 1 << bits);

    if (Preview) {
      uint8_t codeSize = 0;
      if (Stream.Read(&codeSize, 1) != 1) break;
      SkipSubBlocks(Stream);
      ++i;
      decoded = true;
      continue;
    }

    const uint64_t pixels = uint64_t(w) * uint64_t(hgt);
    const uint64_t left = uint64_t(std::max<int64_t>(size - Stream.Position(), 0));
    if (pixels == 0 || (pixels > kLargeFramePixels && pixels > left * kMaxPixelsPerByte) ||
        pixels > TIEBitmap::AllocationLimit()) {
      if (pixels != 0) IEReportTooLarge(uint64_t(w), uint64_t(hgt), left);
      Progress.Aborting = true;
      return;
    }
    const bool blackWhite = bits == 1 && table[0] == TRGB{} && table[1] == (TRGB{255, 255, 255});
    const TIEPixelFormat pf = blackWhite ? ie1g : (IOParams.IsNativePixelFormat ? ie8p : ie24RGB);
    // The indexes are decoded into the bitmap's own block where it is large enough (8 and 24
    // bits a pixel): at its start for a palette bitmap, at its end for a 24-bit one, and spread
    // out in place from there. Only a 1-bit bitmap needs a buffer of its own.
    TIEBitmap work;
    if (!work.TryAllocateUninitialized(w, hgt, pf)) {
      Progress.Aborting = true;
      return;
    }
    std::unique_ptr<uint8_t[]> buffer;
    uint8_t* idx = nullptr;
    if (pf == ie1g) {
      buffer.reset(new (std::nothrow) uint8_t[size_t(pixels)]);
      if (!buffer) {
        Progress.Aborting = true;
        return;
      }
      idx = buffer.get();
    } else {
      idx = work.ScanLine(0) + (pf == ie8p ? 0 : work.DataSize() - size_t(pixels));
    }
    TGIFLZWDecompFunc decomp = IOParams.GIF_LZWDecompFunc ? IOParams.GIF_LZWDecompFunc
                                                           : IEGlobalSettings().DefGIF_LZWDECOMPFUNC;
    if (!decomp || !decomp(Stream, hgt, w, IOParams.GIF_Interlaced, idx)) {
      Progress.Aborting = true;
      return;
    }
    ReportProgress(Progress, 70);
    if (Progress.Aborting) return;

    if (pf != ie1g && (w >= 65001 || hgt >= 65001) && size - Stream.Position() < 2000) {
      Progress.Aborting = true;
      return;
    }
    if (!NoMask && IOParams.GIF_FlagTranspColor) {
      if (!AlphaMask) AlphaMask = std::make_unique<TIEMask>();
      AlphaMask->Allocate(w, hgt, 255);
      const uint8_t t = gce.TransparentIndex;
      for (int y = 0; y < hgt; ++y) {
        const uint8_t* s = idx + size_t(y) * size_t(w);
        uint8_t* m = AlphaMask->ScanLine(y);
        for (int x = 0; x < w; ++x)
          if (s[x] == t) m[x] = 0;
      }
      if (AlphaMask->IsFull()) AlphaMask.reset();
    }
    if (pf == ie8p) {
      work.SetPalette(table.data(), 256);
      work.SetPaletteUsed(1 << bits);
    }
    FillBitmap(work, idx, w, hgt, table);
    Bitmap.Swap(work);
    decoded = true;
    ++i;
  }
  FrameCount = i;
  IOParams.SetImageCount(i);
  // A frame that the file does not have is a failure, not an empty success.
  if (!decoded) {
    Progress.Aborting = true;
    return;
  }
  ReportProgress(Progress, 100);
}
